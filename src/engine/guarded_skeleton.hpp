#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>

#include "bus/engine_interface.h"

namespace orvalo::engine {

// Decides a caller's Properties.Set of one property: true when it took the change itself, false
// to leave it to the generated skeleton, or the sentence the caller gets as the interface's error.
using PropertyGuard = std::function<std::expected<bool, std::string>(const char* name, GVariant*)>;

// The engine's skeleton, whose writable properties go through `guard` before anything changes:
// a setting the engine cannot save is refused with its sentence instead of being taken silently.
// Before any handler runs, every call's strings are held to their limits (bounded_arguments.hpp),
// and the calls that sign in, link or unlink are answered for the program's window only
// (window_callers.hpp); others get org.freedesktop.DBus.Error.AccessDenied with a sentence.
OrvaloBusEngine* guarded_engine_skeleton_new(PropertyGuard guard);

} // namespace orvalo::engine
