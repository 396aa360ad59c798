#pragma once

#include <string_view>

namespace presence {

// A device token is 40 to 128 characters, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_valid_device_token(std::string_view token);

} // namespace presence
