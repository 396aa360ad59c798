#pragma once

// Finds the members of a JSON object as raw text, for the benchmark peer: it answers
// SET_ACTIVITY by echoing the activity and nonce bytes as the client sent them, so it only needs
// to know where each member's value starts and ends. It checks the text's shape (brackets that
// pair up, terminated strings, a key and a colon before every value), not every rule of JSON.

#include <cstddef>
#include <string_view>
#include <vector>

namespace bench {

namespace raw_json {

inline constexpr std::size_t npos = std::string_view::npos;

inline std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return at;
}

// The end of the string whose opening quote is at `at`, or npos.
inline std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return npos;
}

// The end of the value that starts at `at`, or npos.
inline std::size_t value_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return npos;
    }
    const char first = text[at];
    if (first == '"') {
        return string_end(text, at);
    }
    if (first == '{' || first == '[') {
        std::vector<char> open;
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = string_end(text, i);
                if (i == npos) {
                    return npos;
                }
                --i;
            } else if (c == '{' || c == '[') {
                open.push_back(c == '{' ? '}' : ']');
            } else if (c == '}' || c == ']') {
                if (open.empty() || open.back() != c) {
                    return npos;
                }
                open.pop_back();
                if (open.empty()) {
                    return i + 1;
                }
            }
        }
        return npos;
    }
    // A number or a literal.
    std::size_t end = at;
    while (end < text.size() &&
           ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9') ||
            text[end] == '-' || text[end] == '+' || text[end] == '.' || text[end] == 'E')) {
        ++end;
    }
    return end == at ? npos : end;
}

} // namespace raw_json

// Calls `member(key, value)` for each member of the object that is the whole of `text`: the key
// as it stands between its quotes, the value's raw text. False when `text` is not shaped like
// one object (what was reported before the fault stands).
template <typename Member> bool for_each_member(std::string_view text, Member&& member) {
    using namespace raw_json;
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') {
        return false;
    }
    at = skip_space(text, at + 1);
    if (at < text.size() && text[at] == '}') {
        return skip_space(text, at + 1) == text.size();
    }
    for (;;) {
        if (at >= text.size() || text[at] != '"') {
            return false;
        }
        const std::size_t key_end = string_end(text, at);
        if (key_end == npos) {
            return false;
        }
        const std::string_view key = text.substr(at + 1, key_end - at - 2);
        at = skip_space(text, key_end);
        if (at >= text.size() || text[at] != ':') {
            return false;
        }
        at = skip_space(text, at + 1);
        const std::size_t end = value_end(text, at);
        if (end == npos) {
            return false;
        }
        member(key, text.substr(at, end - at));
        at = skip_space(text, end);
        if (at < text.size() && text[at] == ',') {
            at = skip_space(text, at + 1);
        } else if (at < text.size() && text[at] == '}') {
            return skip_space(text, at + 1) == text.size();
        } else {
            return false;
        }
    }
}

} // namespace bench
