#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalo::window {

// The engine's PrivateUntil value for a word of the command line, made at `now_s` (Unix
// seconds): "1h" an hour from now, "until-tomorrow" until the next local midnight, "on" until
// turned off (-1), "off" none (0). Nothing for any other word.
std::optional<std::int64_t> private_until_for(std::string_view choice, std::int64_t now_s);

} // namespace orvalo::window
