#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace presence {

// The pairing code as the service wants it: every "-" removed, Unicode white space trimmed from
// both ends, ASCII letters in upper case; then exactly 12 characters of 0-9 and A-F. Anything
// else gives nullopt.
std::optional<std::string> normalize_pairing_code(std::string_view typed);

} // namespace presence
