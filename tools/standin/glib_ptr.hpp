#pragma once

#include <glib.h>

#include "support/glib_handle.hpp"

// The program's own owning handles for the GLib objects the stand-ins hold.
namespace standin {

using orvalo::GCharPtr;
using orvalo::GErrorOut;
using orvalo::GErrorPtr;
using orvalo::GHashTablePtr;
using orvalo::GObjectPtr;
using orvalo::GUriPtr;

} // namespace standin
