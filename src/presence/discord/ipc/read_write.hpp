#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "presence/discord/ipc/ipc_error.hpp"

namespace presence::ipc {

// What a stream holds for its reader right now.
enum class Incoming {
    Nothing, // nothing to read yet
    Bytes,   // bytes the peer sent
    HungUp,  // the peer closed its end
};

// A byte stream that can both read and write. The Discord connection owns one of these; on Linux
// it is always a connected Unix-domain stream socket, but tests may put anything behind it.
class ReadWrite {
public:
    virtual ~ReadWrite() = default;

    // Fills the whole buffer or fails; the end of the stream before that is UnexpectedEof.
    virtual std::expected<void, IpcError> read_exact(std::span<std::byte> buffer) = 0;
    // Writes the whole buffer or fails.
    virtual std::expected<void, IpcError> write_all(std::span<const std::byte> bytes) = 0;
    // Pushes out anything buffered.
    virtual std::expected<void, IpcError> flush() = 0;
    // A new exchange (a handshake, or a command and the wait for its answer) begins here. A stream
    // with a time limit for a whole exchange starts counting it now; others ignore this.
    virtual void start_exchange() {}
    // What waits to be read, found without blocking and without taking anything from the stream.
    // A stream that cannot tell says Nothing.
    virtual std::expected<Incoming, IpcError> incoming() { return Incoming::Nothing; }
};

} // namespace presence::ipc
