#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "presence/link/token_vault.hpp"

namespace presence {

// Runs every call to a TokenVault on one background thread, in the order asked, so that no caller
// ever waits for the vault. Only the last requested write matters: a store followed by an erase
// that were not yet carried out collapse into the erase, and the vault ends empty.
class VaultKeeper {
public:
    using LoadResult = std::expected<std::optional<std::string>, std::string>;

    explicit VaultKeeper(std::shared_ptr<TokenVault> vault);
    // Carries out a write still waiting, then stops the thread.
    ~VaultKeeper();

    VaultKeeper(const VaultKeeper&) = delete;
    VaultKeeper& operator=(const VaultKeeper&) = delete;

    // The vault should end up holding `token`.
    void keep(std::string token);
    // The vault should end up empty.
    void forget();
    // Reads the vault on the keeper's thread and hands the answer to `done` there, before any
    // write asked for later, with whether a failure came from a locked keyring.
    void load(std::function<void(LoadResult, bool locked)> done);
    // Waits at most `limit` until every write asked for so far has been carried out.
    bool settle(std::chrono::milliseconds limit);
    // Once settled within `limit`: where the link lasts after the last load that found one or
    // the last write; nullopt when it did not settle, or the last write was an erase.
    std::optional<LinkPlace> place(std::chrono::milliseconds limit);

private:
    void run();

    std::shared_ptr<TokenVault> vault_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::function<void(LoadResult, bool)>> pending_load_;
    std::optional<std::optional<std::string>>
        pending_write_; // a token to store, or nullopt to erase
    bool writing_ = false;
    std::optional<LinkPlace> place_;
    bool stopping_ = false;
    std::thread thread_; // last: it starts once everything above exists
};

} // namespace presence
