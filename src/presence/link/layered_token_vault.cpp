#include "presence/link/layered_token_vault.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

namespace presence {

namespace {

using LoadResult = std::expected<std::optional<std::string>, std::string>;
using LinkResult = std::expected<std::optional<SavedLink>, std::string>;

// Sentences from the stores name what failed and never carry the token.
void report(const char* what, const std::string& error) {
    std::fprintf(stderr, "Orvalo Presence could not %s: %s\n", what, error.c_str());
}

bool holds_link(const LinkResult& loaded) {
    return loaded && *loaded;
}

LoadResult token_of(LinkResult loaded) {
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    if (!*loaded) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move((*loaded)->token));
}

std::int64_t system_now_ms() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
}

class LayeredTokenVault final : public TokenVault {
public:
    explicit LayeredTokenVault(LinkStores stores) : stores_(std::move(stores)) {}

    LoadResult load() override {
        locked_ = false;
        const bool keyring_present = stores_.keyring_present();
        // Whatever an earlier unlink could not erase goes first; nothing is read from a store
        // that held such a link, even when the erase now worked, so nothing of it comes back.
        const StaleCopies skipped = erase_stale_copies(keyring_present);
        LinkResult in_file = skipped.file ? LinkResult() : stores_.file->load_link();
        if (!keyring_present) {
            place_ = stores_.file->place();
            return token_of(std::move(in_file));
        }
        place_ = stores_.keyring->place();
        LinkResult in_keyring = skipped.keyring ? LinkResult() : stores_.keyring->load_link();
        const bool file_newer =
            holds_link(in_file) &&
            (!holds_link(in_keyring) || (*in_file)->saved_at_ms > (*in_keyring)->saved_at_ms);
        if (holds_link(in_keyring) && !file_newer) {
            // What the file holds is older (a move the keyring confirmed, a file the drop missed)
            // or cannot be read at all.
            drop_file();
            return token_of(std::move(in_keyring));
        }
        if (!holds_link(in_file)) {
            if (in_file || !in_keyring) {
                // Nothing in the file stands in for a link the locked keyring may hold.
                locked_ = !in_keyring && stores_.keyring->locked();
                return token_of(std::move(in_keyring));
            }
            return token_of(std::move(in_file));
        }
        // The file's link is the newer one (saved while no keyring was there): it moves into the
        // keyring with its time. A locked keyring leaves the file as it is: it is still the only
        // lasting copy.
        auto moved =
            in_keyring
                ? stores_.keyring->store_link(**in_file)
                : std::expected<void, std::string>(std::unexpected(std::move(in_keyring.error())));
        if (moved) {
            kept_in_keyring();
        } else {
            // The window names the keyring's reason, not a keyring that is missing.
            place_ = stores_.file->place();
            place_.reason = std::move(moved.error());
        }
        return token_of(std::move(in_file));
    }

    std::expected<void, std::string> store(std::string_view token) override {
        const SavedLink link{std::string(token),
                             stores_.now_ms ? stores_.now_ms() : system_now_ms()};
        if (!stores_.keyring_present()) {
            place_ = stores_.file->place();
            auto stored = stores_.file->store_link(link);
            if (stored) {
                supersede({.file = true});
            }
            return stored;
        }
        place_ = stores_.keyring->place();
        auto stored = stores_.keyring->store_link(link);
        if (stored) {
            kept_in_keyring();
        }
        return stored;
    }

    std::expected<void, std::string> erase() override {
        // Both, whatever is there now: an unlinked link must not come back from either. Both are
        // recorded before either erase starts, so an unlink cut short (the program ended while a
        // store still answered) is carried out at the next start.
        StaleCopies left{.keyring = true, .file = true};
        if (stores_.pending_erase) {
            if (auto recorded = stores_.pending_erase->write(left); !recorded) {
                report("keep track of an unlink", recorded.error());
            }
        }
        std::expected<void, std::string> result;
        // A keyring that is not there now may still hold a link saved in a run when it was: it
        // stays recorded.
        if (stores_.keyring_present()) {
            result = stores_.keyring->erase();
            left.keyring = !result;
        }
        if (auto erased = stores_.file->erase(); erased) {
            left.file = false;
        } else if (result) {
            result = std::move(erased);
        }
        if (!stores_.pending_erase) {
            return result;
        }
        auto recorded = stores_.pending_erase->write(left);
        if (!recorded) {
            return std::unexpected((result ? std::string() : result.error() + "; ") +
                                   recorded.error());
        }
        if (!result) {
            return std::unexpected(result.error() + "; it is erased at the next start");
        }
        return result;
    }

    LinkPlace place() const override { return place_; }
    bool locked() const override { return locked_; }

private:
    bool drop_file() {
        if (auto erased = stores_.file->erase(); !erased) {
            report("remove the device link file", erased.error());
            return false;
        }
        return true;
    }

    // The keyring holds the newest link now (it replaced any older one there); the file goes.
    void kept_in_keyring() {
        const bool dropped = drop_file();
        supersede({.keyring = true, .file = dropped});
    }

    // Erases what an earlier unlink left behind. Returns the stores the record named.
    StaleCopies erase_stale_copies(bool keyring_present) {
        if (!stores_.pending_erase) {
            return {};
        }
        const StaleCopies stale = stores_.pending_erase->read();
        if (!stale.any()) {
            return {};
        }
        StaleCopies left = stale;
        if (stale.keyring && keyring_present) {
            if (auto erased = stores_.keyring->erase(); erased) {
                left.keyring = false;
            } else {
                report("remove an unlinked device link from the keyring", erased.error());
            }
        }
        if (stale.file) {
            if (auto erased = stores_.file->erase(); erased) {
                left.file = false;
            } else {
                report("remove an unlinked device link file", erased.error());
            }
        }
        if (left.keyring != stale.keyring || left.file != stale.file) {
            record(left);
        }
        return stale;
    }

    // A link written to a store replaced whatever an earlier unlink left in it.
    void supersede(StaleCopies written) {
        if (!stores_.pending_erase) {
            return;
        }
        StaleCopies stale = stores_.pending_erase->read();
        if (!stale.any()) {
            return;
        }
        stale.keyring = stale.keyring && !written.keyring;
        stale.file = stale.file && !written.file;
        record(stale);
    }

    void record(StaleCopies stale) {
        if (auto recorded = stores_.pending_erase->write(stale); !recorded) {
            report("keep track of an unlink", recorded.error());
        }
    }

    LinkStores stores_;
    LinkPlace place_; // only the keeper's one thread calls in
    bool locked_ = false;
};

} // namespace

std::shared_ptr<TokenVault> make_layered_token_vault(LinkStores stores) {
    return std::make_shared<LayeredTokenVault>(std::move(stores));
}

} // namespace presence
