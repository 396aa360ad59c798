/*
 * Turns OS error numbers into the IPC layer's error kinds and texts, and names each kind for
 * output. error_from_errno pairs kind_from_errno's classification with the system's message, so a
 * failing socket call reports both a kind to branch on and a text to show; kind_name maps a kind
 * back to its enumerator spelling.
 */
#include "presence/discord/ipc/ipc_error.hpp"

#include <cerrno>
#include <cstring>

namespace presence::ipc {

IpcErrorKind kind_from_errno(int error_number) {
    switch (error_number) {
    case ENOENT:
        return IpcErrorKind::NotFound;
    case EPERM:
    case EACCES:
        return IpcErrorKind::PermissionDenied;
    case ECONNREFUSED:
        return IpcErrorKind::ConnectionRefused;
    case ECONNRESET:
        return IpcErrorKind::ConnectionReset;
    case ENOTCONN:
        return IpcErrorKind::NotConnected;
    case EPIPE:
        return IpcErrorKind::BrokenPipe;
    // EWOULDBLOCK may equal EAGAIN, and a second case label with the same value would not compile,
    // so it is added only where the two differ; either way the call maps to WouldBlock.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return IpcErrorKind::WouldBlock;
    case ETIMEDOUT:
        return IpcErrorKind::TimedOut;
    case EINVAL:
        return IpcErrorKind::InvalidInput;
    case EINTR:
        return IpcErrorKind::Interrupted;
    // Every number not listed falls here, including zero; ClosedByDiscord, InvalidData and
    // UnexpectedEof are never produced by this mapping.
    default:
        return IpcErrorKind::Other;
    }
}

IpcError error_from_errno(int error_number) {
    // strerror_r (GNU form) never writes past the buffer and may return a static string instead.
    char buffer[256] = {};
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return IpcError{kind_from_errno(error_number), std::string(text)};
}

std::string_view kind_name(IpcErrorKind kind) {
    switch (kind) {
    case IpcErrorKind::NotFound:
        return "NotFound";
    case IpcErrorKind::PermissionDenied:
        return "PermissionDenied";
    case IpcErrorKind::ConnectionRefused:
        return "ConnectionRefused";
    case IpcErrorKind::ConnectionReset:
        return "ConnectionReset";
    case IpcErrorKind::ClosedByDiscord:
        return "ClosedByDiscord";
    case IpcErrorKind::NotConnected:
        return "NotConnected";
    case IpcErrorKind::BrokenPipe:
        return "BrokenPipe";
    case IpcErrorKind::WouldBlock:
        return "WouldBlock";
    case IpcErrorKind::TimedOut:
        return "TimedOut";
    case IpcErrorKind::InvalidInput:
        return "InvalidInput";
    case IpcErrorKind::InvalidData:
        return "InvalidData";
    case IpcErrorKind::UnexpectedEof:
        return "UnexpectedEof";
    case IpcErrorKind::Interrupted:
        return "Interrupted";
    case IpcErrorKind::Other:
        return "Other";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to the enum; it
    // keeps every path returning a name.
    return "Other";
}

} // namespace presence::ipc
