#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "presence/common/json_decode.hpp"
#include "reference_records.hpp"

namespace fuzz {

// The document the record decoders should see for `text`, after checking the program's strict
// parser against the reference reading.
inline std::optional<nlohmann::json> checked_document(std::string_view text) {
    const auto program = presence::json_decode::parse_strict(text);
    const auto expected = reference::parse(text);
    FUZZ_CHECK(program.has_value() == expected.has_value());
    if (program) {
        FUZZ_CHECK(*program == *expected);
        return *program;
    }
    return std::nullopt;
}

} // namespace fuzz
