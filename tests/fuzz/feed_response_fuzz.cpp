// The now-playing answer: the envelope, the track and the transition inside it, decoded from
// arbitrary text and compared with the reference reading; a decoded track must also survive its
// own page-facing JSON form unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "presence/common/json_decode.hpp"
#include "presence/common/track.hpp"
#include "presence/orvalo/now_playing_request.hpp"
#include "reference_records.hpp"
#include "strict_json_check.hpp"

namespace {

using fuzz::reference::json;

struct ReferenceFeed {
    bool ok = false;
    std::optional<std::string> state;
    std::optional<presence::NowPlayingTrack> current;
};

std::optional<ReferenceFeed> reference_feed(const json& value) {
    namespace ref = fuzz::reference;
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto ok = ref::required_bool(value, "ok");
    const auto state = ref::text(ref::optional_string(value, "state"));
    if (ok.failed || state.failed) {
        return std::nullopt;
    }
    ReferenceFeed feed{ok.value, state.value, std::nullopt};
    if (const json* current = ref::member(value, "current"); current && !current->is_null()) {
        feed.current = ref::track(*current);
        if (!feed.current) {
            return std::nullopt;
        }
    }
    return feed;
}

// The page-facing form read back gives the same track, and always has the eleven keys.
void check_round_trip(const presence::NowPlayingTrack& track) {
    const auto page_form = presence::to_json(track);
    FUZZ_CHECK(page_form.size() == 11);
    const std::string text = page_form.dump();
    const auto reparsed = presence::json_decode::parse_strict(text);
    FUZZ_CHECK(reparsed.has_value());
    const auto decoded = presence::decode_now_playing_track(*reparsed);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == track);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = presence::decode_feed_response(text);
    const auto document = fuzz::checked_document(text);
    const auto expected = document ? reference_feed(*document) : std::nullopt;
    FUZZ_CHECK(decoded.has_value() == expected.has_value());

    if (decoded) {
        FUZZ_CHECK(decoded->ok == expected->ok);
        FUZZ_CHECK(decoded->state == expected->state);
        FUZZ_CHECK(decoded->current == expected->current);
        if (decoded->current) {
            check_round_trip(*decoded->current);
        }
    }

    // The track and transition decoders on their own, fed whatever value the text holds (the
    // whole document, or its "current" member when there is one).
    if (document) {
        const json& value = document->is_object() && document->contains("current")
                                ? document->at("current")
                                : *document;
        const auto track = presence::decode_now_playing_track(value);
        const auto expected_track = fuzz::reference::track(value);
        FUZZ_CHECK(track.has_value() == expected_track.has_value());
        if (track) {
            FUZZ_CHECK(*track == *expected_track);
            check_round_trip(*track);
        }
        const auto transition = presence::decode_now_playing_transition(value);
        const auto expected_transition = fuzz::reference::transition(value);
        FUZZ_CHECK(transition.has_value() == expected_transition.has_value());
        if (transition) {
            FUZZ_CHECK(*transition == *expected_transition);
        }
    }
    return 0;
}
