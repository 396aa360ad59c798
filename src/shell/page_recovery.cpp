/*
 * Gives a web view its own crash recovery: a RecoveryState, owned by the view, is fed by two
 * signal handlers. load-changed records whether a load ever began and when the last load finished.
 * web-process-terminated uses that record to reload the page, to start the run of reloads over, or
 * to settle on the error page.
 */
#include "shell/page_recovery.hpp"

#include <cstdio>

namespace orvalo::shell {
namespace {

struct RecoveryState {
    PageRecovery plan;
    bool load_began = false;
    bool loaded = false; // since the last ending
    gint64 loaded_at_us = 0;
    int reloads_in_a_row = 0;
    bool showing_error = false;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& state = *static_cast<RecoveryState*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        state.load_began = true;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        state.loaded = true;
        state.loaded_at_us = g_get_monotonic_time();
    }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto& state = *static_cast<RecoveryState*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ||
        (state.plan.handled_elsewhere && state.plan.handled_elsewhere(state.load_began))) {
        return;
    }
    if (state.showing_error) {
        return; // the error page's own process ended: loading it again could go on for ever
    }
    // A page that stayed up long enough earns a fresh count: with forgiven_after_us at 60 s, a
    // finish 90 s before this ending resets reloads_in_a_row to 0.
    if (state.loaded &&
        g_get_monotonic_time() - state.loaded_at_us >= state.plan.forgiven_after_us) {
        state.reloads_in_a_row = 0;
    }
    // Cleared so that an ending before the reloaded page finishes cannot reuse the old finish time
    // to reset the count.
    state.loaded = false;
    if (state.reloads_in_a_row < state.plan.reloads) {
        ++state.reloads_in_a_row;
        std::fprintf(stderr, "Orvalo Presence: the page's process ended; loading the page again\n");
        webkit_web_view_load_uri(view, state.plan.page_url.c_str());
        return;
    }
    std::fprintf(stderr, "Orvalo Presence: the page's process keeps ending; showing the error "
                         "page\n");
    state.showing_error = true;
    webkit_web_view_load_uri(view, state.plan.error_url.c_str());
}

} // namespace

void recover_page_after_crashes(WebKitWebView* view, PageRecovery recovery) {
    auto* state = new RecoveryState{std::move(recovery)};
    // The state is freed with the view, so both handlers' data lives exactly as long as they can
    // fire.
    g_object_set_data_full(G_OBJECT(view), "orvalo-page-recovery", state,
                           [](gpointer data) { delete static_cast<RecoveryState*>(data); });
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
}

} // namespace orvalo::shell
