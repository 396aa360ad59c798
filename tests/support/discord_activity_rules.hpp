#pragma once

// The checks the Discord client makes on a SET_ACTIVITY before it shows anything, and its answer
// when one fails: an ERROR event, code 4000, whose message is its validator's sentence. Shared by
// the test fake, the stand-in's peer and the builder's tests, so none of them is kinder than
// Discord.
//
// Texts are measured as Discord measures them, as JavaScript strings: in UTF-16 code units, so a
// character outside the Basic Multilingual Plane counts two.
//   details, state, assets.large_text, assets.small_text   2 to 128
//   details_url, state_url, assets.large_url/small_url      1 to 256
//   buttons                                                 at most 2; label 1 to 32, url 1 to 512
//   type (over IPC)                                         0, 2, 3 or 5
//   status_display_type                                     0, 1 or 2

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace discord_rules {

inline constexpr int invalid_payload = 4000;

// The number of UTF-16 code units of a UTF-8 text. A byte that starts no well-formed sequence
// counts as one unit (it would arrive as U+FFFD).
inline std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC2) {
            length = 2;
        }
        bool whole = lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4 && at + length <= text.size());
        for (std::size_t i = 1; whole && i < length; ++i) {
            whole = (static_cast<unsigned char>(text[at + i]) & 0xC0u) == 0x80u;
        }
        if (!whole) {
            length = 1;
        }
        units += length == 4 ? 2 : 1;
        at += length;
    }
    return units;
}

namespace detail {

// One failing member, worded as Discord's validator words it, from the innermost reason out.
struct Failure {
    std::vector<std::string> path; // "activity", "assets", "large_text"
    std::string reason;            // "\"large_text\" length must be ..."
};

inline std::string in_quotes(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

inline std::optional<std::string> text_rule(const nlohmann::json& value, std::string_view key,
                                            std::size_t least, std::size_t most) {
    if (!value.is_string()) {
        return in_quotes(key) + " must be a string";
    }
    const std::size_t units = utf16_length(value.get_ref<const std::string&>());
    if (units == 0) {
        return in_quotes(key) + " is not allowed to be empty";
    }
    if (units < least) {
        return in_quotes(key) + " length must be at least " + std::to_string(least) +
               " characters long";
    }
    if (units > most) {
        return in_quotes(key) + " length must be less than or equal to " + std::to_string(most) +
               " characters long";
    }
    return std::nullopt;
}

inline std::optional<std::string> one_of(const nlohmann::json& value, std::string_view key,
                                         std::initializer_list<int> allowed,
                                         std::string_view listed) {
    if (value.is_number_integer()) {
        for (const int a : allowed) {
            if (value.get<std::int64_t>() == a) {
                return std::nullopt;
            }
        }
    }
    return in_quotes(key) + " must be one of " + std::string(listed);
}

inline std::string sentence(const Failure& failure) {
    // child "activity" fails because [child "details" fails because [<reason>]]
    std::string text = failure.reason;
    for (auto it = failure.path.rbegin(); it != failure.path.rend(); ++it) {
        text = (it->starts_with("\"") ? *it : "child " + in_quotes(*it)) + " fails because [" +
               text + "]";
    }
    return text;
}

inline std::optional<Failure> check_activity(const nlohmann::json& activity,
                                             const std::vector<std::string>& refused_texts) {
    using Path = std::vector<std::string>;
    if (!activity.is_object()) {
        return Failure{{}, "\"activity\" must be an object"};
    }
    const auto refused = [&](const std::string& key,
                             const nlohmann::json& value) -> std::optional<std::string> {
        if (!value.is_string()) {
            return std::nullopt;
        }
        for (const auto& text : refused_texts) {
            if (!text.empty() &&
                value.get_ref<const std::string&>().find(text) != std::string::npos) {
                // A reason no sender can foresee, as Discord may add any day.
                return in_quotes(key) + " contains a phrase that is not allowed";
            }
        }
        return std::nullopt;
    };
    for (const auto& [key, value] : activity.items()) {
        std::optional<std::string> reason;
        if (key == "details" || key == "state") {
            reason = text_rule(value, key, 2, 128);
            if (!reason) {
                reason = refused(key, value);
            }
        } else if (key == "details_url" || key == "state_url") {
            reason = text_rule(value, key, 1, 256);
        } else if (key == "type") {
            reason = one_of(value, key, {0, 2, 3, 5}, "[0, 2, 3, 5]");
        } else if (key == "status_display_type") {
            reason = one_of(value, key, {0, 1, 2}, "[0, 1, 2]");
        } else if (key == "instance" && !value.is_boolean()) {
            reason = in_quotes(key) + " must be a boolean";
        } else if (key == "assets") {
            if (!value.is_object()) {
                return Failure{{"activity", key}, in_quotes(key) + " must be an object"};
            }
            for (const auto& [asset, text] : value.items()) {
                std::optional<std::string> why;
                if (asset == "large_text" || asset == "small_text") {
                    why = text_rule(text, asset, 2, 128);
                    if (!why) {
                        why = refused(asset, text);
                    }
                } else if (asset == "large_url" || asset == "small_url") {
                    why = text_rule(text, asset, 1, 256);
                } else if (asset == "large_image" || asset == "small_image") {
                    why = text.is_string() ? std::nullopt
                                           : std::optional(in_quotes(asset) + " must be a string");
                }
                if (why) {
                    return Failure{Path{"activity", key, asset}, *why};
                }
            }
        } else if (key == "buttons") {
            if (!value.is_array()) {
                reason = in_quotes(key) + " must be an array";
            } else if (value.size() > 2) {
                reason = in_quotes(key) + " must contain less than or equal to 2 items";
            } else {
                for (std::size_t i = 0; i < value.size(); ++i) {
                    const std::string place = in_quotes(key) + " at position " + std::to_string(i);
                    const nlohmann::json& button = value[i];
                    if (!button.is_object()) {
                        return Failure{{"activity", key},
                                       place + " fails because [" + in_quotes("value") +
                                           " must be an object]"};
                    }
                    for (const auto& [member, least_most] :
                         {std::pair{std::string("label"), std::pair{1u, 32u}},
                          std::pair{std::string("url"), std::pair{1u, 512u}}}) {
                        const auto found = button.find(member);
                        const std::optional<std::string> why =
                            found == button.end()
                                ? std::optional(in_quotes(member) + " is required")
                                : text_rule(*found, member, least_most.first, least_most.second);
                        if (why) {
                            return Failure{Path{"activity", key, place, member}, *why};
                        }
                    }
                }
            }
        }
        if (reason) {
            return Failure{Path{"activity", key}, *reason};
        }
    }
    return std::nullopt;
}

} // namespace detail

// Discord's sentence for `activity` (the `args.activity` of a SET_ACTIVITY; null clears and always
// passes), or nothing when Discord would show it. A text of `activity` that contains one of
// `refused_texts` is refused too, for a reason no sender can foresee.
inline std::optional<std::string>
activity_refusal(const nlohmann::json& activity,
                 const std::vector<std::string>& refused_texts = {}) {
    if (activity.is_null()) {
        return std::nullopt;
    }
    const auto failure = detail::check_activity(activity, refused_texts);
    if (!failure) {
        return std::nullopt;
    }
    if (failure->path.empty()) {
        return "child \"activity\" fails because [" + failure->reason + "]";
    }
    return detail::sentence(*failure);
}

// Discord's ERROR event for a refused command `nonce` (null when the command had none).
inline nlohmann::json error_event(const nlohmann::json& nonce, std::string_view message) {
    return {{"cmd", "SET_ACTIVITY"},
            {"data", {{"code", invalid_payload}, {"message", std::string(message)}}},
            {"evt", "ERROR"},
            {"nonce", nonce}};
}

} // namespace discord_rules
