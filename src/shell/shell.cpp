#include "shell/shell.hpp"

#include <cstdio>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/embedded_files.hpp"
#include "shell/page_recovery.hpp"
#include "shell/web_sandbox.hpp"
#include "shell/web_view.hpp"
#include "support/glib_handle.hpp"

namespace orvalo::shell {
namespace {

constexpr int window_width = 700;
constexpr int window_height = 470;

// Everything the running application keeps; lives on run_shell's stack, used on the main thread.
struct Shell {
    ShellConfig config;
    ShellHooks hooks;
    std::string origin;
    std::string start_url;
    GtkApplication* app = nullptr;
    GObjectPtr<WebKitWebContext> context;
    bool sandboxed = false;
    GObjectPtr<WebKitUserContentManager> content;
    std::shared_ptr<PageRegistry> pages = std::make_shared<PageRegistry>();
    UrlHandler url_handler;
    GtkWidget* window = nullptr;
    bool filter_ready = false;
    std::vector<WebKitWebView*> waiting_for_filter;
    std::optional<std::string> start_error;
};

void stop_with_error(Shell& shell, std::string error) {
    if (!shell.start_error) {
        shell.start_error = std::move(error);
    }
    g_application_quit(G_APPLICATION(shell.app));
}

void load_page(Shell& shell, WebKitWebView* view) {
    webkit_web_view_load_uri(view, shell.start_url.c_str());
}

void on_filter_saved(GObject* store, GAsyncResult* result, gpointer user_data) {
    auto& shell = *static_cast<Shell*>(user_data);
    GErrorPtr error;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(store), result, GErrorOut(error));
    if (filter == nullptr) {
        stop_with_error(shell, std::string("the page's network rules could not be compiled: ") +
                                   (error ? error->message : "unknown error"));
        return;
    }
    webkit_user_content_manager_add_filter(shell.content.get(), filter);
    webkit_user_content_filter_unref(filter);
    shell.filter_ready = true;
    for (WebKitWebView* view : std::exchange(shell.waiting_for_filter, {})) {
        load_page(shell, view);
        g_object_unref(view);
    }
}

// The page may not load before the rules that keep it from fetching are in place.
void compile_network_rules(Shell& shell) {
    GCharPtr folder(g_build_filename(g_get_user_cache_dir(), shell.config.app_id.c_str(),
                                     "content-filters", nullptr));
    GObjectPtr<WebKitUserContentFilterStore> store(
        webkit_user_content_filter_store_new(folder.get()));
    const std::string_view rules = network_block_rules();
    GBytesPtr source(g_bytes_new(rules.data(), rules.size()));
    webkit_user_content_filter_store_save(store.get(), "network-block", source.get(), nullptr,
                                          on_filter_saved, &shell);
}

void on_startup(GApplication*, gpointer user_data) {
    auto& shell = *static_cast<Shell*>(user_data);
    if (shell.hooks.startup) {
        shell.hooks.startup();
    }
    shell.context.reset(create_web_context(shell.config));
    if (auto sandbox = probe_web_sandbox(shell.config.sandbox_tools); sandbox) {
        confine_web_processes(shell.context.get());
        shell.sandboxed = true;
    } else {
        std::fprintf(stderr, "Orvalo Presence: the page runs without WebKit's sandbox: %s\n",
                     sandbox.error().c_str());
    }
    shell.content.reset(webkit_user_content_manager_new());
    install_bridge(
        shell.content.get(),
        [&shell](std::string_view message, std::shared_ptr<ReplySink> reply) {
            shell.hooks.call(message, std::move(reply));
        },
        shell.pages);
    if (shell.config.dev_server_url) {
        // The development server's own fetch and socket traffic must keep working.
        shell.filter_ready = true;
    } else {
        compile_network_rules(shell);
    }
    shell.url_handler = shell.hooks.setup(std::make_shared<PageEventEmitter>(shell.pages));
}

void add_page_view(Shell& shell);

// Where the sandbox turns out not to work after all (the probe passed, WebKit's own launch did
// not), a confined page would stay blank: the page gets one more start, unconfined.
void run_page_unconfined(Shell& shell) {
    std::fprintf(stderr, "Orvalo Presence: the page's process ended before the page loaded in "
                         "WebKit's sandbox; it runs without the sandbox\n");
    shell.sandboxed = false;
    if (shell.window != nullptr) {
        if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(shell.window))) {
            auto* old_view = WEBKIT_WEB_VIEW(old);
            if (std::erase(shell.waiting_for_filter, old_view) > 0) {
                g_object_unref(old_view);
            }
            gtk_widget_destroy(old);
        }
    }
    // Sandboxing is fixed once a context has started a web process: the page needs a new one.
    shell.context.reset(create_web_context(shell.config));
    if (shell.window != nullptr) {
        add_page_view(shell);
        gtk_widget_show_all(shell.window);
    }
}

void add_page_view(Shell& shell) {
    WebKitWebView* view = create_page_view(shell.context.get(), shell.content.get(), shell.origin);
    gtk_widget_set_size_request(GTK_WIDGET(view), window_width, window_height);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(view));
    shell.pages->add(view);
    if (shell.sandboxed) {
        watch_first_load(view, [&shell] {
            if (shell.sandboxed) {
                run_page_unconfined(shell);
            }
        });
    }
    recover_page_after_crashes(
        view, PageRecovery{.page_url = shell.start_url,
                           .error_url = shell.origin + "error.html",
                           .handled_elsewhere = [&shell](bool first_load_done) {
                               return !shell.filter_ready || (shell.sandboxed && !first_load_done);
                           }});
    if (shell.filter_ready) {
        load_page(shell, view);
    } else {
        shell.waiting_for_filter.push_back(WEBKIT_WEB_VIEW(g_object_ref(view)));
    }
}

void ensure_window(Shell& shell) {
    if (shell.window != nullptr) {
        return;
    }
    GtkWidget* window = gtk_application_window_new(shell.app);
    gtk_window_set_title(GTK_WINDOW(window), shell.config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    shell.window = window;
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Shell*>(data)->window = nullptr;
                     }),
                     &shell);
    // Closing the window ends the program as SIGTERM does: the window goes at once, and the web
    // view is not torn down first (that waits on its web process, the program ends anyway).
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* closed, GdkEvent*, gpointer data) -> gboolean {
                         gtk_widget_hide(closed);
                         g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
                         return TRUE;
                     }),
                     &shell);
    add_page_view(shell);
    gtk_widget_show_all(window);
}

void on_activate(GApplication*, gpointer user_data) {
    auto& shell = *static_cast<Shell*>(user_data);
    ensure_window(shell);
    gtk_window_present(GTK_WINDOW(shell.window));
}

// URLs the desktop opened with the application, here or forwarded from a second launch.
void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer user_data) {
    auto& shell = *static_cast<Shell*>(user_data);
    ensure_window(shell);
    // The user comes back from the browser's sign-in: the window shows the outcome.
    gtk_window_present(GTK_WINDOW(shell.window));
    nlohmann::json urls = nlohmann::json::array();
    for (gint i = 0; i < count; ++i) {
        GCharPtr uri(g_file_get_uri(files[i]));
        urls.push_back(std::string(uri.get()));
    }
    if (shell.url_handler) {
        shell.url_handler(urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

} // namespace

std::expected<int, std::string> run_shell(const ShellConfig& config, ShellHooks hooks, int argc,
                                          char** argv) {
    // Before any thread or web process starts.
    tune_webkit_environment();
    if (!gtk_init_check(&argc, &argv)) {
        return std::unexpected("cannot open the display");
    }
    Shell shell;
    shell.config = config;
    shell.hooks = std::move(hooks);
    shell.origin = allowed_origin(config);
    shell.start_url = config.dev_server_url ? *config.dev_server_url : std::string(page_start_url);
    g_set_application_name(config.title.c_str());

    GObjectPtr<GtkApplication> app(
        gtk_application_new(config.app_id.c_str(), G_APPLICATION_HANDLES_OPEN));
    shell.app = app.get();
    g_signal_connect(app.get(), "startup", G_CALLBACK(on_startup), &shell);
    g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &shell);
    g_signal_connect(app.get(), "open", G_CALLBACK(on_open), &shell);

    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(app.get()), nullptr, GErrorOut(error))) {
        return std::unexpected(error ? std::string(error->message)
                                     : std::string("the application could not register"));
    }
    const int status = g_application_run(G_APPLICATION(app.get()), argc, argv);
    if (shell.start_error) {
        return std::unexpected(*shell.start_error);
    }
    return status;
}

} // namespace orvalo::shell
