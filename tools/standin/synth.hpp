#pragma once

#include <cstdint>
#include <span>

namespace standin {

// A small band that never stops: a four-chord progression with bass, a pad, an arpeggio, a kick
// and a hi-hat, mixed to 48 kHz stereo. Deterministic: the same frame index gives the same sound.
class Synth {
public:
    static constexpr int sample_rate = 48000;

    // Fills `out` with interleaved left/right samples for out.size() / 2 stereo frames.
    void render(std::span<std::int16_t> out);

private:
    std::uint64_t frame_ = 0;
    std::uint32_t noise_ = 0x1234567u;
};

} // namespace standin
