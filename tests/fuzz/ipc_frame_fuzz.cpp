// Discord IPC frames read from an arbitrary byte stream, frame after frame until the first
// failure, compared with the reference framing; every frame read is written again and must come
// back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_stream.hpp"
#include "fuzz_support.hpp"
#include "presence/discord/ipc/frame.hpp"
#include "reference_ipc.hpp"

namespace {

namespace ipc = presence::ipc;
namespace ref = fuzz::reference;

void check_rewrite(const ipc::JsonFrame& frame) {
    const std::string payload = frame.document.dump();
    fuzz::FuzzStream sink({}, 1);
    FUZZ_CHECK(ipc::write_json_frame(sink, frame.opcode, frame.document).has_value());
    FUZZ_CHECK(sink.output() == ref::frame_bytes(frame.opcode, payload));

    fuzz::FuzzStream again(sink.output(), 0);
    const auto reread = ipc::read_json_frame(again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->opcode == frame.opcode);
    FUZZ_CHECK(reread->document.dump() == payload);
    FUZZ_CHECK(again.consumed() == sink.output().size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz::FuzzStream stream(input, 0);
    std::size_t at = 0;
    for (;;) {
        const auto frame = ipc::read_json_frame(stream);
        const auto expected = ref::read_frame(input, at);
        FUZZ_CHECK(frame.has_value() == !expected.error.has_value());
        if (!frame) {
            FUZZ_CHECK(frame.error().kind == *expected.error);
            break;
        }
        // Nothing is read past the frame.
        FUZZ_CHECK(stream.consumed() == at);
        FUZZ_CHECK(frame->opcode == expected.opcode);
        FUZZ_CHECK(frame->document == expected.document);
        check_rewrite(*frame);
    }

    // The frame encoder on the raw input as a payload.
    const auto encoded = ipc::encode_frame(static_cast<std::uint32_t>(size * 2654435761u), input);
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()) ==
               ref::frame_bytes(static_cast<std::uint32_t>(size * 2654435761u), input));
    return 0;
}
