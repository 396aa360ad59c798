#pragma once

#include <glib-object.h>

#include <string>
#include <string_view>

#include "support/c_handle.hpp"

// The GLib objects the shell, the keyring vault, the settings files and the stand-ins hold.
namespace orvalo {

template <typename T> using GObjectPtr = CHandle<T, g_object_unref>;
using GErrorPtr = CHandle<GError, g_error_free>;
using GCharPtr = CHandle<char, g_free>;
using GBytesPtr = CHandle<GBytes, g_bytes_unref>;
using GHashTablePtr = CHandle<GHashTable, g_hash_table_unref>;
using GUriPtr = CHandle<GUri, g_uri_unref>;
using GKeyFilePtr = CHandle<GKeyFile, g_key_file_unref>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;

// Adopts a GError filled through an out-parameter: GErrorPtr e; f(GErrorOut(e)).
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

// A GError's own message, or the fallback when there is none. GLib, GIO and D-Bus messages
// describe the failure, never the data that was being handled.
inline std::string error_text(const GErrorPtr& error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

} // namespace orvalo
