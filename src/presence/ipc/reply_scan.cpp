/*
 * Pulls the evt, nonce and data.message fields out of a reply frame's payload without building a
 * DOM, and reads the same fields from a parsed document for the DOM path. scan_reply runs Scanner
 * over the whole payload. Scanner follows the JSON grammar as the parser reads it and returns
 * false for any payload it cannot vouch for; the caller then parses the payload and uses
 * reply_fields. Strings are validated while scanning and only the kept ones are decoded
 * afterwards, so decode and hex4 can rely on every escape being well formed.
 */
#include "presence/ipc/reply_scan.hpp"

#include <algorithm>
#include <cstdint>

#include "presence/ipc/frame.hpp"
#include "presence/ipc/json_text.hpp"

namespace presence::ipc {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code unit of the four hex digits at `at`, or -1.
long hex4(const char* at) {
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(at[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// Encodes a code point of at most 0x10FFFF as one to four bytes; for example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// A string as it stands between its quotes in the payload, already checked.
struct RawString {
    // text points into the payload, so a RawString must not outlive the scanned text.
    std::string_view text;
    // Whether the text holds any backslash; without one, decode copies it unchanged.
    bool escaped = false;
};

// The value of a checked string: its escapes replaced by what they stand for.
std::string decode(const RawString& raw) {
    if (!raw.escaped) {
        return std::string(raw.text);
    }
    std::string out;
    out.reserve(raw.text.size());
    const char* at = raw.text.data();
    const char* const end = at + raw.text.size();
    while (at < end) {
        if (*at != '\\') {
            out += *at++;
            continue;
        }
        const char kind = at[1];
        at += 2;
        switch (kind) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            auto code_point = static_cast<std::uint32_t>(hex4(at));
            at += 4;
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                const auto low = static_cast<std::uint32_t>(hex4(at + 2));
                at += 6;
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, code_point);
            break;
        }
        default: // '"', '\\' and '/' stand for themselves
            out += kind;
            break;
        }
    }
    return out;
}

bool is_named(const RawString& key, std::string_view name) {
    return key.escaped ? decode(key) == name : key.text == name;
}

// A recursive descent over the JSON grammar exactly as nlohmann's lexer and parser read it:
// white space is space, tab, line feed and carriage return; no comments; strings hold
// well-formed UTF-8 and no raw control characters, and their \u escapes pair surrogates.
// Every member function returns false for anything it does not vouch for.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // A top-level object goes to top_object, which keeps the fields. Any other value is scanned
    // for validity only and leaves fields empty, as reply_fields does for a document that is not
    // an object.
    bool document(ReplyFields& fields) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == '{') {
            if (!top_object(fields)) {
                return false;
            }
        } else if (!value(0)) {
            return false;
        }
        skip_space();
        // Trailing text other than white space means the payload is not vouched for.
        return at_ == text_.size();
    }

private:
    bool at(char c) const { return at_ < text_.size() && text_[at_] == c; }

    void skip_space() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Only the four white-space bytes of the JSON grammar are skipped. Anything else, such
            // as a form feed, stops here and fails at the next check.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++at_;
        }
    }

    // The document's own object: its "evt", "nonce" and "data" members are kept.
    bool top_object(ReplyFields& fields) {
        return object(0, [&](const RawString& key) {
            if (is_named(key, "evt")) {
                return string_member(fields.evt, 1);
            }
            if (is_named(key, "nonce")) {
                return string_member(fields.nonce, 1);
            }
            if (is_named(key, "data")) {
                // Cleared first, so a later data member that is not an object, or has no string
                // message, leaves no message from an earlier one.
                fields.message.reset();
                if (!at('{')) {
                    return value(1);
                }
                return object(1, [&](const RawString& inner) {
                    // Members of data other than message are scanned at depth 2 and dropped.
                    return is_named(inner, "message") ? string_member(fields.message, 2) : value(2);
                });
            }
            return value(1);
        });
    }

    // A member value kept when it is a string. A later member of the same name replaces it.
    bool string_member(std::optional<std::string>& slot, int depth) {
        // A non-string value leaves the slot empty, just as string_in gives nothing for it.
        slot.reset();
        if (!at('"')) {
            return value(depth);
        }
        RawString raw;
        if (!string(raw)) {
            return false;
        }
        slot = decode(raw);
        return true;
    }

    // Any value; `depth` is the number of arrays and objects around it.
    bool value(int depth) {
        if (at_ >= text_.size()) {
            return false;
        }
        // Anything that starts no other kind of value is handed to number, which refuses it unless
        // it is a number.
        switch (text_[at_]) {
        case '{':
            return object(depth, [&](const RawString&) { return value(depth + 1); });
        case '[':
            return array(depth);
        case '"': {
            RawString ignored;
            return string(ignored);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // An object; `member(key)` reads each member's value.
    template <typename Member> bool object(int depth, Member&& member) {
        // The parser refuses to open a container inside max_incoming_depth others.
        if (depth >= max_incoming_depth) {
            return false;
        }
        // Skips the opening brace, which the caller has already seen.
        ++at_;
        skip_space();
        if (at('}')) {
            ++at_;
            return true;
        }
        for (;;) {
            RawString key;
            // Every member, including one after a comma, must begin with a string key, so a
            // trailing comma before } is refused.
            if (!at('"') || !string(key)) {
                return false;
            }
            skip_space();
            if (!at(':')) {
                return false;
            }
            ++at_;
            skip_space();
            if (!member(key)) {
                return false;
            }
            skip_space();
            if (at(',')) {
                ++at_;
                skip_space();
            } else if (at('}')) {
                ++at_;
                return true;
            } else {
                return false;
            }
        }
    }

    bool array(int depth) {
        // Same depth rule as object: an array opened inside max_incoming_depth containers is
        // refused.
        if (depth >= max_incoming_depth) {
            return false;
        }
        ++at_;
        skip_space();
        if (at(']')) {
            ++at_;
            return true;
        }
        for (;;) {
            if (!value(depth + 1)) {
                return false;
            }
            skip_space();
            if (at(',')) {
                ++at_;
                skip_space();
            } else if (at(']')) {
                ++at_;
                return true;
            } else {
                return false;
            }
        }
    }

    bool string(RawString& out) {
        // begin is the first byte after the opening quote, so the RawString excludes both quotes.
        const std::size_t begin = ++at_;
        bool escaped = false;
        while (at_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                out = {text_.substr(begin, at_ - begin), escaped};
                ++at_;
                return true;
            }
            // Raw control bytes must be escaped inside a string, so one here means the payload is
            // not vouched for.
            if (byte < 0x20) {
                return false;
            }
            if (byte == '\\') {
                escaped = true;
                if (!escape()) {
                    return false;
                }
            } else if (byte >= 0x80) {
                const std::size_t length = utf8_sequence_length(text_, at_);
                if (length == 0) {
                    return false;
                }
                at_ += length;
            } else {
                ++at_;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool escape() {
        // At least the backslash and one more byte must remain.
        if (text_.size() - at_ < 2) {
            return false;
        }
        switch (text_[at_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            at_ += 2;
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        const long unit = unit_at(at_ + 2);
        // A low surrogate cannot come first, and -1 marks missing or non-hex digits.
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            return false;
        }
        at_ += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (text_.size() - at_ < 6 || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
                return false;
            }
            const long low = unit_at(at_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            at_ += 6;
        }
        return true;
    }

    long unit_at(std::size_t where) const {
        // Fewer than four bytes left means there is no code unit.
        return text_.size() - where < 4 ? -1 : hex4(text_.data() + where);
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of the text, so a cut-off word such as tr simply fails to
        // match.
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    bool number() {
        std::size_t p = at_;
        const auto digit_at = [&](std::size_t i) { return i < text_.size() && is_digit(text_[i]); };
        if (p < text_.size() && text_[p] == '-') {
            ++p;
        }
        std::size_t integer_digits = 0;
        // A leading zero stands alone as the integer part. In 012 only the 0 is taken, and the 1
        // then fails the caller's next check.
        if (p < text_.size() && text_[p] == '0') {
            ++p;
            integer_digits = 1;
        } else if (digit_at(p)) {
            while (digit_at(p)) {
                ++p;
                ++integer_digits;
            }
        } else {
            return false;
        }
        if (p < text_.size() && text_[p] == '.') {
            ++p;
            if (!digit_at(p)) {
                return false;
            }
            while (digit_at(p)) {
                ++p;
            }
        }
        long long exponent = 0;
        if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
            ++p;
            bool negative = false;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
                negative = text_[p] == '-';
                ++p;
            }
            if (!digit_at(p)) {
                return false;
            }
            while (digit_at(p)) {
                // The exponent is clamped at 1000000 so that long exponents cannot overflow; past
                // that, only its sign matters for the test below.
                exponent = std::min<long long>(exponent * 10 + (text_[p] - '0'), 1'000'000);
                ++p;
            }
            if (negative) {
                exponent = -exponent;
            }
        }
        // The parser refuses a number whose double is infinite. One below 10^300 never is; the
        // rare larger ones are left to the parser.
        if (static_cast<long long>(std::min<std::size_t>(integer_digits, 1'000'000)) + exponent >
            300) {
            // Fraction digits are not counted. 9e299 gives 1 + 299 = 300 and passes, while 1e301
            // and 123e298 give 302 and 301 and are left to the parser.
            return false;
        }
        // at_ moves only after the whole number has passed.
        at_ = p;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Gives a member's value only when it is a string; a missing member or one of another type gives
// nothing.
std::optional<std::string> string_in(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) {
        return found->get<std::string>();
    }
    return std::nullopt;
}

} // namespace

ReplyFields reply_fields(const nlohmann::json& document) {
    ReplyFields fields;
    // A document that is not an object yields all three fields empty.
    if (!document.is_object()) {
        return fields;
    }
    fields.evt = string_in(document, "evt");
    fields.nonce = string_in(document, "nonce");
    const auto data = document.find("data");
    // message is read only when data is an object; a data member of any other type leaves it
    // empty.
    if (data != document.end() && data->is_object()) {
        fields.message = string_in(*data, "message");
    }
    return fields;
}

std::optional<ReplyFields> scan_reply(std::string_view payload) {
    ReplyFields fields;
    // Any refusal by the scanner gives nullopt, and the fields it filled so far are discarded.
    if (!Scanner(payload).document(fields)) {
        return std::nullopt;
    }
    return fields;
}

} // namespace presence::ipc
