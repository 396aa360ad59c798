#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace presence {

// Where the device token lasts from one run of the program to the next. The token is a bearer
// credential, so an implementation keeps it in a protected store, never in a plain file. Every
// call may take a while (it can talk to another process), so the controller makes them on its
// own background thread, never on the window's or the worker's.
//
// Errors are short sentences that say what failed; they never contain the token.
class TokenVault {
public:
    virtual ~TokenVault() = default;

    // The saved token, or nullopt when none is saved.
    virtual std::expected<std::optional<std::string>, std::string> load() = 0;
    // Saves `token`, replacing any saved one.
    virtual std::expected<void, std::string> store(std::string_view token) = 0;
    // Removes the saved token; succeeds when there was none.
    virtual std::expected<void, std::string> erase() = 0;
};

} // namespace presence
