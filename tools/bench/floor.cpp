// The floor scripts/bench measures the program against: what an empty WebKitGTK window costs on
// this machine. One GTK window of the program's size around one web view that shows a single
// paragraph, made by the shell's own functions, so that the web context (website data folders,
// the page scheme, WebKit's sandbox where the program would use it) and the view's settings
// (hardware acceleration off, autoplay allowed) are the program's and cannot drift from them.
// Nothing of the engine, the bridge or the page's scripts is in it. Says "loaded" on stderr once
// the paragraph has loaded, then runs until it is stopped.
//
// The options add, one by one, the work the program's page is asked to do whatever it shows, so
// that scripts/bench can tell what WebKit itself charges for it from what the program adds:
//   --clock       a clock text that changes once a second (checked every 250 ms, as the page does)
//   --poll        a script-message round trip every 500 ms, answered natively with a status-sized
//                 JSON value, as the page's status poll is
//   --image URL   one picture from URL, as the page's artwork (https: needs --ca)
//   --ca FILE     PEM certificates trusted for the loopback hosts, as the stand-in build of the
//                 program trusts them
//
//   orvalo-bench-floor [--clock] [--poll] [--image URL] [--ca FILE]

#include <cstdio>
#include <string>
#include <string_view>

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

// A status document while a track plays, of the kind presence_status answers.
constexpr const char* status_json =
    R"({"state":"connected","message":"Listening on Orvalo is showing on your Discord profile.",)"
    R"("enabled":true,"platform":"linux","paired":true,"discord":"connected","linkPlace":"keyring",)"
    R"("nowPlaying":{"title":"Night Drive","author":"Example Band","albumName":"Open Roads",)"
    R"("uri":"https://orvalo.example/track/night-drive","artworkUrl":)"
    R"("https://orvalo.example/artwork/night-drive.png","explicit":false,"lengthMs":243000,)"
    R"("positionMs":61000,"playbackState":"playing","sampledAtMs":1765600000000,)"
    R"("transition":null}})";

struct Options {
    bool clock = false;
    bool poll = false;
    std::string image_url;
};

// One paragraph, drawn where the program's connection dot sits and in its live colour, so that
// the first-paint probe times the floor's first paint as it times the program's; and what the
// options ask for.
std::string page_html(const Options& options) {
    std::string html =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title></head>"
        "<body><p style=\"position:fixed;left:16px;bottom:16px;margin:0;background:#32d74b\">"
        "hello</p>";
    if (!options.image_url.empty()) {
        html += "<img alt=\"\" width=\"128\" height=\"128\" src=\"" + options.image_url + "\">";
    }
    if (options.clock) {
        html += "<p id=\"clock\">0:00</p>";
    }
    html += "<script>\n";
    if (options.clock) {
        html += "const clock = document.getElementById('clock'); const start = Date.now();\n"
                "setInterval(() => { const s = Math.floor((Date.now() - start) / 1000);\n"
                "  const text = `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;\n"
                "  if (clock.textContent !== text) clock.textContent = text; }, 250);\n";
    }
    if (options.poll) {
        html += "let last = null;\n"
                "setInterval(() => window.webkit.messageHandlers.floor\n"
                "  .postMessage({ command: 'presence_status', args: {} })\n"
                "  .then((status) => { last = status; }), 500);\n";
    }
    html += "</script></body></html>";
    return html;
}

struct Floor {
    orvalo::shell::ShellConfig config;
    Options options;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
};

gboolean answer_poll(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer) {
    // Read as the bridge reads a call, answered as it answers one.
    g_free(jsc_value_to_json(message, 0));
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), status_json);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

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
    if (floor.options.poll) {
        webkit_user_content_manager_register_script_message_handler_with_reply(floor.content,
                                                                               "floor", nullptr);
        g_signal_connect(floor.content, "script-message-with-reply-received::floor",
                         G_CALLBACK(answer_poll), nullptr);
    }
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
    webkit_web_view_load_html(view, page_html(floor.options).c_str(),
                              std::string(shell::page_origin).c_str());
    gtk_widget_show_all(window);
}

} // namespace

// A GtkApplication as in the program, which also keeps a session-bus connection.
int main(int argc, char** argv) {
    orvalo::shell::tune_webkit_environment();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "orvalo-bench-floor: cannot open the display\n");
        return 1;
    }
    Floor floor;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--clock") {
            floor.options.clock = true;
        } else if (arg == "--poll") {
            floor.options.poll = true;
        } else if ((arg == "--image" || arg == "--ca") && i + 1 < argc) {
            (arg == "--image" ? floor.options.image_url : floor.config.extra_ca_file) = argv[++i];
        } else {
            std::fprintf(
                stderr, "usage: orvalo-bench-floor [--clock] [--poll] [--image URL] [--ca FILE]\n");
            return 2;
        }
    }
    argc = 1; // the options are not GApplication's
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
