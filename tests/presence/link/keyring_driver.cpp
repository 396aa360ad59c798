// Drives one step of the device link's life against the real Secret Service of the session it
// runs in, or the private file when there is none; keyring_test.sh runs the steps as separate
// processes, as separate runs of the program would be. The token comes from ORVALO_TEST_TOKEN and
// is never printed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "presence/controller.hpp"
#include "presence/link/file_token_vault.hpp"
#include "presence/link/layered_token_vault.hpp"
#include "presence/link/secret_service_vault.hpp"
#include "presence/worker.hpp"
#include "support/test_service.hpp"

namespace {

using namespace std::chrono_literals;
using presence::PresenceController;

int fail(const char* why) {
    std::fprintf(stderr, "keyring step failed: %s\n", why);
    return 1;
}

void expire_link(const std::shared_ptr<PresenceController>& controller) {
    presence::PresenceWorker worker(
        controller,
        presence::WorkerHooks{
            .wall_ms = [] { return std::uint64_t{1'700'000'000'000}; },
            .monotonic = [] { return std::chrono::steady_clock::time_point{}; },
            .wait = [](std::uint64_t, std::uint64_t) {},
            .connect_discord =
                []() -> std::expected<presence::ipc::DiscordIpc, presence::ipc::IpcError> {
                return std::unexpected(
                    presence::ipc::IpcError{presence::ipc::IpcErrorKind::NotFound, "none"});
            },
        });
    worker.cycle();
}

// "recorded": the record of an erase still to do is there, private, and names no link; "none":
// it is gone.
int check_pending_erase(std::string_view wanted, const std::filesystem::path& folder,
                        const std::string& token) {
    const std::filesystem::path record = folder / "unlink-pending";
    if (wanted == "none") {
        return std::filesystem::exists(record) ? fail("an erase is still recorded") : 0;
    }
    if (wanted != "recorded") {
        return fail("unknown step");
    }
    if (!std::filesystem::exists(record)) {
        return fail("the refused erase was not recorded");
    }
    using std::filesystem::perms;
    const auto mode = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & perms::all;
    };
    if (mode(folder) != perms::owner_all ||
        mode(record) != (perms::owner_read | perms::owner_write)) {
        return fail("the record is not private");
    }
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(token) == std::string::npos ? 0 : fail("the record holds the link");
}

int run(std::string_view step, const std::string& schema, const std::string& token) {
    presence::testing::TestService service;
    service.route("/api/presence/now-playing", [](const presence::testing::ReceivedRequest&) {
        return presence::testing::json_reply(401, R"({"ok":false,"error":"unauthorized"})");
    });
    service.route("/api/presence/device", [](const presence::testing::ReceivedRequest&) {
        return presence::testing::json_reply(204, "");
    });
    presence::ControllerConfig config = presence::testing::test_config(service);
    // As the program builds it: the keyring when a Secret Service answers, the private file in
    // the default state folder (under the case's fresh home) when none does.
    config.token_vault = presence::make_layered_token_vault({
        .keyring = presence::make_secret_service_vault(schema),
        .file = presence::make_file_token_vault(presence::default_token_folder(schema)),
        .keyring_present = presence::default_keyring_present,
        .pending_erase = presence::PendingErase(presence::default_token_folder(schema)),
        .now_ms = {},
    });
    auto controller = PresenceController::create(std::move(config));
    const auto holds_token = [&] {
        const auto held = controller->current_device_token();
        return held && *held == token;
    };

    if (step == "save") {
        if (!controller->restore_device_token(token)) {
            return fail("the token was refused");
        }
        if (!controller->settle_saved_device_token(20s)) {
            return fail("the keyring did not answer");
        }
        return 0;
    }
    if (step.starts_with("pending-erase:")) {
        // Looked at before any load, which would act on it.
        return check_pending_erase(step.substr(14), presence::default_token_folder(schema), token);
    }
    controller->load_saved_device_token(20s);
    if (step == "expect-saved") {
        return holds_token() ? 0 : fail("the saved link did not come back");
    }
    if (step == "expect-none") {
        return controller->has_device_token() ? fail("a link came back") : 0;
    }
    if (step == "expect-locked") {
        // The link is there but locked away: the engine keeps waiting for the unlock.
        if (controller->has_device_token()) {
            return fail("a link came back");
        }
        if (!controller->reading_saved_link() ||
            controller->status().message !=
                "The saved link is in your locked keyring. Unlock it to go on.") {
            return fail("the locked keyring was not named");
        }
        return 0;
    }
    if (step == "unlink" || step == "expire") {
        if (!holds_token()) {
            return fail("the saved link did not come back");
        }
        if (step == "unlink") {
            controller->unlink();
        } else {
            expire_link(controller);
        }
        if (controller->has_device_token()) {
            return fail("the link was kept");
        }
        return controller->settle_saved_device_token(20s) ? 0 : fail("the keyring did not answer");
    }
    if (step == "unlink-refused") {
        // The keyring refuses every write: a link held for the session is unlinked, and the copy
        // the keyring may still hold cannot be erased now.
        if (controller->has_device_token()) {
            return fail("a link came back");
        }
        if (!controller->restore_device_token(token)) {
            return fail("the token was refused");
        }
        controller->unlink();
        if (controller->has_device_token()) {
            return fail("the link was kept");
        }
        return controller->settle_saved_device_token(20s) ? 0 : fail("the keyring did not answer");
    }
    if (step == "session-only") {
        // No usable keyring: nothing comes back, yet a new link works for this run.
        if (controller->has_device_token()) {
            return fail("a link came back");
        }
        auto restored = controller->restore_device_token(token);
        if (!restored || !restored->paired || !holds_token()) {
            return fail("the link did not hold for the session");
        }
        if (!controller->settle_saved_device_token(20s)) {
            return fail("the keyring failure was not quick");
        }
        return holds_token() ? 0 : fail("the link was lost");
    }
    if (step.starts_with("where:")) {
        // Where the page is told the link lasts: a saved one, or a new one for a session whose
        // keyring refuses it ("session-<cause>": and the cause it is told).
        std::string_view wanted = step.substr(6);
        std::string reason;
        const std::string folder = presence::default_token_folder(schema).string();
        if (wanted == "session-locked") {
            reason = "the keyring is locked";
        } else if (wanted == "session-full") {
            reason = "the link could not be saved in " + folder + ": no space left on the device";
        } else if (wanted == "session-read-only") {
            reason = "the link could not be saved in " + folder + ": the folder is read-only";
        }
        if (!reason.empty()) {
            wanted = "session";
        }
        if (!holds_token() && !controller->restore_device_token(token)) {
            return fail("the token was refused");
        }
        const auto place = controller->device_link_place(20s);
        if (!place) {
            return fail("no answer where the link lasts");
        }
        const std::string told = presence::to_json(place)["kept"];
        if (told != wanted) {
            return fail("the link lasts somewhere else");
        }
        if (wanted == "file" && place->folder != folder) {
            return fail("the page would name another folder");
        }
        if (place->reason != reason) {
            std::fprintf(stderr, "told: %s\n", place->reason.c_str());
            return fail("the page would give another reason");
        }
        return 0;
    }
    return fail("unknown step");
}

} // namespace

int main(int argc, char** argv) {
    const char* token = std::getenv("ORVALO_TEST_TOKEN");
    if (argc != 3 || token == nullptr) {
        return fail("usage: keyring_driver SCHEMA STEP, with ORVALO_TEST_TOKEN set");
    }
    return run(argv[2], argv[1], token);
}
