#pragma once

#include <memory>

#include <glib-object.h>

// Owning handles for the C objects the shell creates, so that every exit path releases them.
namespace orvalo::shell {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const {
        if (bytes != nullptr) {
            g_bytes_unref(bytes);
        }
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Adopts a GError filled through an out-parameter: GErrorPtr e; f(&out(e)).
class GErrorOut {
public:
    explicit GErrorOut(GErrorPtr& target) : target_(target) {}
    ~GErrorOut() { target_.reset(raw_); }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    operator GError**() { return &raw_; }

private:
    GErrorPtr& target_;
    GError* raw_ = nullptr;
};

} // namespace orvalo::shell
