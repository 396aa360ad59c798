/*
 * Runs every vault call on one background thread, so callers never wait on the store. keep, forget
 * and load only leave a request under the mutex and wake the thread. run serves a pending load
 * before a pending write, and writes coalesce because a newer keep or forget replaces one not yet
 * started. settle and place wait for writes to drain, and the destructor stops the thread once
 * pending requests are served.
 */
#include "presence/link/vault_keeper.hpp"

#include <cstdio>
#include <utility>

namespace presence {

namespace {

// The vault's sentences name the store and what failed, and never carry the token, so they can
// be shown.
void report(const char* what, const std::string& error) {
    std::fprintf(stderr, "Orvalo Presence could not %s the device link: %s\n", what, error.c_str());
}

} // namespace

// run uses vault_, the mutex and the condition, so they must be declared before thread_ to be
// constructed when the thread starts.
VaultKeeper::VaultKeeper(std::shared_ptr<TokenVault> vault)
    : vault_(std::move(vault)), thread_([this] { run(); }) {}

VaultKeeper::~VaultKeeper() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so run cannot check its predicate and then miss the wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void VaultKeeper::keep(std::string token) {
    {
        std::lock_guard lock(mutex_);
        // Replaces any write not yet started: keep("a") then keep("b") stores only "b".
        pending_write_.emplace(std::move(token));
    }
    changed_.notify_all();
}

void VaultKeeper::forget() {
    {
        std::lock_guard lock(mutex_);
        // An engaged empty token means erase, which is distinct from no request at all.
        pending_write_.emplace(std::nullopt);
    }
    changed_.notify_all();
}

void VaultKeeper::load(std::function<void(LoadResult, bool)> done) {
    {
        std::lock_guard lock(mutex_);
        pending_load_.emplace(std::move(done));
    }
    changed_.notify_all();
}

bool VaultKeeper::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // True once no write is queued or running; false if limit passes first. A load in progress is
    // not waited for.
    return changed_.wait_for(lock, limit, [this] { return !pending_write_ && !writing_; });
}

std::optional<LinkPlace> VaultKeeper::place(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !pending_write_ && !writing_; })) {
        return std::nullopt;
    }
    // The outcome of the last write or successful load; nullopt after an erase.
    return place_;
}

void VaultKeeper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || pending_load_ || pending_write_; });
        if (pending_load_) {
            auto done = std::move(*pending_load_);
            pending_load_.reset();
            // The lock is released during vault calls, so keep, forget and load can queue more
            // requests meanwhile.
            lock.unlock();
            LoadResult loaded = vault_->load();
            if (!loaded) {
                report("read", loaded.error());
            }
            // Only a load that found a token updates place_; a failed or empty load leaves the
            // previous place.
            if (loaded && *loaded) {
                std::lock_guard placed(mutex_);
                place_ = vault_->place();
            }
            // locked is asked only on failure and before done runs, so it describes this load.
            const bool locked = !loaded && vault_->locked();
            done(std::move(loaded), locked);
            lock.lock();
            continue;
        }
        if (pending_write_) {
            std::optional<std::string> wanted = std::move(*pending_write_);
            pending_write_.reset();
            // Keeps settle and place waiting while the vault call runs, since pending_write_ is
            // already empty.
            writing_ = true;
            lock.unlock();
            std::optional<LinkPlace> placed;
            if (wanted) {
                if (auto stored = vault_->store(*wanted); stored) {
                    placed = vault_->place();
                } else {
                    report("save", stored.error());
                    // The store's own sentence, so the window names the real cause.
                    placed = LinkPlace{LinkKept::ThisRunOnly, {}, stored.error()};
                }
            } else if (auto erased = vault_->erase(); !erased) {
                report("remove", erased.error());
            }
            wanted.reset();
            lock.lock();
            place_ = std::move(placed);
            writing_ = false;
            // Wakes settle and place now that the write is done.
            changed_.notify_all();
            continue;
        }
        if (stopping_) {
            return;
        }
    }
}

} // namespace presence
