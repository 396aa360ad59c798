#include "presence/common/json_decode.hpp"

#include "presence/common/utf8.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace presence::json_decode {

namespace {

using json = nlohmann::json;

// Builds the document straight from the parser's events, refusing a repeated key as the object's
// own map meets it and an array or object opened beyond max_nesting_depth. The parser's DOM
// callback would do the same work twice: it copies every key into a value of its own to hand it
// over, and a separate set of keys per object would be needed to find a repeat.
class StrictDocumentBuilder {
public:
    enum class Failure { None, Syntax, DuplicateKey, TooDeep };

    explicit StrictDocumentBuilder(json& root) : root_(root) {}

    Failure failure() const { return failure_; }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(json::number_integer_t value) { return place(value); }
    bool number_unsigned(json::number_unsigned_t value) { return place(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return place(value); }
    bool string(json::string_t& value) { return place(std::move(value)); }
    bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        auto& members = open_.back()->get_ref<json::object_t&>();
        const auto [member, added] = members.try_emplace(std::move(name));
        if (!added) {
            failure_ = Failure::DuplicateKey;
            return false;
        }
        member_ = &member->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        failure_ = Failure::Syntax;
        return false;
    }

private:
    // Where the document expects the next value: the root, a new element at the end of the
    // innermost array, or the member whose key came last.
    json& next_slot() {
        if (open_.empty()) {
            return root_;
        }
        if (open_.back()->is_array()) {
            return open_.back()->get_ref<json::array_t&>().emplace_back();
        }
        return *member_;
    }

    bool place(json value) {
        next_slot() = std::move(value);
        return true;
    }

    bool open(json::value_t type) {
        if (open_.size() >= static_cast<std::size_t>(max_nesting_depth)) {
            failure_ = Failure::TooDeep;
            return false;
        }
        // A container's place stays put while it is open: only its own members are added then.
        json& container = next_slot();
        container = json(type);
        open_.push_back(&container);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    Failure failure_ = Failure::None;
};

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

    json document;
    StrictDocumentBuilder builder(document);
    if (json::sax_parse(text.begin(), text.end(), &builder)) {
        return document;
    }
    switch (builder.failure()) {
    case StrictDocumentBuilder::Failure::DuplicateKey:
        return std::unexpected("a key occurs twice");
    case StrictDocumentBuilder::Failure::TooDeep:
        return std::unexpected("the document is nested too deeply");
    default:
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

namespace {

std::string cut(std::string text, std::size_t limit) {
    // A code point takes at least one byte, so only a longer text can be over.
    if (text.size() > limit) {
        text.resize(utf8::first_code_points(text, limit).size());
    }
    return text;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8::decode_at(text, at).length) {
        ++count;
    }
    return count;
}

} // namespace

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
    auto text = required_string(object, key);
    if (text) {
        *text = cut(std::move(*text), max_text_code_points);
    }
    return text;
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& object,
                                                 std::string_view key) {
    auto text = optional_string(object, key);
    if (text && *text) {
        **text = cut(std::move(**text), max_text_code_points);
    }
    return text;
}

Result<std::string> text_or_default(const nlohmann::json& object, std::string_view key,
                                    std::string fallback) {
    auto text = string_or_default(object, key, std::move(fallback));
    if (text) {
        *text = cut(std::move(*text), max_text_code_points);
    }
    return text;
}

Result<std::optional<std::string>> optional_url(const nlohmann::json& object,
                                                std::string_view key) {
    auto url = optional_string(object, key);
    // A code point takes at least one byte, so only a longer text can be over.
    if (url && *url && (*url)->size() > max_url_code_points &&
        code_points(**url) > max_url_code_points) {
        url->reset();
    }
    return url;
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
