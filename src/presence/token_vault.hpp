#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace presence {

// Where a link lasts, for the page to tell the user: the desktop keyring, the private file
// (`folder` names its folder) when no keyring exists, or nowhere past this run.
enum class LinkKept { Keyring, PrivateFile, ThisRunOnly };
struct LinkPlace {
    LinkKept kept = LinkKept::Keyring;
    std::string folder;
};

// {"kept":"keyring"}, {"kept":"file","folder":...} or {"kept":"session"}; null when unknown.
nlohmann::ordered_json to_json(const std::optional<LinkPlace>& place);

// Where the device token lasts from one run of the program to the next. The token is a bearer
// credential, so an implementation keeps it in a protected store: the keyring, or a private file
// only where no keyring exists. Every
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
    // Where the token of the last successful load or store lasts.
    virtual LinkPlace place() const { return {}; }
};

} // namespace presence
