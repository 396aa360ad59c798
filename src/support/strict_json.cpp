#include "support/strict_json.hpp"

#include <utility>
#include <vector>

namespace orvalo::strict_json {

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

} // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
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

} // namespace orvalo::strict_json
