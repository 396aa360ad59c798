#include "presence/discord/ipc/discord_ipc.hpp"

#include <unistd.h>

#include <algorithm>

#include "presence/discord/ipc/frame.hpp"
#include "presence/discord/ipc/socket_discovery.hpp"
#include "presence/discord/ipc/unix_stream.hpp"

namespace presence::ipc {

namespace {

constexpr std::string_view rejected_text = "Discord rejected the presence update";
constexpr std::string_view unacknowledged_text = "Discord did not acknowledge the presence update";
// ConnectionRefused, not PermissionDenied: the worker tells the user to open Discord, which is
// right (their own Discord is not there), where a rejection would tell them to restart it.
constexpr std::string_view foreign_socket_text = "the Discord socket belongs to another user";
constexpr std::string_view closed_text = "Discord closed the connection";

bool has_string(const nlohmann::json& document, const char* key, std::string_view expected) {
    if (!document.is_object()) {
        return false;
    }
    const auto found = document.find(key);
    return found != document.end() && found->is_string() &&
           found->get_ref<const std::string&>() == expected;
}

// Discord's ERROR event: its "/data/message" text when that is a string.
IpcError rejection(const nlohmann::json& document) {
    const auto data = document.find("data");
    if (data != document.end() && data->is_object()) {
        const auto message = data->find("message");
        if (message != data->end() && message->is_string()) {
            return IpcError{IpcErrorKind::PermissionDenied, message->get<std::string>()};
        }
    }
    return IpcError{IpcErrorKind::PermissionDenied, std::string(rejected_text)};
}

// Discord's CLOSE frame: its "message" when that is a non-empty string.
IpcError closing(const nlohmann::json& document) {
    if (document.is_object()) {
        const auto message = document.find("message");
        if (message != document.end() && message->is_string() &&
            !message->get_ref<const std::string&>().empty()) {
            return IpcError{IpcErrorKind::ClosedByDiscord, message->get<std::string>()};
        }
    }
    return IpcError{IpcErrorKind::ClosedByDiscord, std::string(closed_text)};
}

enum class Verdict { Done, KeepReading };

// Reads frames until `judge` settles the wait, answering pings on the way. Every frame read
// uses up one of the budget, and nothing is read past the frame that settles it.
template <typename Judge>
std::expected<void, IpcError> await_reply(ReadWrite& stream, Judge&& judge) {
    for (int read = 0; read < reply_frame_budget; ++read) {
        auto frame = read_json_frame(stream);
        if (!frame) {
            return std::unexpected(std::move(frame.error()));
        }
        if (frame->opcode == opcode::frame) {
            if (has_string(frame->document, "evt", "ERROR")) {
                return std::unexpected(rejection(frame->document));
            }
            if (judge(frame->document) == Verdict::Done) {
                return {};
            }
        } else if (frame->opcode == opcode::ping) {
            if (auto pong = write_json_frame(stream, opcode::pong, frame->document); !pong) {
                return pong;
            }
        } else if (frame->opcode == opcode::close) {
            // Nothing follows a CLOSE; its message says why, and waiting on would only time out.
            return std::unexpected(closing(frame->document));
        }
    }
    return std::unexpected(IpcError{IpcErrorKind::TimedOut, std::string(unacknowledged_text)});
}

} // namespace

nlohmann::json set_activity_envelope(nlohmann::json activity, std::uint64_t pid,
                                     std::string_view nonce) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["args"] = {{"activity", std::move(activity)}, {"pid", pid}};
    envelope["cmd"] = "SET_ACTIVITY";
    envelope["nonce"] = std::string(nonce);
    return envelope;
}

std::expected<DiscordIpc, IpcError> DiscordIpc::connect(std::string_view client_id) {
    return connect_first_of(client_id, socket_candidates(), discord_io_limit,
                            [] { return std::chrono::steady_clock::now(); });
}

std::expected<DiscordIpc, IpcError> DiscordIpc::connect(std::string_view client_id,
                                                        const std::vector<std::string>& candidates,
                                                        std::chrono::milliseconds io_limit) {
    std::vector<SocketCandidate> plain;
    plain.reserve(candidates.size());
    for (const auto& path : candidates) {
        plain.push_back({path, {}});
    }
    return connect_first_of(client_id, plain, io_limit,
                            [] { return std::chrono::steady_clock::now(); });
}

std::expected<DiscordIpc, IpcError>
DiscordIpc::connect_first_of(std::string_view client_id,
                             const std::vector<SocketCandidate>& candidates,
                             std::chrono::milliseconds io_limit, MonotonicClock clock) {
    IpcError last{IpcErrorKind::NotFound, "Discord IPC socket not found"};
    std::optional<IpcError> handshake_failed;
    const auto connect_limit = std::min(io_limit, discord_connect_limit);
    for (const auto& candidate : candidates) {
        if (auto ours = own_socket_file(candidate.path); !ours) {
            last = std::move(ours.error());
            continue;
        }
        auto stream = UnixStream::connect(candidate.path, connect_limit);
        if (!stream) {
            last = std::move(stream.error());
            continue;
        }
        auto owner = stream->peer_uid();
        if (!owner) {
            last = std::move(owner.error());
            continue;
        }
        if (*owner != ::geteuid()) {
            last = IpcError{IpcErrorKind::ConnectionRefused, std::string(foreign_socket_text)};
            continue;
        }
        if (auto limits = stream->set_time_limits(io_limit, io_limit); !limits) {
            last = std::move(limits.error());
            continue;
        }
        stream->limit_exchanges(io_limit, clock);
        auto ipc = handshake(std::make_unique<UnixStream>(std::move(*stream)), client_id);
        if (ipc) {
            ipc->client_label_ = candidate.client_label;
            return ipc;
        }
        // Discord's own refusal (an ERROR answer) ends the search: the next client would say
        // the same of this application. A socket that does not complete the handshake in time
        // (hung, closing, speaking no frames) is no Discord, and must not hide one further on.
        if (ipc.error().kind == IpcErrorKind::PermissionDenied) {
            return ipc;
        }
        last = std::move(ipc.error());
        handshake_failed = last;
    }
    // A socket that answered but failed tells more than the missing files after it.
    return std::unexpected(handshake_failed ? std::move(*handshake_failed) : std::move(last));
}

std::expected<DiscordIpc, IpcError> DiscordIpc::handshake(std::unique_ptr<ReadWrite> stream,
                                                          std::string_view client_id) {
    stream->start_exchange();
    const nlohmann::json hello = {{"client_id", std::string(client_id)}, {"v", 1}};
    if (auto sent = write_json_frame(*stream, opcode::handshake, hello); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    auto ready = await_reply(*stream, [](const nlohmann::json& document) {
        return has_string(document, "evt", "READY") ? Verdict::Done : Verdict::KeepReading;
    });
    if (!ready) {
        return std::unexpected(std::move(ready.error()));
    }
    return DiscordIpc(std::move(stream));
}

std::expected<void, IpcError> DiscordIpc::set_activity(std::string_view nonce,
                                                       nlohmann::json activity) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    stream_->start_exchange();
    if (auto sent = write_json_frame(*stream_, opcode::frame,
                                     set_activity_envelope(std::move(activity), pid, nonce));
        !sent) {
        return sent;
    }
    return await_reply(*stream_, [nonce](const nlohmann::json& document) {
        return has_string(document, "nonce", nonce) ? Verdict::Done : Verdict::KeepReading;
    });
}

std::expected<void, IpcError> DiscordIpc::clear_activity(std::string_view nonce) {
    return set_activity(nonce, nullptr);
}

std::expected<void, IpcError> DiscordIpc::answer_incoming() {
    // Bounded like a reply: a peer that keeps sending cannot hold the caller here.
    for (int read = 0; read < reply_frame_budget; ++read) {
        auto waiting = stream_->incoming();
        if (!waiting) {
            return std::unexpected(std::move(waiting.error()));
        }
        if (*waiting == Incoming::Nothing) {
            return {};
        }
        if (*waiting == Incoming::HungUp) {
            return std::unexpected(
                IpcError{IpcErrorKind::ConnectionReset, std::string(closed_text)});
        }
        stream_->start_exchange();
        auto frame = read_json_frame(*stream_);
        if (!frame) {
            return std::unexpected(std::move(frame.error()));
        }
        if (frame->opcode == opcode::close) {
            return std::unexpected(closing(frame->document));
        }
        if (frame->opcode == opcode::ping) {
            if (auto pong = write_json_frame(*stream_, opcode::pong, frame->document); !pong) {
                // A ping sent just before a hang-up: the pong finds Discord gone.
                return std::unexpected(
                    IpcError{IpcErrorKind::ConnectionReset, std::string(closed_text)});
            }
        }
        // Anything else answers no command of ours (every command waits for its own reply).
    }
    return {};
}

} // namespace presence::ipc
