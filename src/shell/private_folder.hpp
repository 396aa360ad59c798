#pragma once

#include <expected>
#include <string>

namespace orvalo::shell {

// Makes `path` (and any missing parent) a folder only its owner may enter or list, narrowing the
// mode of one that already exists. The page's website data and cache (artwork, what was played)
// go there, and WebKit would otherwise keep whatever mode it finds.
std::expected<void, std::string> make_private_folder(const std::string& path);

} // namespace orvalo::shell
