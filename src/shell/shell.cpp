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

// The exit status of a launch that refused to hand over an address.
constexpr int exit_refused_address = 2;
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
    std::string unconfined_reason; // why the page runs without the sandbox; empty while it has it
    GObjectPtr<WebKitUserContentManager> content;
    std::shared_ptr<PageRegistry> pages = std::make_shared<PageRegistry>();
    UrlHandler url_handler;
    GtkWidget* window = nullptr;
    GtkWidget* page_area = nullptr; // holds the page's view, with the window's own notice above
    GtkWidget* notice = nullptr;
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

// The pages' storage, cleared on the main thread whichever thread asks.
class WebsiteStorage final : public PageStorage {
public:
    explicit WebsiteStorage(Shell& shell) : shell_(shell) {}
    void clear_local_storage() override {
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto& shell = *static_cast<Shell*>(data);
                if (shell.context) {
                    webkit_website_data_manager_clear(
                        webkit_web_context_get_website_data_manager(shell.context.get()),
                        WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, 0, nullptr, nullptr, nullptr);
                }
                return G_SOURCE_REMOVE;
            },
            &shell_);
    }

private:
    Shell& shell_;
};

// One line over the page's empty top corner, in the window's own hand: the page cannot hide it.
// The tooltip and the accessible description carry the reason.
void show_unconfined_notice(Shell& shell) {
    if (shell.unconfined_reason.empty() || shell.page_area == nullptr) {
        return;
    }
    if (shell.notice == nullptr) {
        shell.notice = gtk_label_new("Running without the web sandbox");
        gtk_widget_set_name(shell.notice, "unconfined-notice");
        gtk_widget_set_halign(shell.notice, GTK_ALIGN_END);
        gtk_widget_set_valign(shell.notice, GTK_ALIGN_START);
        GObjectPtr<GtkCssProvider> style(gtk_css_provider_new());
        gtk_css_provider_load_from_data(style.get(),
                                        "#unconfined-notice { background-color: #4a3a10;"
                                        " color: #ffdc8a; padding: 3px 8px; margin: 12px;"
                                        " border-radius: 4px; font-size: 11px; }",
                                        -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(shell.notice),
                                       GTK_STYLE_PROVIDER(style.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_overlay_add_overlay(GTK_OVERLAY(shell.page_area), shell.notice);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(shell.page_area), shell.notice, TRUE);
    }
    const std::string reason = "The page runs without WebKit's sandbox: " + shell.unconfined_reason;
    gtk_widget_set_tooltip_text(shell.notice, reason.c_str());
    atk_object_set_description(gtk_widget_get_accessible(shell.notice), reason.c_str());
    gtk_widget_show(shell.notice);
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
        shell.unconfined_reason = sandbox.error();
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
    shell.url_handler = shell.hooks.setup(std::make_shared<PageEventEmitter>(shell.pages),
                                          std::make_shared<WebsiteStorage>(shell));
}

void add_page_view(Shell& shell);

// Where the sandbox turns out not to work after all (the probe passed, WebKit's own launch of a
// confined process did not), a confined page would stay blank: the page gets one more start,
// unconfined. Only a process that never came up counts: once a load has begun the sandbox works,
// and a later ending is recovered inside it.
void run_page_unconfined(Shell& shell) {
    std::fprintf(stderr, "Orvalo Presence: the page's process could not start in WebKit's "
                         "sandbox; it runs without the sandbox\n");
    shell.sandboxed = false;
    shell.unconfined_reason = "its process could not start in the sandbox";
    if (shell.page_area != nullptr) {
        if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(shell.page_area))) {
            auto* old_view = WEBKIT_WEB_VIEW(old);
            if (std::erase(shell.waiting_for_filter, old_view) > 0) {
                g_object_unref(old_view);
            }
            gtk_widget_destroy(old);
        }
    }
    // Sandboxing is fixed once a context has started a web process: the page needs a new one.
    shell.context.reset(create_web_context(shell.config));
    if (shell.page_area != nullptr) {
        add_page_view(shell);
        gtk_widget_show_all(shell.window);
        show_unconfined_notice(shell);
    }
}

void add_page_view(Shell& shell) {
    WebKitWebView* view = create_page_view(shell.context.get(), shell.content.get(), shell.origin);
    gtk_widget_set_size_request(GTK_WIDGET(view), window_width, window_height);
    gtk_container_add(GTK_CONTAINER(shell.page_area), GTK_WIDGET(view));
    shell.pages->add(view);
    if (shell.sandboxed) {
        watch_launch(view, [&shell] {
            if (shell.sandboxed) {
                run_page_unconfined(shell);
            }
        });
    }
    recover_page_after_crashes(view, PageRecovery{.page_url = shell.start_url,
                                                  .error_url = shell.origin + "error.html",
                                                  .handled_elsewhere = [&shell](bool load_began) {
                                                      return !shell.filter_ready ||
                                                             (shell.sandboxed && !load_began);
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
    shell.page_area = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), shell.page_area);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto& shell = *static_cast<Shell*>(data);
                         shell.window = nullptr;
                         shell.page_area = nullptr;
                         shell.notice = nullptr;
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
    show_unconfined_notice(shell);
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
    // Addresses travel to the running instance as D-Bus strings, which must be UTF-8; GLib would
    // only complain and drop them while the launch still reported success.
    std::vector<char*> readable_argv;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || g_utf8_validate(argv[i], -1, nullptr)) {
            readable_argv.push_back(argv[i]);
        }
    }
    if (static_cast<int>(readable_argv.size()) != argc) {
        std::fprintf(stderr,
                     "%s: an address it was opened with is not valid UTF-8 and was refused\n",
                     config.title.c_str());
        if (g_application_get_is_remote(G_APPLICATION(app.get()))) {
            // Ends the run before anything is handed over, yet through the run, which takes the
            // application off the bus as it should.
            g_signal_connect(app.get(), "handle-local-options",
                             G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer) -> gint {
                                 return exit_refused_address;
                             }),
                             nullptr);
        }
    }
    readable_argv.push_back(nullptr);
    const int status = g_application_run(
        G_APPLICATION(app.get()), static_cast<int>(readable_argv.size()) - 1, readable_argv.data());
    if (shell.start_error) {
        return std::unexpected(*shell.start_error);
    }
    return status;
}

} // namespace orvalo::shell
