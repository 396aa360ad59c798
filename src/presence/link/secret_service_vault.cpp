#include "presence/link/secret_service_vault.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>
#include <utility>

#include "presence/link/saved_link.hpp"
#include "support/glib_handle.hpp"

namespace presence {

namespace {

using orvalo::CHandle;
using orvalo::GErrorPtr;
using orvalo::GHashTablePtr;
using orvalo::GObjectPtr;
using SecretValuePtr = CHandle<SecretValue, secret_value_unref>;

void free_items(GList* items) {
    g_list_free_full(items, g_object_unref);
}
// A GList of SecretItem references, released together.
using ItemList = CHandle<GList, free_items>;

constexpr const char* kind_attribute = "kind";
constexpr const char* kind_value = "device-token";
constexpr const char* item_label = "Orvalo Presence device link";
constexpr const char* locked_link = "the saved device link is locked";
constexpr std::string_view keyring_locked = "the keyring is locked";

class SecretServiceVault final : public LinkStore {
public:
    explicit SecretServiceVault(std::string schema_name) : schema_name_(std::move(schema_name)) {
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {kind_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    bool locked() const override { return locked_; }

    std::expected<std::optional<SavedLink>, std::string> load_link() override {
        locked_ = false;
        auto items = find_items(SECRET_SEARCH_LOAD_SECRETS, first_call());
        if (!items) {
            locked_ = items.error() == keyring_locked;
            return std::unexpected(items.error());
        }
        for (GList* at = items->get(); at != nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item)) {
                locked_ = true;
                return std::unexpected(std::string(locked_link));
            }
            SecretValuePtr value(secret_item_get_secret(item));
            if (!value) {
                continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            if (bytes == nullptr) {
                continue;
            }
            auto link = decode_saved_link(std::string_view(bytes, length));
            if (!link) {
                return std::unexpected(std::string("the device link in the keyring is damaged"));
            }
            return link;
        }
        return std::optional<SavedLink>();
    }

    std::expected<void, std::string> store_link(const SavedLink& link) override {
        auto collection = open_default_collection();
        if (!collection) {
            return std::unexpected(collection.error());
        }
        GHashTablePtr attributes = attributes_table();
        const std::string encoded = encode_saved_link(link);
        SecretValuePtr value(secret_value_new(encoded.data(), static_cast<gssize>(encoded.size()),
                                              "application/json"));
        GError* raw_error = nullptr;
        GObjectPtr<SecretItem> item(
            secret_item_create_sync(collection->get(), &schema_, attributes.get(), item_label,
                                    value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw_error));
        GErrorPtr error(raw_error);
        if (!item) {
            return std::unexpected("the keyring did not keep the link: " +
                                   orvalo::error_text(error, "no reason given"));
        }
        return {};
    }

    std::expected<void, std::string> erase() override {
        // At start an erase left over from an unlink comes before the load, in its place.
        auto items = find_items(SECRET_SEARCH_ALL, first_call());
        if (!items) {
            return std::unexpected(items.error());
        }
        for (GList* at = items->get(); at != nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            // Deleting a locked item would make the keyring ask to unlock it.
            if (secret_item_get_locked(item)) {
                return std::unexpected(std::string(locked_link));
            }
            GError* raw_error = nullptr;
            const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw_error);
            GErrorPtr error(raw_error);
            if (!deleted) {
                return std::unexpected(
                    orvalo::error_text(error, "the keyring did not remove the link"));
            }
        }
        return {};
    }

private:
    // The link is read once at start; that is the one moment the desktop may ask the user to
    // unlock the keyring, as other programs do when they start. Later calls never ask.
    bool first_call() { return !std::exchange(unlock_offered_, true); }

    GHashTablePtr attributes_table() const {
        GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>(kind_attribute),
                            const_cast<char*>(kind_value));
        return table;
    }

    // The unlocked default collection. Creating one would show a prompt, so a missing collection
    // is an error; a locked one is offered to the desktop's own unlock prompt when `may_ask`,
    // and is an error otherwise or when the user declines.
    static std::expected<GObjectPtr<SecretCollection>, std::string>
    open_default_collection(bool may_ask = false) {
        GError* raw_error = nullptr;
        GObjectPtr<SecretService> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
        GErrorPtr error(raw_error);
        if (!service) {
            return std::unexpected(orvalo::error_text(error, "no Secret Service is available"));
        }
        raw_error = nullptr;
        GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
        error.reset(raw_error);
        if (!collection) {
            return std::unexpected(
                orvalo::error_text(error, "the keyring has no default collection"));
        }
        if (!secret_collection_get_locked(collection.get())) {
            return collection;
        }
        if (may_ask && unlock(service.get(), collection.get())) {
            return collection;
        }
        return std::unexpected(std::string(keyring_locked));
    }

    // Whether the desktop's prompt unlocked `collection`. The answer is taken from the unlock
    // call itself: the collection's cached "locked" property may not have been refreshed yet.
    static bool unlock(SecretService* service, SecretCollection* collection) {
        GList objects{collection, nullptr, nullptr};
        GList* raw_unlocked = nullptr;
        GError* raw_error = nullptr;
        const gint count =
            secret_service_unlock_sync(service, &objects, nullptr, &raw_unlocked, &raw_error);
        GErrorPtr error(raw_error);
        ItemList unlocked(raw_unlocked);
        return count > 0;
    }

    // The link's items in the unlocked default collection (see open_default_collection for
    // `may_ask`).
    std::expected<ItemList, std::string> find_items(SecretSearchFlags flags, bool may_ask) const {
        auto collection = open_default_collection(may_ask);
        if (!collection) {
            return std::unexpected(collection.error());
        }
        GHashTablePtr attributes = attributes_table();
        GError* raw_error = nullptr;
        // Without SECRET_SEARCH_UNLOCK: a search never asks the user to unlock anything.
        GList* found = secret_collection_search_sync(collection->get(), &schema_, attributes.get(),
                                                     flags, nullptr, &raw_error);
        GErrorPtr error(raw_error);
        ItemList items(found);
        if (error) {
            return std::unexpected(orvalo::error_text(error, "the keyring could not be searched"));
        }
        return items;
    }

    std::string schema_name_;
    SecretSchema schema_{};
    bool unlock_offered_ = false; // only the keeper's one thread calls in
    bool locked_ = false;
};

} // namespace

bool default_keyring_present() {
    GError* raw_error = nullptr;
    // Opening a session makes a call, so a bus with no provider behind the name fails here.
    GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!service) {
        return false;
    }
    // A Secret Service whose user never made a login keyring has no default collection: it
    // answers, but holding the link there would first mean asking to create one.
    raw_error = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
    error.reset(raw_error);
    return collection != nullptr;
}

std::shared_ptr<LinkStore> make_secret_service_vault(std::string schema_name) {
    return std::make_shared<SecretServiceVault>(std::move(schema_name));
}

} // namespace presence
