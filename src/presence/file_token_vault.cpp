/*
 * Keeps the device token in one file inside a given folder, behind the TokenVault interface. load
 * turns an empty answer from read_private_file into no token, and turns a read failure or a token
 * that fails is_valid_device_token into an error. store makes the folder private before writing
 * the file, and erase removes it. default_token_folder picks the folder from XDG_STATE_HOME or the
 * home directory.
 */
#include "presence/file_token_vault.hpp"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "presence/device_token.hpp"
#include "presence/private_file.hpp"

namespace presence {

namespace {

constexpr const char* file_name = "device-link";

class FileTokenVault final : public TokenVault {
public:
    explicit FileTokenVault(std::filesystem::path folder)
        : folder_(std::move(folder)), file_(folder_ / file_name) {}

    std::expected<std::optional<std::string>, std::string> load() override {
        auto contents = read_private_file(file_);
        if (!contents) {
            return std::unexpected("the device link file could not be read: " + contents.error());
        }
        if (!*contents) {
            return std::optional<std::string>();
        }
        std::string token = std::move(**contents);
        if (!is_valid_device_token(token)) {
            // The damaged file stays, so whoever looks can still see what went wrong.
            return std::unexpected(std::string("the device link file is damaged"));
        }
        return std::optional<std::string>(std::move(token));
    }

    std::expected<void, std::string> store(std::string_view token) override {
        // The folder is made private first, so a failure there stops before any token is written.
        if (auto made = make_private_folder(folder_); !made) {
            return std::unexpected("the device link folder could not be made private: " +
                                   made.error());
        }
        if (auto written = write_private_file(file_, token); !written) {
            return std::unexpected("the device link file could not be written: " + written.error());
        }
        return {};
    }

    std::expected<void, std::string> erase() override {
        std::error_code failed;
        // std::filesystem::remove does not treat a missing file as an error, so erasing with
        // nothing stored succeeds.
        std::filesystem::remove(file_, failed);
        if (failed) {
            return std::unexpected("the device link file could not be removed: " +
                                   failed.message());
        }
        return {};
    }

    LinkPlace place() const override { return {LinkKept::PrivateFile, folder_.string()}; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

} // namespace

std::shared_ptr<TokenVault> make_file_token_vault(std::filesystem::path folder) {
    return std::make_shared<FileTokenVault>(std::move(folder));
}

std::filesystem::path default_token_folder(std::string_view app_id) {
    const char* state_home = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base;
    // An unset, empty or relative XDG_STATE_HOME is ignored. With XDG_STATE_HOME=/srv/state and
    // app_id "demo" the folder is /srv/state/demo; otherwise it is <home>/.local/state/demo.
    if (state_home != nullptr && state_home[0] == '/') {
        base = state_home;
    } else {
        base = std::filesystem::path(g_get_home_dir()) / ".local" / "state";
    }
    return base / std::string(app_id);
}

} // namespace presence
