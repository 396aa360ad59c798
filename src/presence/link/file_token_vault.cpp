/*
 * Keeps the device link in one file inside a given folder, and works out that folder's default
 * place. Loading reads at most a fixed number of bytes and decodes the saved link. Storing encodes
 * the link and writes it whole, and erasing removes the file. The private_files helpers do all
 * three, and any failure becomes a sentence naming the folder.
 */
#include "presence/link/file_token_vault.hpp"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "presence/link/saved_link.hpp"
#include "support/private_files.hpp"

namespace presence {

namespace {

namespace files = orvalo::private_files;

constexpr const char* link_file_name = "device-link";
// A link with its time is about 200 bytes; anything far larger is not one.
constexpr std::size_t link_file_limit = 4096;

class FileTokenVault final : public LinkStore {
public:
    explicit FileTokenVault(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::expected<std::optional<SavedLink>, std::string> load_link() override {
        auto contents = files::read_private_file(folder_, link_file_name, link_file_limit);
        if (!contents) {
            return std::unexpected("the device link file in " + folder_.string() +
                                   " could not be read: " + files::describe(contents.error()));
        }
        // The helper gave no contents: an empty result, meaning no link rather than an error.
        if (!*contents) {
            return std::optional<SavedLink>();
        }
        // Contents that do not decode are reported without the text, which may hold a token.
        auto link = decode_saved_link(**contents);
        if (!link) {
            // The damaged file stays, so whoever looks can still see what went wrong.
            return std::unexpected("the device link file in " + folder_.string() + " is damaged");
        }
        return link;
    }

    std::expected<void, std::string> store_link(const SavedLink& link) override {
        if (auto written =
                files::write_private_file(folder_, link_file_name, encode_saved_link(link));
            !written) {
            return std::unexpected("the link could not be saved in " + folder_.string() + ": " +
                                   files::describe(written.error()));
        }
        return {};
    }

    std::expected<void, std::string> erase() override {
        if (auto removed = files::remove_private_file(folder_, link_file_name); !removed) {
            return std::unexpected("the device link file in " + folder_.string() +
                                   " could not be removed: " + files::describe(removed.error()));
        }
        return {};
    }

    // The place names the folder and leaves its reason empty.
    LinkPlace place() const override { return {LinkKept::PrivateFile, folder_.string(), {}}; }

private:
    std::filesystem::path folder_;
};

} // namespace

std::shared_ptr<LinkStore> make_file_token_vault(std::filesystem::path folder) {
    return std::make_shared<FileTokenVault>(std::move(folder));
}

std::filesystem::path default_token_folder(std::string_view app_id) {
    const char* state_home = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base;
    // Only an absolute value counts. An unset, empty or relative XDG_STATE_HOME such as "state"
    // falls back to the home directory.
    if (state_home != nullptr && state_home[0] == '/') {
        base = state_home;
    } else {
        // For example, /home/u/.local/state/<app_id>.
        base = std::filesystem::path(g_get_home_dir()) / ".local" / "state";
    }
    return base / std::string(app_id);
}

} // namespace presence
