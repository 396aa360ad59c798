#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace presence {

// Where a link lasts, for the page to tell the user: the desktop keyring, the private file
// (`folder` names its folder) when no keyring can hold it, or nowhere past this run. `reason`
// says why not in the keyring, as the store said it ("the keyring is locked", "the link could
// not be saved in …: no space left on the device"); empty for a file when there is no keyring.
enum class LinkKept { Keyring, PrivateFile, ThisRunOnly };
struct LinkPlace {
    LinkKept kept = LinkKept::Keyring;
    std::string folder;
    std::string reason;
};

// {"kept":"keyring"}, {"kept":"file","folder":...} or {"kept":"session"}, the last two with
// "reason" when there is one; null when unknown.
nlohmann::ordered_json to_json(const std::optional<LinkPlace>& place);

// Where the device token lasts from one run of the program to the next. The token is a bearer
// credential, so an implementation keeps it in a protected store: the keyring, or a private file
// only where no keyring exists. Every
// call may take a while (it can talk to another process), so the controller makes them on its
// own background thread, never on the window's or the worker's.
//
// Errors are short sentences that say what failed and why, in words the window can show after
// "Linked for this run only: "; they never contain the token.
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
    // Whether the last load failed because the link is in a keyring that is locked (and no other
    // copy could stand in for it): unlocking it later lets the same load succeed.
    virtual bool locked() const { return false; }
};

// A link as one store keeps it: the token and when it was saved (milliseconds since the epoch; 0
// for a link an earlier version saved without its time, older than any other).
struct SavedLink {
    std::string token;
    std::int64_t saved_at_ms = 0;
};

// One of the places a link can last in (the keyring, the private file). Each keeps the link's
// time with it, so that when two places hold a link the newer one can win.
class LinkStore : public TokenVault {
public:
    virtual std::expected<std::optional<SavedLink>, std::string> load_link() = 0;
    virtual std::expected<void, std::string> store_link(const SavedLink& link) = 0;

    // A store used alone: the link without its time, and a token stored as saved now.
    std::expected<std::optional<std::string>, std::string> load() final;
    std::expected<void, std::string> store(std::string_view token) final;
};

} // namespace presence
