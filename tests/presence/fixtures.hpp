#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "presence/controller.hpp"
#include "presence/orvalo/http_client.hpp"
#include "support/test_service.hpp"

namespace presence::fixtures {

// Valid device tokens of different lengths and contents (never printed by the tests).
inline std::string token_of_length(std::size_t length, char fill = 'a') {
    std::string token(length, fill);
    if (length > 2) {
        token[0] = 'T';
        token[1] = '-';
        token[2] = '_';
    }
    return token;
}
inline const std::string device_token = token_of_length(64);

inline HttpSettings http_settings(const testing::TestService& service) {
    const ControllerConfig config = testing::test_config(service);
    HttpSettings settings;
    settings.connect_timeout = config.connect_timeout;
    settings.head_timeout = config.head_timeout;
    settings.body_timeout = config.body_timeout;
    settings.extra_ca_file = config.extra_ca_file;
    return settings;
}

inline std::unique_ptr<HttpClient> http_client(const testing::TestService& service) {
    auto client = HttpClient::create(http_settings(service));
    if (!client) {
        throw std::runtime_error(client.error());
    }
    return std::move(*client);
}

inline std::shared_ptr<PresenceController> controller(const testing::TestService& service) {
    return PresenceController::create(testing::test_config(service));
}

// A fresh folder under the system's temporary folder, removed with all it holds.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder could be made");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The permission bits of `path` itself (a symbolic link is not followed).
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

// The whole of a file; empty when it cannot be read.
inline std::string contents_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace presence::fixtures
