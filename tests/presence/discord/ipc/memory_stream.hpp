#pragma once

#include <cstring>
#include <string>

#include "presence/discord/ipc/read_write.hpp"

namespace presence::testing {

// A ReadWrite over bytes in memory: reads come from `input`, writes go to `output`. It records
// how much was read, how many writes and flushes happened, and can be told to fail writes.
class MemoryStream final : public ipc::ReadWrite {
public:
    explicit MemoryStream(std::string input = {}) : input(std::move(input)) {}

    std::expected<void, ipc::IpcError> read_exact(std::span<std::byte> buffer) override {
        largest_read = std::max(largest_read, buffer.size());
        if (input.size() - consumed < buffer.size()) {
            consumed = input.size();
            return std::unexpected(ipc::IpcError{ipc::IpcErrorKind::UnexpectedEof, "end of input"});
        }
        if (!buffer.empty()) {
            std::memcpy(buffer.data(), input.data() + consumed, buffer.size());
        }
        consumed += buffer.size();
        return {};
    }

    std::expected<void, ipc::IpcError> write_all(std::span<const std::byte> bytes) override {
        ++writes;
        if (fail_writes) {
            return std::unexpected(ipc::IpcError{ipc::IpcErrorKind::BrokenPipe, "Broken pipe"});
        }
        output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }

    std::expected<void, ipc::IpcError> flush() override {
        ++flushes;
        return {};
    }

    std::string input;
    std::size_t consumed = 0;
    std::size_t largest_read = 0;
    std::string output;
    int writes = 0;
    int flushes = 0;
    bool fail_writes = false;
};

} // namespace presence::testing
