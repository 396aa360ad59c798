/*
 * Watches the settings file with GIO monitors and calls `changed` once a burst of events has been
 * quiet for settle_ms. When the file is a link, a second monitor watches the path it leads to, and
 * that path is resolved again after each quiet burst. State holds both monitors, the pending
 * timeout and the thread-default main context taken at construction. Signal handlers and the
 * timeout get a raw State pointer, so the destructor cancels them before the State goes away.
 */
#include "presence/settings/settings_watch.hpp"

#include <gio/gio.h>

#include <utility>

#include "presence/settings/settings_store.hpp"
#include "support/glib_handle.hpp"

namespace presence {

namespace {

// Long enough to take an editor's write-then-rename as one change, short enough that the
// settings follow a save at once to the eye.
constexpr guint settle_ms = 150;

} // namespace

struct SettingsWatch::State {
    std::filesystem::path file;
    std::function<void()> changed;
    orvalo::GObjectPtr<GFileMonitor> file_monitor;
    // The file a link leads to, watched in its own folder, and which path that is.
    std::filesystem::path target;
    orvalo::GObjectPtr<GFileMonitor> target_monitor;
    // Taken when State is built, which is on the constructing thread, so the settle timeout runs
    // on that thread's main loop.
    GMainContext* context = g_main_context_ref_thread_default();
    GSource* settle_source = nullptr;

    ~State() {
        drop(file_monitor);
        drop(target_monitor);
        if (settle_source != nullptr) {
            g_source_destroy(settle_source);
            g_source_unref(settle_source);
        }
        g_main_context_unref(context);
    }

    void drop(orvalo::GObjectPtr<GFileMonitor>& monitor) {
        if (monitor) {
            // The handlers are disconnected before cancelling, so no event that is already queued
            // can reach a State being destroyed.
            g_signal_handlers_disconnect_by_data(monitor.get(), this);
            g_file_monitor_cancel(monitor.get());
            monitor.reset();
        }
    }

    static orvalo::GObjectPtr<GFileMonitor> watch(const std::filesystem::path& path, State* self) {
        orvalo::GObjectPtr<GFile> where(g_file_new_for_path(path.c_str()));
        orvalo::GObjectPtr<GFileMonitor> monitor(
            g_file_monitor_file(where.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
        if (monitor) {
            g_signal_connect(monitor.get(), "changed", G_CALLBACK(on_event), self);
        }
        return monitor;
    }

    // A link may have been made, removed or pointed elsewhere: watch where it leads now.
    void follow_target() {
        // Uses the same link resolution as SettingsStore writes, so the watch follows the file
        // that saves actually replace.
        std::filesystem::path now = SettingsStore(file).target();
        if (now == file) {
            target.clear();
            drop(target_monitor);
        } else if (now != target || !target_monitor) {
            target = std::move(now);
            drop(target_monitor);
            target_monitor = watch(target, this);
        }
    }

    static void on_event(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
        auto* self = static_cast<State*>(data);
        // Attribute-only changes and unmounts are ignored and start no timer.
        if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED ||
            event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT || event == G_FILE_MONITOR_EVENT_UNMOUNTED) {
            return;
        }
        // Each event replaces the pending timeout. A write at 0 ms and a rename at 40 ms give a
        // single `changed` call at 190 ms.
        if (self->settle_source != nullptr) {
            g_source_destroy(self->settle_source);
            g_source_unref(self->settle_source);
        }
        self->settle_source = g_timeout_source_new(settle_ms);
        g_source_set_callback(self->settle_source, on_settled, self, nullptr);
        g_source_attach(self->settle_source, self->context);
    }

    static gboolean on_settled(gpointer data) {
        auto* self = static_cast<State*>(data);
        // settle_source is cleared before `changed` runs, so an event raised during it starts a
        // fresh timeout instead of destroying the one running now.
        g_source_unref(std::exchange(self->settle_source, nullptr));
        self->follow_target();
        self->changed();
        return G_SOURCE_REMOVE;
    }
};

SettingsWatch::SettingsWatch(std::filesystem::path file, std::function<void()> changed)
    : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    state_->changed = std::move(changed);
    state_->file_monitor = State::watch(state_->file, state_.get());
    // Starts watching the link's target at once if the file is already a link.
    state_->follow_target();
}

SettingsWatch::~SettingsWatch() = default;

} // namespace presence
