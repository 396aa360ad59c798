#include "presence/layered_token_vault.hpp"

#include <cstdio>
#include <utility>

namespace presence {

namespace {

// Sentences from the stores name what failed and never carry the token.
void report_leftover(const std::string& error) {
    std::fprintf(stderr, "Orvalo Presence could not remove the device link file: %s\n",
                 error.c_str());
}

class LayeredTokenVault final : public TokenVault {
public:
    explicit LayeredTokenVault(LinkStores stores) : stores_(std::move(stores)) {}

    std::expected<std::optional<std::string>, std::string> load() override {
        if (!stores_.keyring_present()) {
            place_ = stores_.file->place();
            return stores_.file->load();
        }
        place_ = stores_.keyring->place();
        auto in_keyring = stores_.keyring->load();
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
            drop_file();
        } else {
            place_ = stores_.file->place();
        }
        return in_file;
    }

    std::expected<void, std::string> store(std::string_view token) override {
        if (!stores_.keyring_present()) {
            place_ = stores_.file->place();
            return stores_.file->store(token);
        }
        place_ = stores_.keyring->place();
        auto stored = stores_.keyring->store(token);
        if (stored) {
            drop_file();
        }
        return stored;
    }

    std::expected<void, std::string> erase() override {
        // Both, whatever is there now: an unlinked link must not come back from either.
        std::expected<void, std::string> result;
        if (stores_.keyring_present()) {
            result = stores_.keyring->erase();
        }
        if (auto erased = stores_.file->erase(); !erased && result) {
            result = std::move(erased);
        }
        return result;
    }

    LinkPlace place() const override { return place_; }

private:
    void drop_file() {
        if (auto erased = stores_.file->erase(); !erased) {
            report_leftover(erased.error());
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
