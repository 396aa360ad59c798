#include "shell/web_sandbox.hpp"

#include <array>
#include <memory>
#include <utility>

#include <gio/gio.h>

#include "support/glib_handle.hpp"

namespace orvalo::shell {
namespace {

// Long enough for a cold start on a busy machine; a hang here would hold the window back.
constexpr guint probe_time_limit_ms = 2000;
constexpr std::size_t reason_limit = 200;

struct ProbeRun {
    GSubprocess* process = nullptr;
    GCancellable* cancellable = nullptr;
    bool finished = false;
    bool timed_out = false;
    GErrorPtr error;
    GCharPtr errors_text;
};

// A main context of its own for the calling thread while it lives, so that only the probe's own
// sources run meanwhile.
class PrivateMainContext {
public:
    PrivateMainContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~PrivateMainContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    PrivateMainContext(const PrivateMainContext&) = delete;
    PrivateMainContext& operator=(const PrivateMainContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

struct SourceDestroy {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};

// The first line of what bubblewrap printed, bounded: the reason the user reads.
std::string first_line(const char* text) {
    std::string line(text != nullptr ? text : "");
    line = line.substr(0, line.find('\n'));
    if (line.size() > reason_limit) {
        line.resize(reason_limit);
    }
    return line;
}

void on_communicated(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<ProbeRun*>(data);
    char* errors = nullptr;
    GErrorPtr error;
    g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &errors,
                                         GErrorOut(error));
    run.errors_text.reset(errors);
    run.error = std::move(error);
    run.finished = true;
}

gboolean on_time_limit(gpointer data) {
    auto& run = *static_cast<ProbeRun*>(data);
    run.timed_out = true;
    g_subprocess_force_exit(run.process);
    // Also stop waiting for its output, which a stray child could still hold open.
    g_cancellable_cancel(run.cancellable);
    return G_SOURCE_REMOVE;
}

// Runs bubblewrap the way WebKit needs it (new pid, ipc, uts and network namespaces, / read-only)
// around /bin/true. Without a shell: the arguments go to the program as they are.
std::expected<void, std::string> try_bubblewrap(const std::string& bwrap) {
    const std::array<const char*, 15> argv{bwrap.c_str(),
                                           "--unshare-pid",
                                           "--unshare-ipc",
                                           "--unshare-uts",
                                           "--unshare-net",
                                           "--die-with-parent",
                                           "--ro-bind",
                                           "/",
                                           "/",
                                           "--dev",
                                           "/dev",
                                           "--proc",
                                           "/proc",
                                           "/bin/true",
                                           nullptr};
    const PrivateMainContext context;
    GErrorPtr spawn_error;
    GObjectPtr<GSubprocess> process(g_subprocess_newv(
        argv.data(),
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        GErrorOut(spawn_error)));
    if (!process) {
        return std::unexpected(bwrap + " could not be run: " + spawn_error->message);
    }
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    ProbeRun run;
    run.process = process.get();
    run.cancellable = cancellable.get();
    g_subprocess_communicate_utf8_async(process.get(), nullptr, cancellable.get(), on_communicated,
                                        &run);
    const std::unique_ptr<GSource, SourceDestroy> timer(g_timeout_source_new(probe_time_limit_ms));
    g_source_set_callback(timer.get(), on_time_limit, &run, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!run.finished) {
        g_main_context_iteration(context.get(), TRUE);
    }

    if (run.timed_out) {
        return std::unexpected(bwrap + " did not finish within " +
                               std::to_string(probe_time_limit_ms / 1000) + " s");
    }
    if (run.error) {
        return std::unexpected(bwrap + " could not be run: " + run.error->message);
    }
    if (!g_subprocess_get_successful(process.get())) {
        const std::string said = first_line(run.errors_text.get());
        return std::unexpected(bwrap + " cannot set up a sandbox here" +
                               (said.empty() ? std::string() : " (" + said + ")"));
    }
    return {};
}

struct LaunchWatch {
    std::function<void()> on_launch_failure;
};

// The watch has done its job either way; it goes with the view.
void settle(WebKitWebView* view, LaunchWatch& watch) {
    g_signal_handlers_disconnect_by_data(view, &watch);
}

} // namespace

std::expected<void, std::string> probe_web_sandbox(const WebSandboxTools& tools) {
    if (g_file_test(tools.flatpak_info.c_str(), G_FILE_TEST_EXISTS)) {
        return {};
    }
    for (const std::string* tool : {&tools.bwrap, &tools.dbus_proxy}) {
        if (!g_file_test(tool->c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
            return std::unexpected(*tool + " is not installed");
        }
    }
    return try_bubblewrap(tools.bwrap);
}

void confine_web_processes(WebKitWebContext* context) {
    // Nothing to add with webkit_web_context_add_path_to_sandbox: the page comes from the
    // program's resources or over the network, and its website data is the network process's.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
}

void watch_launch(WebKitWebView* view, std::function<void()> on_launch_failure) {
    auto* watch = new LaunchWatch{std::move(on_launch_failure)};
    g_object_set_data_full(G_OBJECT(view), "orvalo-launch-watch", watch,
                           [](gpointer data) { delete static_cast<LaunchWatch*>(data); });
    // A load starts only in a web process that runs: from then on the sandbox has worked.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED) {
                             settle(view, *static_cast<LaunchWatch*>(data));
                         }
                     }),
                     watch);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
            auto& watch = *static_cast<LaunchWatch*>(data);
            settle(view, watch);
            // The handler may replace the view, which must not happen inside its own signal.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer callback) -> gboolean {
                    (*static_cast<std::function<void()>*>(callback))();
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(watch.on_launch_failure)),
                [](gpointer callback) { delete static_cast<std::function<void()>*>(callback); });
        }),
        watch);
}

} // namespace orvalo::shell
