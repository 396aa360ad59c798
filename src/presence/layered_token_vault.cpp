#include "presence/layered_token_vault.hpp"

#include <cstdio>
#include <utility>

namespace presence {

namespace {

using LoadResult = std::expected<std::optional<std::string>, std::string>;

// Sentences from the stores name what failed and never carry the token.
void report(const char* what, const std::string& error) {
    std::fprintf(stderr, "Orvalo Presence could not %s: %s\n", what, error.c_str());
}

class LayeredTokenVault final : public TokenVault {
public:
    explicit LayeredTokenVault(LinkStores stores) : stores_(std::move(stores)) {}

    LoadResult load() override {
        const bool keyring_present = stores_.keyring_present();
        // Whatever an earlier unlink could not erase goes first; a keyring that held such a link
        // is not read this time even when the erase now worked, so nothing of it comes back.
        const bool skip_keyring = erase_stale_copies(keyring_present);
        if (!keyring_present) {
            place_ = stores_.file->place();
            return stores_.file->load();
        }
        place_ = stores_.keyring->place();
        LoadResult in_keyring =
            skip_keyring ? LoadResult(std::optional<std::string>()) : stores_.keyring->load();
        if (in_keyring && *in_keyring) {
            drop_file();
            return in_keyring;
        }
        auto in_file = stores_.file->load();
        if (!in_file || !*in_file) {
            return in_keyring;
        }
        // A keyring appeared since the link was written to the file: move it there. A locked one
        // leaves the file as it is: it is still the only lasting copy.
        if (in_keyring && stores_.keyring->store(**in_file)) {
            kept_in_keyring();
        } else {
            place_ = stores_.file->place();
        }
        return in_file;
    }

    std::expected<void, std::string> store(std::string_view token) override {
        if (!stores_.keyring_present()) {
            place_ = stores_.file->place();
            auto stored = stores_.file->store(token);
            if (stored) {
                supersede({.file = true});
            }
            return stored;
        }
        place_ = stores_.keyring->place();
        auto stored = stores_.keyring->store(token);
        if (stored) {
            kept_in_keyring();
        }
        return stored;
    }

    std::expected<void, std::string> erase() override {
        // Both, whatever is there now: an unlinked link must not come back from either.
        std::expected<void, std::string> result;
        StaleCopies refused;
        if (stores_.keyring_present()) {
            result = stores_.keyring->erase();
            refused.keyring = !result;
        }
        if (auto erased = stores_.file->erase(); !erased) {
            refused.file = true;
            if (result) {
                result = std::move(erased);
            }
        }
        if (!stores_.pending_erase) {
            return result;
        }
        auto recorded = stores_.pending_erase->write(refused);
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

    // Erases what an earlier unlink left behind. Returns whether the keyring held such a link.
    bool erase_stale_copies(bool keyring_present) {
        if (!stores_.pending_erase) {
            return false;
        }
        StaleCopies stale = stores_.pending_erase->read();
        if (!stale.any()) {
            return false;
        }
        const bool keyring_was_stale = stale.keyring;
        if (stale.keyring && keyring_present) {
            if (auto erased = stores_.keyring->erase(); erased) {
                stale.keyring = false;
            } else {
                report("remove an unlinked device link from the keyring", erased.error());
            }
        }
        if (stale.file) {
            if (auto erased = stores_.file->erase(); erased) {
                stale.file = false;
            } else {
                report("remove an unlinked device link file", erased.error());
            }
        }
        record(stale);
        return keyring_was_stale;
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
};

} // namespace

std::shared_ptr<TokenVault> make_layered_token_vault(LinkStores stores) {
    return std::make_shared<LayeredTokenVault>(std::move(stores));
}

} // namespace presence
