#pragma once

#include <string>
#include <string_view>

namespace presence::ipc {

// What went wrong, as far as a caller needs to tell failures apart. The worker chooses the
// sentence it shows by the kind; for a refusal (PermissionDenied: Discord's ERROR event) and for
// ClosedByDiscord the sentence names Discord's message.
enum class IpcErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    // Discord ended the connection with a CLOSE frame; the message is the one it gave.
    ClosedByDiscord,
    NotConnected,
    BrokenPipe,
    WouldBlock,
    TimedOut,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Interrupted,
    Other,
};

// A failure of the Discord IPC layer: a kind and a text for diagnostics.
struct IpcError {
    IpcErrorKind kind = IpcErrorKind::Other;
    std::string message;

    bool operator==(const IpcError&) const = default;
};

// The usual mapping of an OS error number; the message is the system's text for it.
IpcError error_from_errno(int error_number);

IpcErrorKind kind_from_errno(int error_number);

// "NotFound", "WouldBlock", ... for test output and diagnostics.
std::string_view kind_name(IpcErrorKind kind);

} // namespace presence::ipc
