#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "glib_ptr.hpp"
#include "standin.hpp"
#include "synth.hpp"

namespace standin {

// The audio relay: a WebSocket at /relay?ticket=... that streams the synthesized mix in 20 ms
// frames at real-time pace. A frame is: kind 3, one spare byte, a length-prefixed stream name, a
// length-prefixed track slug, an 8-byte little-endian frame counter, then interleaved
// little-endian 16-bit samples.
class Relay {
public:
    static constexpr int frames_per_packet = 960;

    Relay(SoupServer* server, StandIn& standin);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // One relay frame (exposed so that its layout can be checked).
    static std::vector<std::uint8_t> encode_frame(const std::string& stream,
                                                  const std::string& track, std::uint64_t counter,
                                                  const std::vector<std::int16_t>& samples);

private:
    struct Listener {
        GObjectPtr<SoupWebsocketConnection> connection;
        std::int64_t started_us = 0;
        std::uint64_t packets = 0;
        Synth synth;
        gulong closed_handler = 0;
        bool closed = false; // removed on the next tick, never while it is being sent to
    };

    static void on_connection(SoupServer*, SoupServerMessage* msg, const char*,
                              SoupWebsocketConnection* connection, gpointer data);
    static void on_closed(SoupWebsocketConnection* connection, gpointer data);
    static gboolean on_tick(gpointer data);

    StandIn& standin_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    guint timer_ = 0;
};

} // namespace standin
