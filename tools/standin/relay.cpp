/*
 * Serves the /relay WebSocket: on_connection checks the ticket and adds a Listener, on_closed only
 * marks a listener closed, and the on_tick timer drops closed listeners and sends each open one
 * the audio packets it is due. Each listener has its own start time, packet counter and Synth, so
 * every stream begins at counter 0 and keeps its own pace. The track slug in each frame is read
 * from the shared scenario at send time.
 */
#include "relay.hpp"

#include <algorithm>

#include "http_util.hpp"

namespace standin {

// No origin or subprotocol is demanded of clients; the 5 ms timer is finer than the 20 ms packet
// interval, so a packet is never sent far behind its time.
Relay::Relay(SoupServer* server, StandIn& standin) : standin_(standin) {
    soup_server_add_websocket_handler(server, "/relay", nullptr, nullptr, on_connection, this,
                                      nullptr);
    timer_ = g_timeout_add(5, on_tick, this);
}

// Removing the timer and the closed handlers keeps GLib from calling back into a destroyed relay.
Relay::~Relay() {
    g_source_remove(timer_);
    for (auto& listener : listeners_) {
        g_signal_handler_disconnect(listener->connection.get(), listener->closed_handler);
    }
}

// Worked size: stream "orvalo-live" (11 bytes), a 3-byte slug and 1920 samples give 12 fixed bytes
// + 11 + 3 + 3840 = 3866 bytes.
std::vector<std::uint8_t> Relay::encode_frame(const std::string& stream, const std::string& track,
                                              std::uint64_t counter,
                                              const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> frame;
    frame.reserve(12 + stream.size() + track.size() + samples.size() * 2);
    frame.push_back(3);
    frame.push_back(0);
    frame.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(stream.size(), 255)));
    // The length byte just pushed doubles as the copy count, so a name over 255 bytes is cut to
    // 255.
    frame.insert(frame.end(), stream.begin(), stream.begin() + frame.back());
    std::size_t track_size = std::min<std::size_t>(track.size(), 255);
    frame.push_back(static_cast<std::uint8_t>(track_size));
    frame.insert(frame.end(), track.begin(), track.begin() + static_cast<long>(track_size));
    for (int i = 0; i < 8; ++i) {
        // Byte i carries bits 8i to 8i+7, so counter 258 is written 02 01 00 00 00 00 00 00.
        frame.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    }
    for (std::int16_t sample : samples) {
        // The unsigned cast keeps the two's-complement bits: -2 becomes 0xFFFE and is written FE
        // FF.
        auto bits = static_cast<std::uint16_t>(sample);
        frame.push_back(static_cast<std::uint8_t>(bits & 0xff));
        frame.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return frame;
}

void Relay::on_connection(SoupServer*, SoupServerMessage* msg, const char*,
                          SoupWebsocketConnection* connection, gpointer data) {
    auto& relay = *static_cast<Relay*>(data);
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = uri == nullptr ? nullptr : g_uri_get_query(uri);
    GHashTablePtr params(query == nullptr ? nullptr : soup_form_decode(query));
    auto ticket = table_value(params.get(), "ticket");
    // A ticket counts only on the service port and only if the credentials store redeems it at
    // this moment.
    bool valid = relay.standin_.on_service_port(local_port(msg)) && ticket &&
                 relay.standin_.credentials.redeem_ticket(*ticket, g_get_monotonic_time());
    // The status column holds the WebSocket outcome: 101 for the accepted upgrade, 1008 for the
    // policy-violation close.
    relay.standin_.requests.add("GET", "/relay", valid ? "ticket" : "unknown-ticket",
                                valid ? 101 : 1008);
    if (!valid) {
        soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                        "invalid or expired ticket");
        return;
    }
    auto listener = std::make_unique<Listener>();
    // Takes its own reference so the connection stays alive after this callback, for as long as it
    // is listed.
    listener->connection.reset(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection)));
    listener->started_us = g_get_monotonic_time();
    listener->closed_handler =
        g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &relay);
    relay.listeners_.push_back(std::move(listener));
    print_line("relay: listener connected");
}

void Relay::on_closed(SoupWebsocketConnection* connection, gpointer data) {
    auto& relay = *static_cast<Relay*>(data);
    auto it = std::find_if(relay.listeners_.begin(), relay.listeners_.end(),
                           [&](const auto& l) { return l->connection.get() == connection; });
    // Only flags the listener: erasing here could disturb the vector while on_tick walks it, if a
    // send leads to the close.
    if (it != relay.listeners_.end() && !(*it)->closed) {
        (*it)->closed = true;
        print_line("relay: listener left");
    }
}

gboolean Relay::on_tick(gpointer data) {
    auto& relay = *static_cast<Relay*>(data);
    std::erase_if(relay.listeners_, [](const auto& listener) {
        if (listener->closed) {
            // The handler is disconnected before erase drops the unique_ptr and with it this
            // connection reference.
            g_signal_handler_disconnect(listener->connection.get(), listener->closed_handler);
        }
        return listener->closed;
    });
    if (relay.listeners_.empty()) {
        return G_SOURCE_CONTINUE;
    }
    std::int64_t now = g_get_monotonic_time();
    nlohmann::json state = relay.standin_.scenario.describe(now);
    std::string track = state["track"].is_string() ? state["track"].get<std::string>() : "";
    // Two interleaved channels of 960 frames each: 1920 samples per 20 ms packet.
    std::vector<std::int16_t> samples(frames_per_packet * 2);
    for (auto& listener : relay.listeners_) {
        if (listener->closed || soup_websocket_connection_get_state(listener->connection.get()) !=
                                    SOUP_WEBSOCKET_STATE_OPEN) {
            continue;
        }
        // Send every packet that is due by now, so the stream keeps real-time pace however the
        // timer drifts.
        auto due = static_cast<std::uint64_t>((now - listener->started_us) / 20'000 + 1);
        while (listener->packets < due) {
            listener->synth.render(samples);
            auto frame = encode_frame("orvalo-live", track, listener->packets, samples);
            soup_websocket_connection_send_binary(listener->connection.get(), frame.data(),
                                                  frame.size());
            ++listener->packets;
        }
    }
    return G_SOURCE_CONTINUE;
}

} // namespace standin
