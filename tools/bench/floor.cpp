// The floor scripts/bench measures the program against: what an empty WebKitGTK window costs on
// this machine. One GTK window of the program's size around one web view that shows a single
// paragraph, made by the shell's own functions, so that the web context (website data folders,
// the page scheme, WebKit's sandbox where the program would use it) and the view's settings
// (hardware acceleration off, autoplay allowed) are the program's and cannot drift from them.
// Nothing of the engine, the bridge or the page's scripts is in it. Says "loaded" on stderr once
// the paragraph has loaded, then runs until it is stopped.
//
//   orvalo-bench-floor

#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/embedded_files.hpp"
#include "shell/shell.hpp"
#include "shell/web_sandbox.hpp"
#include "shell/web_view.hpp"

namespace {

// The program's window, shell.cpp.
constexpr int window_width = 700;
constexpr int window_height = 470;

// One paragraph, drawn where the program's connection dot sits and in its live colour, so that
// the first-paint probe times the floor's first paint as it times the program's.
constexpr const char* page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><p style=\"position:fixed;left:16px;bottom:16px;margin:0;background:#32d74b\">"
    "hello</p></body></html>";

struct Floor {
    orvalo::shell::ShellConfig config;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
};

void on_activate(GtkApplication* app, gpointer user_data) {
    namespace shell = orvalo::shell;
    auto& floor = *static_cast<Floor*>(user_data);
    floor.context = shell::create_web_context(floor.config);
    if (auto sandbox = shell::probe_web_sandbox(floor.config.sandbox_tools); sandbox) {
        shell::confine_web_processes(floor.context);
    } else {
        std::fprintf(stderr, "orvalo-bench-floor: no sandbox: %s\n", sandbox.error().c_str());
    }
    floor.content = webkit_user_content_manager_new();
    WebKitWebView* view =
        shell::create_page_view(floor.context, floor.content, std::string(shell::page_origin));

    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), floor.config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(view), window_width, window_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::fprintf(stderr, "loaded\n");
                             std::fflush(stderr);
                         }
                     }),
                     nullptr);
    webkit_web_view_load_html(view, page, std::string(shell::page_origin).c_str());
    gtk_widget_show_all(window);
}

} // namespace

// A GtkApplication as in the program, which also keeps a session-bus connection.
int main(int argc, char** argv) {
    orvalo::shell::limit_script_compilers();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "orvalo-bench-floor: cannot open the display\n");
        return 1;
    }
    Floor floor;
    floor.config.app_id = "app.orvalo.PresenceFloor";
    floor.config.title = "Orvalo Presence floor";
    floor.config.resource_prefix = "/app/orvalo/PresenceFloor/none";
    GtkApplication* app =
        gtk_application_new(floor.config.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &floor);
    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    if (floor.content != nullptr) {
        g_object_unref(floor.content);
    }
    if (floor.context != nullptr) {
        g_object_unref(floor.context);
    }
    return status;
}
