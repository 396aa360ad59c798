#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "presence/discord/ipc/read_write.hpp"

namespace fuzz {

// A ReadWrite over the fuzz input: reads are served from `input`, writes are kept in `output`.
// After `writes_allowed` writes every further write fails like a closed socket.
class FuzzStream final : public presence::ipc::ReadWrite {
public:
    FuzzStream(std::string_view input, int writes_allowed)
        : input_(input), writes_allowed_(writes_allowed) {}

    std::expected<void, presence::ipc::IpcError> read_exact(std::span<std::byte> buffer) override {
        if (input_.size() - consumed_ < buffer.size()) {
            consumed_ = input_.size();
            return std::unexpected(presence::ipc::IpcError{
                presence::ipc::IpcErrorKind::UnexpectedEof, "failed to fill whole buffer"});
        }
        if (!buffer.empty()) { // an empty span may have no storage at all
            std::memcpy(buffer.data(), input_.data() + consumed_, buffer.size());
        }
        consumed_ += buffer.size();
        return {};
    }

    std::expected<void, presence::ipc::IpcError>
    write_all(std::span<const std::byte> bytes) override {
        if (writes_ >= writes_allowed_) {
            return std::unexpected(
                presence::ipc::IpcError{presence::ipc::IpcErrorKind::BrokenPipe, "Broken pipe"});
        }
        ++writes_;
        output_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }

    std::expected<void, presence::ipc::IpcError> flush() override { return {}; }

    std::size_t consumed() const { return consumed_; }
    const std::string& output() const { return output_; }

private:
    std::string_view input_;
    std::size_t consumed_ = 0;
    int writes_allowed_;
    int writes_ = 0;
    std::string output_;
};

} // namespace fuzz
