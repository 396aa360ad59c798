/*
 * Turns an activity JSON object into one terminal line. The line holds the details and state
 * texts, shortened. When both timestamps are integers it adds a 20-cell progress bar with elapsed
 * and total clock times; otherwise it says there is no bar. It then adds the large artwork text
 * and each button's label. A missing or non-string text shows as "?", so an oddly shaped activity
 * still gives a line.
 */
#include "activity_line.hpp"

#include <algorithm>

namespace standin {

namespace {

std::string text_of(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// Formats seconds as minutes:seconds with the seconds padded to two digits: 125 gives "2:05", and
// a negative value gives "0:00".
std::string clock(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(0, seconds);
    std::string s = std::to_string(seconds % 60);
    return std::to_string(seconds / 60) + ":" + (s.size() < 2 ? "0" + s : s);
}

// Cuts long texts (a data: URL, a 200-character title) to something a terminal can show.
std::string shorten(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t cut = limit;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on the first byte of a
    // character and never splits one. text[limit] exists because text is longer than limit here.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "…";
}

} // namespace

std::string activity_line(const nlohmann::json& activity, std::int64_t now_s) {
    if (activity.is_null()) {
        return "✕ cleared";
    }
    if (!activity.is_object()) {
        return "? activity is not an object";
    }
    std::string line = "♫ " + shorten(text_of(activity, "details"), 60) + " — " +
                       shorten(text_of(activity, "state"), 40);
    auto timestamps = activity.find("timestamps");
    if (timestamps != activity.end() && timestamps->is_object() &&
        timestamps->value("start", nlohmann::json()).is_number_integer() &&
        timestamps->value("end", nlohmann::json()).is_number_integer()) {
        std::int64_t start = (*timestamps)["start"].get<std::int64_t>();
        std::int64_t end = (*timestamps)["end"].get<std::int64_t>();
        // total is at least 1, so the division below never divides by zero. elapsed is clamped
        // into 0..total, so the bar never under- or overfills. For example, start 100, end 300 and
        // now 150 give total 200 and elapsed 50, so 50*20/200 = 5 cells are filled.
        std::int64_t total = std::max<std::int64_t>(1, end - start);
        std::int64_t elapsed = std::clamp<std::int64_t>(now_s - start, 0, total);
        constexpr int width = 20;
        int filled = static_cast<int>(elapsed * width / total);
        line += "  ▕";
        for (int i = 0; i < width; ++i) {
            line += i < filled ? "█" : "░";
        }
        line += "▏ " + clock(elapsed) + " / " + clock(total);
    } else {
        line += "  (no progress bar)";
    }
    auto assets = activity.find("assets");
    if (assets != activity.end() && assets->is_object()) {
        line += "  · " + shorten(text_of(*assets, "large_text"), 50);
    }
    auto buttons = activity.find("buttons");
    if (buttons != activity.end() && buttons->is_array()) {
        for (const auto& button : *buttons) {
            if (button.is_object()) {
                line += "  [" + text_of(button, "label") + "]";
            }
        }
    }
    return line;
}

} // namespace standin
