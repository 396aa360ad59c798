#pragma once

// A plain model of Discord's local IPC framing and of the waits for READY and for a command's
// acknowledgement, written from the protocol rules; the IPC fuzz targets compare the program
// with it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "presence/discord/ipc/ipc_error.hpp"

namespace fuzz::reference {

using Kind = presence::ipc::IpcErrorKind;

inline constexpr std::uint32_t max_payload = 8u * 1024u * 1024u;
inline constexpr std::size_t max_nesting = 256; // arrays and objects, counted from 1
inline constexpr int frame_budget = 12;

// The deepest nesting of arrays and objects in a valid document.
class NestingDepth final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::size_t deepest = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool open() {
        deepest = std::max(deepest, ++depth_);
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

inline std::string frame_bytes(std::uint32_t opcode, std::string_view payload) {
    std::string out;
    for (const std::uint32_t word : {opcode, static_cast<std::uint32_t>(payload.size())}) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((word >> (8 * i)) & 0xFFu);
        }
    }
    out += payload;
    return out;
}

struct ReadResult {
    std::optional<Kind> error; // set on failure
    std::uint32_t opcode = 0;
    nlohmann::json document;

    static ReadResult failure(Kind kind) { return {kind, 0, nullptr}; }
};

// Reads one frame from `input` at `at`, moving `at` past it.
inline ReadResult read_frame(std::string_view input, std::size_t& at) {
    if (input.size() - at < 8) {
        at = input.size();
        return ReadResult::failure(Kind::UnexpectedEof);
    }
    const std::uint32_t opcode = le32(input, at);
    const std::uint32_t length = le32(input, at + 4);
    at += 8;
    if (length > max_payload) {
        return ReadResult::failure(Kind::InvalidData);
    }
    if (input.size() - at < length) {
        at = input.size();
        return ReadResult::failure(Kind::UnexpectedEof);
    }
    const std::string_view payload = input.substr(at, length);
    at += length;
    if (payload.find('\0') != std::string_view::npos || !nlohmann::json::accept(payload)) {
        return ReadResult::failure(Kind::InvalidData);
    }
    NestingDepth nesting;
    nlohmann::json::sax_parse(payload, &nesting);
    if (nesting.deepest > max_nesting) {
        return ReadResult::failure(Kind::InvalidData);
    }
    return {std::nullopt, opcode, nlohmann::json::parse(payload)};
}

inline bool string_member_is(const nlohmann::json& document, const char* key,
                             std::string_view expected) {
    if (!document.is_object()) {
        return false;
    }
    const auto it = document.find(key);
    return it != document.end() && it->is_string() && it->get<std::string>() == expected;
}

struct WaitOutcome {
    std::optional<Kind> error; // nullopt: settled with success
    std::string message;       // for PermissionDenied and TimedOut
};

// Where the peer's frames are read from and the program's writes are expected.
struct Conversation {
    std::string_view input;
    std::size_t at = 0;
    int writes_left = 0;
    std::string expected_output;

    bool write(std::string_view bytes) {
        if (writes_left <= 0) {
            return false;
        }
        --writes_left;
        expected_output += bytes;
        return true;
    }
};

// Reads up to 12 frames for an answer. `settles` says whether an opcode-1 frame that is not an
// ERROR event ends the wait with success.
template <class Settles> WaitOutcome await_answer(Conversation& talk, Settles settles) {
    for (int frame = 0; frame < frame_budget; ++frame) {
        ReadResult read = read_frame(talk.input, talk.at);
        if (read.error) {
            return {read.error, {}};
        }
        if (read.opcode == 1) {
            if (string_member_is(read.document, "evt", "ERROR")) {
                std::string message = "Discord rejected the presence update";
                try {
                    const auto& text =
                        read.document.at(nlohmann::json::json_pointer("/data/message"));
                    if (text.is_string()) {
                        message = text.get<std::string>();
                    }
                } catch (const nlohmann::json::exception&) {
                    // no such value: the fixed sentence stands
                }
                return {Kind::PermissionDenied, message};
            }
            if (settles(read.document)) {
                return {std::nullopt, {}};
            }
        } else if (read.opcode == 2) {
            // Discord closes the connection: its reason, when it gives one, is the message.
            std::string message = "Discord closed the connection";
            if (read.document.is_object()) {
                const auto reason = read.document.find("message");
                if (reason != read.document.end() && reason->is_string() &&
                    !reason->get_ref<const std::string&>().empty()) {
                    message = reason->get<std::string>();
                }
            }
            return {Kind::ClosedByDiscord, message};
        } else if (read.opcode == 3) {
            if (!talk.write(frame_bytes(4, read.document.dump()))) {
                return {Kind::BrokenPipe, {}};
            }
        }
    }
    return {Kind::TimedOut, "Discord did not acknowledge the presence update"};
}

} // namespace fuzz::reference
