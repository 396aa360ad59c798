#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// One readable line for an activity as Discord would show it: title — artist, a text progress
// bar from the timestamps at `now_s`, and the buttons; "cleared" for a null activity.
std::string activity_line(const nlohmann::json& activity, std::int64_t now_s);

} // namespace standin
