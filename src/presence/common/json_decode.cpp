#include "presence/common/json_decode.hpp"

#include <limits>
#include <set>
#include <vector>

namespace presence::json_decode {

namespace {

struct DuplicateKey {};
struct TooDeep {};

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Error missing(std::string_view key) {
    return "missing \"" + std::string(key) + "\"";
}
Error wrong_type(std::string_view key, std::string_view expected) {
    return "\"" + std::string(key) + "\" is not " + std::string(expected);
}

} // namespace

bool opens_too_deep(int depth, nlohmann::json::parse_event_t event) {
    return (event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) &&
           depth >= max_nesting_depth;
}

Result<nlohmann::json> parse_strict(std::string_view text) {
    // The parser would stop at a NUL and silently ignore what follows it.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected("the document contains a NUL byte");
    }
    // The parser skips a leading byte-order mark, but only white space may stand around the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("the document starts with a byte-order mark");
    }

    // The parser keeps the last of repeated keys; a stack of the keys seen in each open object
    // finds the repeat instead. Keys are compared after unescaping.
    std::vector<std::set<std::string>> open_objects;
    const auto callback = [&open_objects](int depth, nlohmann::json::parse_event_t event,
                                          nlohmann::json& parsed) {
        if (opens_too_deep(depth, event)) {
            throw TooDeep{};
        }
        switch (event) {
        case nlohmann::json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!open_objects.empty() &&
                !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
                throw DuplicateKey{};
            }
            break;
        case nlohmann::json::parse_event_t::object_end:
            if (!open_objects.empty()) {
                open_objects.pop_back();
            }
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const DuplicateKey&) {
        return std::unexpected("a key occurs twice");
    } catch (const TooDeep&) {
        return std::unexpected("the document is nested too deeply");
    } catch (const nlohmann::json::exception&) {
        return std::unexpected("not a single JSON value");
    }
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::unexpected(missing(key));
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, "a string"));
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, "a string"));
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::string> string_or_default(const nlohmann::json& object, std::string_view key,
                                      std::string fallback) {
    const auto* value = find(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, "a string"));
    }
    return value->get<std::string>();
}

Result<bool> required_bool(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::unexpected(missing(key));
    }
    if (!value->is_boolean()) {
        return std::unexpected(wrong_type(key, "a boolean"));
    }
    return value->get<bool>();
}

Result<std::uint64_t> required_u64(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::unexpected(missing(key));
    }
    if (!value->is_number_unsigned()) {
        return std::unexpected(wrong_type(key, "a whole non-negative number"));
    }
    return value->get<std::uint64_t>();
}

Result<std::uint64_t> u64_or_default(const nlohmann::json& object, std::string_view key,
                                     std::uint64_t fallback) {
    if (!find(object, key)) {
        return fallback;
    }
    return required_u64(object, key);
}

Result<std::optional<std::int64_t>> optional_i64(const nlohmann::json& object,
                                                 std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) {
        return std::optional<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(wrong_type(key, "a signed 64-bit number"));
        }
        return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
    }
    if (value->is_number_integer()) {
        return std::optional<std::int64_t>(value->get<std::int64_t>());
    }
    return std::unexpected(wrong_type(key, "a whole number"));
}

Result<const nlohmann::json*> required_object(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) {
        return std::unexpected(std::string(what) + " is not a JSON object");
    }
    return &value;
}

} // namespace presence::json_decode
