/*
 * Talks to the local Discord client over its IPC socket. connect tries socket paths until one
 * accepts, then handshake sends the hello frame and waits for READY. Each presence command is a
 * SET_ACTIVITY frame whose answer is recognised by its nonce; await_reply reads frames for both
 * waits, answers pings and turns an ERROR event into a rejection. Commands are normally written as
 * text straight into a frame buffer and sent with write_built_frame. When that text cannot be
 * built, the same command goes through the JSON DOM and write_json_frame, so the failure comes
 * from its dump.
 */
#include "presence/ipc/discord_ipc.hpp"

#include <unistd.h>

#include <optional>

#include "presence/activity.hpp"
#include "presence/ipc/frame.hpp"
#include "presence/ipc/json_text.hpp"
#include "presence/ipc/socket_discovery.hpp"
#include "presence/ipc/unix_stream.hpp"

namespace presence::ipc {

namespace {

constexpr std::string_view rejected_text = "Discord rejected the presence update";
constexpr std::string_view unacknowledged_text = "Discord did not acknowledge the presence update";

// Discord's ERROR event: its "/data/message" text when that is a string.
IpcError rejection(const ReplyFields& fields) {
    // Every ERROR event has the kind PermissionDenied; the fixed text is used only when
    // data.message is missing or not a string.
    return IpcError{IpcErrorKind::PermissionDenied,
                    fields.message.value_or(std::string(rejected_text))};
}

enum class Verdict { Done, KeepReading };

// Reads frames until `judge` settles the wait, answering pings on the way. Every frame read
// uses up one of the budget, and nothing is read past the frame that settles it.
template <typename Judge>
std::expected<void, IpcError> await_reply(ReadWrite& stream, Judge&& judge) {
    // Frames with any other opcode are neither answered nor judged, but they still use up the
    // budget. After reply_frame_budget (12) frames without a verdict, the wait ends as TimedOut.
    for (int read = 0; read < reply_frame_budget; ++read) {
        auto frame = read_reply_frame(stream);
        if (!frame) {
            return std::unexpected(std::move(frame.error()));
        }
        if (frame->opcode == opcode::frame) {
            // An ERROR event ends the wait whatever its nonce, before judge sees it.
            if (frame->fields.evt == "ERROR") {
                return std::unexpected(rejection(frame->fields));
            }
            if (judge(frame->fields) == Verdict::Done) {
                return {};
            }
        } else if (frame->opcode == opcode::ping) {
            // The pong carries the ping's whole document back unchanged, which is why
            // read_reply_frame keeps the DOM for pings.
            if (auto pong = write_json_frame(stream, opcode::pong, frame->document); !pong) {
                return pong;
            }
        }
    }
    return std::unexpected(IpcError{IpcErrorKind::TimedOut, std::string(unacknowledged_text)});
}

// The SET_ACTIVITY frame written directly: byte for byte what write_json_frame sends for
// set_activity_envelope(activity, pid, nonce), where `append_activity` appends the activity's
// compact dump. Nothing when a text is not well-formed UTF-8, which the dump refuses.
template <typename AppendActivity>
std::optional<std::string> command_frame(std::string_view nonce, std::uint64_t pid,
                                         AppendActivity&& append_activity) {
    // The first frame_header_size bytes are zeroed room that write_built_frame later fills with
    // the opcode and length.
    std::string frame(frame_header_size, '\0');
    frame.reserve(1024);
    // Keys go in alphabetical order (args, cmd, nonce; then activity, pid inside args), the order
    // in which a default nlohmann::json object dumps them, so both paths send the same bytes.
    frame += R"({"args":{"activity":)";
    if (!append_activity(frame)) {
        return std::nullopt;
    }
    frame += R"(,"pid":)";
    append_json_number(frame, pid);
    frame += R"(},"cmd":"SET_ACTIVITY","nonce":)";
    // The nonce can fail here too when it is not well-formed UTF-8, which sends the caller to the
    // DOM path.
    if (!append_json_string(frame, nonce)) {
        return std::nullopt;
    }
    frame += '}';
    return frame;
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
    return connect(client_id, unix_socket_candidates(), discord_io_limit);
}

std::expected<DiscordIpc, IpcError> DiscordIpc::connect(std::string_view client_id,
                                                        const std::vector<std::string>& candidates,
                                                        std::chrono::milliseconds io_limit) {
    // Each failed candidate replaces this error, so the caller sees the failure of the last path
    // tried; with no candidates at all it stays NotFound.
    IpcError last{IpcErrorKind::NotFound, "Discord IPC socket not found"};
    for (const auto& path : candidates) {
        auto stream = UnixStream::connect(path, io_limit);
        if (!stream) {
            last = std::move(stream.error());
            continue;
        }
        // The first socket that accepts ends the search, whatever happens on it next.
        if (auto limits = stream->set_time_limits(io_limit, io_limit); !limits) {
            return std::unexpected(std::move(limits.error()));
        }
        return handshake(std::make_unique<UnixStream>(std::move(*stream)), client_id);
    }
    return std::unexpected(std::move(last));
}

std::expected<DiscordIpc, IpcError> DiscordIpc::handshake(std::unique_ptr<ReadWrite> stream,
                                                          std::string_view client_id) {
    const nlohmann::json hello = {{"client_id", std::string(client_id)}, {"v", 1}};
    if (auto sent = write_json_frame(*stream, opcode::handshake, hello); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    // The wait accepts the first READY event, skipping other frames and answering pings within the
    // frame budget.
    auto ready = await_reply(*stream, [](const ReplyFields& fields) {
        return fields.evt == "READY" ? Verdict::Done : Verdict::KeepReading;
    });
    if (!ready) {
        return std::unexpected(std::move(ready.error()));
    }
    return DiscordIpc(std::move(stream));
}

std::expected<void, IpcError> DiscordIpc::send_command(std::string_view nonce,
                                                       nlohmann::json activity) {
    // The process id goes into args.pid on both the DOM path and the direct path.
    const auto pid = static_cast<std::uint64_t>(::getpid());
    if (auto sent = write_json_frame(*stream_, opcode::frame,
                                     set_activity_envelope(std::move(activity), pid, nonce));
        !sent) {
        return sent;
    }
    return await_acknowledgement(nonce);
}

std::expected<void, IpcError> DiscordIpc::send_built_command(std::string_view nonce,
                                                             std::string& frame) {
    if (auto sent = write_built_frame(*stream_, opcode::frame, frame); !sent) {
        return sent;
    }
    return await_acknowledgement(nonce);
}

std::expected<void, IpcError> DiscordIpc::await_acknowledgement(std::string_view nonce) {
    // Only a frame whose nonce equals ours settles the wait; replies to other commands and events
    // without a nonce are read past.
    return await_reply(*stream_, [nonce](const ReplyFields& fields) {
        return fields.nonce == nonce ? Verdict::Done : Verdict::KeepReading;
    });
}

std::expected<void, IpcError> DiscordIpc::set_activity(std::string_view nonce,
                                                       const NowPlayingTrack& track,
                                                       std::uint64_t now_seconds,
                                                       std::string_view service_base_url) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    auto frame = command_frame(nonce, pid, [&](std::string& out) {
        return append_activity_json(out, track, now_seconds, service_base_url);
    });
    if (!frame) {
        // Through the DOM, whose dump fails on the malformed text with its own message.
        return send_command(nonce, build_activity_json(track, now_seconds, service_base_url));
    }
    return send_built_command(nonce, *frame);
}

std::expected<void, IpcError> DiscordIpc::clear_activity(std::string_view nonce) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    // The activity is the literal null, so only the nonce can make the direct frame fail.
    auto frame = command_frame(nonce, pid, [](std::string& out) {
        out += "null";
        return true;
    });
    if (!frame) {
        return send_command(nonce, nullptr);
    }
    return send_built_command(nonce, *frame);
}

} // namespace presence::ipc
