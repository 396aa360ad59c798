#pragma once

#include <memory>

// Owning handles for the objects C libraries hand out, so that every exit path releases them.
namespace orvalo {

// Releases a handle with the library's own function. std::unique_ptr never passes it null.
template <auto Free> struct FreeWith {
    template <typename T> void operator()(T* handle) const { Free(handle); }
};

// Owns a T that `Free` releases.
template <typename T, auto Free> using CHandle = std::unique_ptr<T, FreeWith<Free>>;

} // namespace orvalo
