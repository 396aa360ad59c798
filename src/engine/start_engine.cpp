#include "engine/start_engine.hpp"

#include <pthread.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/sentences.hpp"
#include "orvalo/config.hpp"
#include "presence/common/fatal.hpp"
#include "presence/link/file_token_vault.hpp"
#include "presence/link/layered_token_vault.hpp"
#include "presence/link/secret_service_vault.hpp"
#include "presence/worker.hpp"

namespace orvalo {
namespace {

// Linux keeps at most 15 bytes of a thread name.
constexpr std::string_view worker_thread_name = "orvalo-discord-presence";

// The worker's first cycle waits this long at most for the saved link; the keyring answers in
// milliseconds when it works and fails as fast when it is missing.
constexpr std::chrono::seconds saved_token_wait{3};

} // namespace

presence::ControllerConfig shipped_controller_config() {
    presence::ControllerConfig config;
    config.base_url = std::string(config::service_base_url);
    config.discord_web_origin = std::string(config::discord_web_origin);
    config.discord_client_id = std::string(config::discord_client_id);
    config.extra_ca_file = std::string(config::extra_ca_file);
    return config;
}

std::shared_ptr<presence::PresenceController> start_engine(std::function<void()> on_status_change) {
    presence::ControllerConfig config = shipped_controller_config();
    config.on_status_change = std::move(on_status_change);
    config.token_vault = presence::make_layered_token_vault({
        .keyring = presence::make_secret_service_vault(std::string(config::app_id)),
        .file = presence::make_file_token_vault(presence::default_token_folder(config::app_id)),
        .keyring_present = presence::default_keyring_present,
        .pending_erase = presence::PendingErase(presence::default_token_folder(config::app_id)),
        .now_ms = {},
    });
    auto created = presence::PresenceController::try_create(std::move(config));
    if (!created) {
        presence::exit_with(sentences::http_client_failed, created.error());
    }
    std::shared_ptr<presence::PresenceController> controller = std::move(*created);
    // The first status anyone reads says the saved link is being read, not that there is none: a
    // window holding an older copy of the link would otherwise hand it over in its place.
    controller->mark_reading_saved_link();
    try {
        std::thread worker([controller]() mutable {
            const std::string name(worker_thread_name.substr(0, 15));
            pthread_setname_np(pthread_self(), name.c_str());
            controller->load_saved_device_token(saved_token_wait);
            presence::run_desktop(std::move(controller));
        });
        worker.detach();
    } catch (const std::system_error& e) {
        presence::exit_with(sentences::worker_failed, e.what());
    }
    return controller;
}

} // namespace orvalo
