#include "engine/bounded_arguments.hpp"

#include "engine/sentences.hpp"
#include "presence/link/device_token.hpp"
#include "presence/messages.hpp"
#include "presence/pairing_code.hpp"
#include "support/glib_handle.hpp"

namespace orvalo::engine {
namespace {

// What one string argument may hold. A secret (a token, a code, a sign-in answer) is never
// quoted back; a setting's name or value is, as a short excerpt.
struct ArgumentRule {
    std::string_view method;
    std::size_t index;
    std::size_t max_bytes;
    std::string_view sentence;
    bool quoted;
    bool (*valid)(std::string_view) = nullptr;
};

bool valid_pairing_code(std::string_view code) {
    return presence::normalize_pairing_code(code).has_value();
}

bool valid_device_token(std::string_view token) {
    return presence::is_valid_device_token(token);
}

// A sign-in delivery holds a few callback URLs; the longest a real one reaches is a few hundred
// bytes. A setting's name is a word of the record, its value a word or a boolean. A pairing code
// is 12 characters, with dashes and white space around; a device token at most 128.
constexpr ArgumentRule rules[] = {
    {"DeliverCallbacks", 0, 64 * 1024, sentences::callbacks_too_long, false},
    {"SetSetting", 0, 64, sentences::setting_name_too_long, true},
    {"SetSetting", 1, 4 * 1024, sentences::setting_value_too_long, true},
    {"RestorePresenceDevice", 0, 128, presence::messages::saved_link_invalid, false,
     valid_device_token},
    {"PairPresence", 0, 64, presence::messages::code_format, false, valid_pairing_code},
};

// Any other string a method may take one day.
constexpr ArgumentRule other_argument = {"", 0, 4 * 1024, sentences::argument_too_long, true};

const ArgumentRule& rule_for(std::string_view method, std::size_t index) {
    for (const ArgumentRule& rule : rules) {
        if (rule.method == method && rule.index == index) {
            return rule;
        }
    }
    return other_argument;
}

std::optional<std::string> refused_by(const ArgumentRule& rule, std::string_view text) {
    if (text.size() <= rule.max_bytes && (rule.valid == nullptr || rule.valid(text))) {
        return std::nullopt;
    }
    if (!rule.quoted) {
        return std::string(rule.sentence);
    }
    return std::string(rule.sentence) + excerpt(text) + ".";
}

std::string_view text_of(GVariant* value) {
    gsize size = 0;
    const gchar* text = g_variant_get_string(value, &size);
    return {text, size};
}

bool is_text(GVariant* value) {
    return g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
           g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
           g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE);
}

} // namespace

std::string excerpt(std::string_view text, std::size_t limit) {
    std::size_t cut = text.size();
    if (cut > limit) {
        cut = limit;
        // Back to the first byte of the character the limit falls in.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
    }
    // Bus strings are valid UTF-8; this keeps the quote whole should anything else reach here.
    const GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(cut)));
    std::string quoted = "\u201c";
    for (const char* c = valid.get(); *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        quoted += byte < 0x20 || byte == 0x7F ? ' ' : *c;
    }
    if (cut < text.size()) {
        quoted += "\u2026";
    }
    return quoted + "\u201d";
}

std::optional<std::string> refused_arguments(std::string_view method, GVariant* parameters) {
    if (parameters == nullptr || !g_variant_is_container(parameters)) {
        return std::nullopt;
    }
    const gsize count = g_variant_n_children(parameters);
    for (gsize index = 0; index < count; ++index) {
        GVariant* argument = g_variant_get_child_value(parameters, index);
        std::optional<std::string> refusal;
        if (is_text(argument)) {
            refusal = refused_by(rule_for(method, index), text_of(argument));
        }
        g_variant_unref(argument);
        if (refusal) {
            return refusal;
        }
    }
    return std::nullopt;
}

std::optional<std::string> refused_property_value(GVariant* value) {
    if (value == nullptr || !is_text(value)) {
        return std::nullopt;
    }
    return refused_by(rule_for("SetSetting", 1), text_of(value));
}

} // namespace orvalo::engine
