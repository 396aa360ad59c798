/*
 * Helpers that build what the presence tests start from, using a running test service: tokens of
 * any length, HTTP settings copied from that service's test configuration, and a client or
 * controller built on them. The client helper throws the creation error instead of returning it.
 */
#pragma once

#include <memory>
#include <string>

#include "presence/controller.hpp"
#include "presence/http_client.hpp"
#include "support/test_service.hpp"

namespace presence::fixtures {

// Valid device tokens of different lengths and contents (never printed by the tests).
inline std::string token_of_length(std::size_t length, char fill = 'a') {
    std::string token(length, fill);
    // Tokens of length 2 or less are only the fill character; longer ones start with T-_, so
    // length 5 with fill 'a' gives T-_aa.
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

} // namespace presence::fixtures
