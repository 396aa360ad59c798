#pragma once

#include <expected>
#include <string>

namespace orvalo::shell {

// Makes `path` (and any missing parent) a folder owned by this user that only this user may
// enter or list, narrowing the mode of one that already exists; a symbolic link or another
// user's folder in its place is refused. The page's website data and cache (artwork, what was
// played) go there, and WebKit would otherwise keep whatever mode it finds. The error names the
// folder and the cause.
std::expected<void, std::string> make_private_folder(const std::string& path);

} // namespace orvalo::shell
