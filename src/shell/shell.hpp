#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/event_emitter.hpp"
#include "support/reply.hpp"

// The window shell's face towards the rest of the program. Nothing here needs GTK, and nothing
// here knows the program around it: the app implements these hooks and consumes these sinks.
namespace orvalo::shell {

// Where one bridge call's answer goes, and native-to-page events (sent to every page; may be
// emitted from any thread). Implementations deliver on the shell's main thread themselves.
using ReplySink = ::orvalo::ReplySink;
using EventEmitter = ::orvalo::EventEmitter;

// What the pages keep in the browser engine's storage. May be called from any thread.
class PageStorage {
public:
    virtual ~PageStorage() = default;
    // Removes what every page keeps in local storage, in memory and on disk; returns at once.
    virtual void clear_local_storage() = 0;
};

// What decides whether the page's web processes can run in WebKit's sandbox. WebKit itself runs
// bubblewrap and the D-Bus proxy from these fixed paths; only the window tests point the probe
// elsewhere.
struct WebSandboxTools {
    std::string flatpak_info = "/.flatpak-info"; // present: WebKit confines through the portal
    std::string bwrap = "/usr/bin/bwrap";
    std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

struct ShellConfig {
    std::string app_id;          // reverse-DNS; also names the website-data directories
    std::string title;           // the window title
    std::string resource_prefix; // GResource folder served as orvalo://localhost/
    std::optional<std::string> dev_server_url; // set: load the page from there instead
    std::string extra_ca_file; // PEM certificates accepted for the loopback hosts; empty: none
    WebSandboxTools sandbox_tools;
};

// Receives the URLs the desktop opens with the application (a JSON array of URL strings).
using UrlHandler = std::function<void(std::string_view payload)>;

struct ShellHooks {
    // Called once on the main thread when this process turns out to be the running instance,
    // before any other hook and before the window; a launch that only hands its URLs to an
    // instance already running never calls it. May be empty.
    std::function<void()> startup;
    // Called once on the main thread when the shell's components exist, before any call, with
    // the emitter of page events and the pages' storage; returns the handler for URLs delivered
    // from then on.
    std::function<UrlHandler(std::shared_ptr<EventEmitter> events,
                             std::shared_ptr<PageStorage> storage)>
        setup;
    // Answers one bridge call (its JSON text), on the main thread, through the sink.
    std::function<void(std::string_view message_json, std::shared_ptr<ReplySink> reply)> call;
};

// The environment variables the shell set for its own web processes (WebKit's tuning) because the
// user had not set them; programs it starts for the user should not inherit them. Complete once
// run_shell has begun; read it on the main thread.
std::vector<std::string> variables_set_for_web_processes();

// Runs the application until its last window closes and returns the exit status. A second
// launch forwards its URLs to the running instance and returns at once. The error is the
// shell's own description when it cannot start.
std::expected<int, std::string> run_shell(const ShellConfig& config, ShellHooks hooks, int argc,
                                          char** argv);

} // namespace orvalo::shell
