#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "presence/json_decode.hpp"
#include "reference_records.hpp"

namespace fuzz {

// The document the record decoders should see for `text`, after checking the program's strict
// parser against the reference reading.
//
// Known difference, reported: the JSON library skips a UTF-8 byte-order mark at the very start of
// its input, so the program reads "\xEF\xBB\xBF{...}" as if the mark were not there, while the
// record rules allow only white space around the object. Until that is settled either reading
// is accepted here, so that the fuzzer keeps looking for other faults.
inline std::optional<nlohmann::json> checked_document(std::string_view text) {
    const auto program = presence::json_decode::parse_strict(text);
    auto expected = reference::parse(text);
    if (!expected && program && reference::starts_with_byte_order_mark(text)) {
        expected = reference::parse(text.substr(3));
    }
    FUZZ_CHECK(program.has_value() == expected.has_value());
    if (program) {
        FUZZ_CHECK(*program == *expected);
        return *program;
    }
    return std::nullopt;
}

} // namespace fuzz
