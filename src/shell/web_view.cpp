#include "shell/web_view.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>

#include "shell/embedded_files.hpp"
#include "shell/private_folder.hpp"
#include "support/glib_handle.hpp"

namespace orvalo::shell {
namespace {

struct NavigationScope {
    std::string origin;
};

bool within(const char* uri, const std::string& origin) {
    return uri != nullptr && std::string_view(uri).starts_with(origin);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer user_data) {
    const auto* scope = static_cast<const NavigationScope*>(user_data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (within(uri, scope->origin)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

std::string app_folder(const char* base, const std::string& app_id) {
    GCharPtr path(g_build_filename(base, app_id.c_str(), nullptr));
    return path.get();
}

// Accepts each certificate in the file for the loopback hosts, where the stand-in service runs.
void allow_extra_certificates(WebKitWebContext* context, const std::string& pem_file) {
    GErrorPtr error;
    GList* certificates = g_tls_certificate_list_new_from_file(pem_file.c_str(), GErrorOut(error));
    for (GList* item = certificates; item != nullptr; item = item->next) {
        auto* certificate = G_TLS_CERTIFICATE(item->data);
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.1");
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    }
    g_list_free_full(certificates, g_object_unref);
}

} // namespace

namespace {
// Main thread only, written before any other thread starts.
std::vector<std::string> variables_set_here;

void set_unless_user_set(const char* name, const char* value) {
    if (g_getenv(name) == nullptr) {
        g_setenv(name, value, TRUE);
        variables_set_here.emplace_back(name);
    }
}
} // namespace

std::vector<std::string> variables_set_for_web_processes() {
    return variables_set_here;
}

void tune_webkit_environment() {
    // The page's script is small and mostly waits, yet its once-a-second work gets hot enough for
    // the optimising tiers, whose compiler code and output held about 4 MB more in the web
    // process. The baseline JIT stays: the audio relay's per-frame loops run six times slower in
    // the interpreter alone.
    set_unless_user_set("JSC_useDFGJIT", "0");
    // WebKit's memory-pressure monitor reads the system's memory figures every second or so for
    // the whole life of the process, waking the web process too, so that pages can drop caches
    // when memory runs short. One small page has little to drop, and that polling was about half
    // of what an idle window cost.
    set_unless_user_set("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
    // WebKit's processes read both from the environment they inherit; a value the user set is
    // kept. Programs started for the user (the browser) get the user's environment back.
}

std::string_view network_block_rules() {
    return R"([{"trigger":{"url-filter":"^https?:","resource-type":["fetch","raw","ping"]},)"
           R"("action":{"type":"block"}}])";
}

std::string allowed_origin(const ShellConfig& config) {
    return config.dev_server_url ? *config.dev_server_url : std::string(page_origin);
}

WebKitWebContext* create_web_context(const ShellConfig& config) {
    // The page's local storage outlives the process, in folders only this user may read.
    const std::string data_dir = app_folder(g_get_user_data_dir(), config.app_id);
    const std::string cache_dir = app_folder(g_get_user_cache_dir(), config.app_id);
    bool private_folders = true;
    for (const std::string& folder : {data_dir, cache_dir}) {
        if (auto made = make_private_folder(folder); !made) {
            std::fprintf(stderr,
                         "Orvalo Presence: could not keep the page's data private (%s); it is "
                         "kept in memory for this run only\n",
                         made.error().c_str());
            private_folders = false;
        }
    }
    // What the page stores is never written where others could read it or a link could lead.
    GObjectPtr<WebKitWebsiteDataManager> data(
        private_folders
            ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                              "base-cache-directory", cache_dir.c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral());
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
    if (!config.dev_server_url) {
        register_embedded_files(context, config.resource_prefix);
    }
    if (!config.extra_ca_file.empty()) {
        allow_extra_certificates(context, config.extra_ca_file);
    }
    return context;
}

WebKitWebView* create_page_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                const std::string& origin) {
    GObjectPtr<WebKitSettings> owned_settings(webkit_settings_new());
    WebKitSettings* settings = owned_settings.get();
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Software compositing under a ticking progress bar costs several times the CPU of plain
    // rendering; the page needs nothing the GPU path adds.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    // Web Audio stays suspended under the default autoplay policy.
    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              "website-policies", policies.get(), nullptr));

    auto* scope = new NavigationScope{origin};
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(on_decide_policy), scope,
        [](gpointer data, GClosure*) { delete static_cast<NavigationScope*>(data); },
        GConnectFlags{});
#ifdef NDEBUG
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
#endif
    return view;
}

} // namespace orvalo::shell
