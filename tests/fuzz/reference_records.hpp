/*
 * Gives the fuzz targets an independent reading of JSON records to hold the program's decoders
 * against. parse checks a text in stages: it refuses NUL bytes and a leading byte order mark, asks
 * nlohmann's accept for the grammar, runs DuplicateKeyFinder through the SAX interface for
 * repeated keys and depth, and only then builds the DOM. The field readers look a key up through
 * member and return a Field; a set failed flag from any one field makes the caller drop the whole
 * record. text and url then cut or drop over-long strings, and track combines all of these into a
 * NowPlayingTrack.
 */
#pragma once

// A second, deliberately plain reading of the service's and Discord's JSON records, written from
// the record rules rather than from the program's decoders: the fuzz targets compare the two.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "presence/common/track.hpp"

namespace fuzz::reference {

using nlohmann::json;

// Arrays and objects may be nested this deep, counting the outermost as 1.
inline constexpr std::size_t max_record_nesting = 256;

// Finds a key given twice in any object, and the deepest nesting, through the SAX interface.
class DuplicateKeyFinder final : public nlohmann::json_sax<json> {
public:
    // Set once any object holds a key it already had; never reset, so one finder serves one parse.
    bool duplicate = false;
    // Greatest depth reached over the whole text, counting arrays and objects alike; for example
    // `[{}]` gives 2.
    std::size_t deepest = 0;

    // Scalars touch neither depth nor key sets; returning true keeps the SAX parse going.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Each object pushes its own key set, so the same key in nested or sibling objects is no
    // duplicate: `{"a":{"a":1}}` passes.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        deepest = std::max(deepest, ++depth_);
        return true;
    }
    bool key(string_t& name) override {
        // insert reports false when the innermost open object already had this name. Arrays push
        // no set, so back() is always the object that owns the key.
        if (!keys_.back().insert(name).second) {
            duplicate = true;
        }
        return true;
    }
    bool end_object() override {
        // Drops the closed object's keys, so keys read after it are checked against the enclosing
        // object again.
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        deepest = std::max(deepest, ++depth_);
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Returning false stops the SAX parse; parse only runs sax_parse on text that accept already
    // took.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // One set per open object, innermost last.
    std::vector<std::set<std::string>> keys_;
    std::size_t depth_ = 0;
};

inline bool starts_with_byte_order_mark(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF");
}

// One JSON value, white space around it and nothing else; no key twice in one object; nesting no
// deeper than max_record_nesting.
inline std::optional<json> parse(std::string_view text) {
    // Refused before nlohmann sees the text, whatever the library would make of it.
    if (text.find('\0') != std::string_view::npos || starts_with_byte_order_mark(text)) {
        return std::nullopt;
    }
    // Grammar only, with nothing built; a refused text never reaches the SAX pass.
    if (!json::accept(text)) {
        return std::nullopt;
    }
    DuplicateKeyFinder finder;
    // The return value is not needed; the finder's two fields carry the result.
    json::sax_parse(text, &finder);
    // 256 levels pass and 257 fail; for example 257 '[' followed by 257 ']' gives deepest 257 and
    // is refused.
    if (finder.duplicate || finder.deepest > max_record_nesting) {
        return std::nullopt;
    }
    // Third pass, building the DOM; since duplicates were refused, no member here was overwritten
    // by a later one.
    return json::parse(text);
}

// A field read: `failed` makes the whole record undecodable.
template <class T> struct Field {
    // Set only for a missing required member or a member of the wrong type.
    bool failed = false;
    T value{};
};

// Returns a pointer into `object`, valid while it lives, or nullptr when the key is absent.
inline const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and a null member both fail.
inline Field<std::string> required_string(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) {
        return {true, {}};
    }
    return {false, v->get<std::string>()};
}

// Missing and null both give nullopt without failing; any other non-string fails, for example
// `"albumName":5` sinks the record.
inline Field<std::optional<std::string>> optional_string(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || v->is_null()) {
        return {false, std::nullopt};
    }
    if (!v->is_string()) {
        return {true, std::nullopt};
    }
    return {false, v->get<std::string>()};
}

// Kept texts stop at 1,024 code points and URLs over 2,048 are none. The parser only lets valid
// UTF-8 through, so every byte that is not a continuation byte (10xxxxxx) starts a code point.
inline std::size_t code_points_in(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Adds 1 for each lead byte; "é" (C3 A9) counts as 1.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

inline std::string first_1024(std::string text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // count++ runs only on lead bytes, so the cut happens at the 1,025th lead byte and keeps
        // exactly 1,024 whole code points; a text of 1,024 or fewer is returned unchanged.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == 1024) {
            text.resize(i);
            break;
        }
    }
    return text;
}

// Cuts even a failed field, whose value is empty anyway.
inline Field<std::string> text(Field<std::string> field) {
    field.value = first_1024(std::move(field.value));
    return field;
}

inline Field<std::optional<std::string>> text(Field<std::optional<std::string>> field) {
    if (field.value) {
        field.value = first_1024(std::move(*field.value));
    }
    return field;
}

inline Field<std::optional<std::string>> url(Field<std::optional<std::string>> field) {
    // Drops rather than cuts: 2,049 code points give nullopt, 2,048 are kept, and failed stays
    // false, so the record remains valid.
    if (field.value && code_points_in(*field.value) > 2048) {
        field.value.reset();
    }
    return field;
}

inline Field<bool> required_bool(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) {
        return {true, false};
    }
    return {false, v->get<bool>()};
}

// Whole and non-negative, written without fraction or exponent, within 64 bits.
inline Field<std::uint64_t> required_u64(const json& object, const char* key) {
    const json* v = member(object, key);
    // Only value_t::number_unsigned passes: nlohmann stores `-1` as number_integer and `1.0` or
    // `1e3` as number_float, so each of these fails.
    if (!v || v->type() != json::value_t::number_unsigned) {
        return {true, 0};
    }
    return {false, v->get<std::uint64_t>()};
}

inline Field<std::optional<std::int64_t>> optional_i64(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || v->is_null()) {
        return {false, std::nullopt};
    }
    // Negative integers arrive as number_integer and are kept as they are.
    if (v->type() == json::value_t::number_integer) {
        return {false, v->get<std::int64_t>()};
    }
    // Non-negative integers arrive as number_unsigned and are kept up to INT64_MAX;
    // 9223372036854775808 fails, as does any float.
    if (v->type() == json::value_t::number_unsigned &&
        v->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {false, static_cast<std::int64_t>(v->get<std::uint64_t>())};
    }
    return {true, std::nullopt};
}

inline std::optional<presence::NowPlayingTransition> transition(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    // The label is required and cut to 1,024 code points like other texts.
    const auto label = text(required_string(value, "label"));
    if (label.failed) {
        return std::nullopt;
    }
    return presence::NowPlayingTransition{label.value};
}

inline std::optional<presence::NowPlayingTrack> track(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    presence::NowPlayingTrack t;
    const auto title = text(required_string(value, "title"));
    const auto author = text(required_string(value, "author"));
    const auto album = text(optional_string(value, "albumName"));
    const auto uri = url(optional_string(value, "uri"));
    const auto artwork = url(optional_string(value, "artworkUrl"));
    const auto explicit_ = required_bool(value, "explicit");
    const auto length = required_u64(value, "lengthMs");
    const auto position = required_u64(value, "positionMs");
    // All eight fields are read before any is checked, so a failure anywhere gives the same
    // result.
    if (title.failed || author.failed || album.failed || uri.failed || artwork.failed ||
        explicit_.failed || length.failed || position.failed) {
        return std::nullopt;
    }
    t.title = title.value;
    t.author = author.value;
    t.album_name = album.value;
    t.uri = uri.value;
    t.artwork_url = artwork.value;
    t.is_explicit = explicit_.value;
    t.length_ms = length.value;
    t.position_ms = position.value;
    // May be missing (empty text, 0), but null is not allowed.
    if (const json* state = member(value, "playbackState")) {
        if (!state->is_string()) {
            return std::nullopt;
        }
        // Cut to 1,024 code points like text(), but read without a Field.
        t.playback_state = first_1024(state->get<std::string>());
    }
    // Only a present member is read; a present null fails because required_u64 refuses null, while
    // absence leaves the default.
    if (member(value, "sampledAtMs")) {
        const auto sampled = required_u64(value, "sampledAtMs");
        if (sampled.failed) {
            return std::nullopt;
        }
        t.sampled_at_ms = sampled.value;
    }
    // Missing or null means no transition; anything else must decode, or the whole track fails.
    if (const json* mix = member(value, "transition"); mix && !mix->is_null()) {
        auto decoded = transition(*mix);
        if (!decoded) {
            return std::nullopt;
        }
        t.transition = std::move(*decoded);
    }
    return t;
}

} // namespace fuzz::reference
