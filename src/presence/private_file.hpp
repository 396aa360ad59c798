#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace presence {

// Makes `folder` (and its parents) and leaves it readable by this user only (0700). The error is
// the system's sentence for what went wrong.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// Replaces `file` whole with `bytes`, mode 0600: a temporary file flushed to disk and renamed over
// the old one, so a crash leaves the old contents or the new, never a torn file. The error is
// GLib's sentence for what went wrong.
std::expected<void, std::string> write_private_file(const std::filesystem::path& file,
                                                    std::string_view bytes);

// The whole of `file`, nothing when it does not exist, or GLib's sentence for why it could not be
// read.
std::expected<std::optional<std::string>, std::string>
read_private_file(const std::filesystem::path& file);

} // namespace presence
