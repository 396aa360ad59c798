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

// Text that goes into a sentence is shown by the page and sent over the bus, both of which take
// only UTF-8: bytes that are not text become U+FFFD.
inline std::string valid_utf8(std::string_view text) {
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

// A GError's own message, or the fallback when there is none. GLib, GIO and D-Bus messages
// describe the failure, never the data that was being handled - though they may quote a few of
// its bytes (a key file's broken line), which need not be text.
inline std::string error_text(const GErrorPtr& error, std::string_view fallback) {
    return error && error->message ? valid_utf8(error->message) : std::string(fallback);
}

// A file's name as a sentence shows it, whatever bytes the file system holds.
inline std::string display_path(const char* path) {
    GCharPtr name(g_filename_display_name(path));
    return name.get();
}

} // namespace orvalo
