#include "synth.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace standin {

namespace {

constexpr double bpm = 112.0;
constexpr double beat_s = 60.0 / bpm;
constexpr double bar_s = beat_s * 4;

// C major, A minor, F major, G major: root MIDI note and the two notes above it.
constexpr int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};

double midi_hz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

double tri(double phase) {
    return 4.0 * std::abs(phase - std::floor(phase + 0.5)) - 1.0;
}

} // namespace

void Synth::render(std::span<std::int16_t> out) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2, ++frame_) {
        double t = static_cast<double>(frame_) / sample_rate;
        int bar = static_cast<int>(t / bar_s) % 4;
        double in_bar = std::fmod(t, bar_s);
        double in_beat = std::fmod(t, beat_s);
        double in_eighth = std::fmod(t, beat_s / 2);
        const int* chord = chords[bar];

        // Pad: three soft triangle voices, slightly detuned left and right.
        double pad_l = 0, pad_r = 0;
        for (int v = 0; v < 3; ++v) {
            double f = midi_hz(chord[v]);
            pad_l += tri(f * 0.998 * t);
            pad_r += tri(f * 1.002 * t);
        }
        double pad_env = std::min(1.0, in_bar / 0.4) * (0.75 + 0.25 * std::cos(two_pi * t / bar_s));
        pad_l *= 0.07 * pad_env;
        pad_r *= 0.07 * pad_env;

        // Bass: root an octave down, on every beat, with a quick decay.
        double bass_f = midi_hz(chord[0] - 24);
        double bass = std::sin(two_pi * bass_f * t) * std::exp(-in_beat * 3.0) * 0.30;

        // Arpeggio: chord notes an octave up, one per eighth note, plucked.
        int step = static_cast<int>(t / (beat_s / 2)) % 6;
        static constexpr int pattern[6] = {0, 1, 2, 1, 2, 0};
        double arp_f = midi_hz(chord[pattern[step]] + 12);
        double arp = (std::sin(two_pi * arp_f * t) + 0.3 * std::sin(two_pi * 2 * arp_f * t)) *
                     std::exp(-in_eighth * 9.0) * 0.13;
        double arp_pan = 0.5 + 0.35 * std::sin(two_pi * t / (bar_s * 2));

        // Kick on every beat: a falling sine.
        double kick_f = 50.0 + 90.0 * std::exp(-in_beat * 30.0);
        double kick = std::sin(two_pi * kick_f * in_beat) * std::exp(-in_beat * 9.0) * 0.45;

        // Hi-hat on the off-beats: a short burst of noise.
        noise_ = noise_ * 1664525u + 1013904223u;
        double noise = (static_cast<double>(noise_ >> 8) / (1u << 24)) * 2.0 - 1.0;
        double off = std::fmod(t + beat_s / 2, beat_s);
        double hat = noise * std::exp(-off * 60.0) * 0.08;

        double left = pad_l + bass + kick + arp * (1.0 - arp_pan) + hat * 0.7;
        double right = pad_r + bass + kick + arp * arp_pan + hat;
        auto to_pcm = [](double x) {
            return static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0, 1.0) * 32767.0));
        };
        out[i] = to_pcm(left);
        out[i + 1] = to_pcm(right);
    }
}

} // namespace standin
