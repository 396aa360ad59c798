/*
 * Shows the engine's tray item only while a tray watcher is on the bus and the window is closed,
 * or while the window is open and the engine's tray-with-window setting is on. Two bus-name
 * watches keep watcher_present_ and window_open_ current. Each change to either of these, or to
 * the setting, calls update(). update() owns a fresh per-process item name or gives the owned name
 * up. When the bus grants the name, its callback registers the name with the watcher. Engine
 * status notifications are copied into the item's tooltip and the menu's checkmark. Every callback
 * gets `this` as its data, and the destructor undoes each one.
 */
#include "engine/tray.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace orvalo::engine {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

} // namespace

// item_ is declared before menu_, so the click handler copies open_window before menu_ takes the
// actions by move. Reordering these fields would capture a moved-from function.
Tray::Tray(GDBusConnection* connection, OrvaloBusEngine* engine, std::string_view app_id,
           TrayMenu::Actions actions)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      engine_(ORVALO_BUS_ENGINE(g_object_ref(engine))), cancellable_(g_cancellable_new()),
      app_id_(app_id), item_(app_id,
                             [open = actions.open_window] {
                                 if (open) {
                                     open();
                                 }
                             }),
      menu_(std::move(actions)) {
    // An export failure is only reported. The tray carries on, and the other object can still be
    // served.
    for (auto exported : {menu_.export_on(connection), item_.export_on(connection)}) {
        if (!exported) {
            std::fprintf(stderr, "orvalo-presence-engine: %s\n", exported.error().c_str());
        }
    }
    // Seeds the tooltip and the checkmark from the engine's current properties before any host can
    // ask for them.
    follow_engine();
    watcher_watch_ = g_bus_watch_name_on_connection(
        connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto& tray = *static_cast<Tray*>(self);
            // Moving from -1 to 1 lets update() consider showing at all. If the window watch has
            // not answered yet, update() still shows nothing.
            tray.watcher_present_ = 1;
            // A watcher that came (back) knows no item yet: the one shown registers again.
            if (!tray.item_name_.empty()) {
                tray.register_item();
            }
            tray.update();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            // Losing the watcher makes update() give up the item's name. A later watcher then gets
            // a fresh name.
            static_cast<Tray*>(self)->watcher_present_ = 0;
            static_cast<Tray*>(self)->update();
        },
        this, nullptr);
    // The window holds the application's name while it is open.
    window_watch_ = g_bus_watch_name_on_connection(
        connection, app_id_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<Tray*>(self)->window_open_ = 1;
            static_cast<Tray*>(self)->update();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<Tray*>(self)->window_open_ = 0;
            static_cast<Tray*>(self)->update();
        },
        this, nullptr);
}

Tray::~Tray() {
    // Cancelling first turns a pending RegisterStatusNotifierItem call into a cancelled one, and
    // the reply callback stays silent about that.
    g_cancellable_cancel(cancellable_.get());
    // Removes both notify handlers that follow_engine connected with this object as their data.
    g_signal_handlers_disconnect_by_data(engine_.get(), this);
    g_bus_unwatch_name(watcher_watch_);
    g_bus_unwatch_name(window_watch_);
    // Giving up the name is how hosts see the item leave.
    if (owner_id_ != 0) {
        g_bus_unown_name(owner_id_);
    }
}

void Tray::follow_engine() {
    // The unary plus turns the capture-less lambda into a plain function pointer. That pointer
    // serves both as a GCallback and for the direct call at the end.
    auto changed = +[](GObject*, GParamSpec*, gpointer self) {
        auto& tray = *static_cast<Tray*>(self);
        OrvaloBusEngine* engine = tray.engine_.get();
        const char* state = orvalo_bus_engine_get_state(engine);
        const char* message = orvalo_bus_engine_get_message(engine);
        const char* track = orvalo_bus_engine_get_now_playing(engine);
        // Null properties are read as empty strings. tray_line then returns the message, which is
        // empty when that is null too.
        tray.item_.show_state(
            tray_line(state ? state : "", message ? message : "", track ? track : ""));
        tray.menu_.show_presence(orvalo_bus_engine_get_enabled(engine) != FALSE);
    };
    // The whole record changes last when the engine publishes its status.
    g_signal_connect(engine_.get(), "notify::status", G_CALLBACK(changed), this);
    g_signal_connect(engine_.get(), "notify::tray-with-window",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         static_cast<Tray*>(self)->update();
                     }),
                     this);
    changed(nullptr, nullptr, this);
}

void Tray::update() {
    // -1 counts as neither present nor closed. Example: watcher 1, window 1 and setting off give
    // false, which hides the item; watcher 1 and window 0 give true.
    const bool wanted =
        watcher_present_ == 1 &&
        (window_open_ == 0 ||
         (window_open_ == 1 && orvalo_bus_engine_get_tray_with_window(engine_.get())));
    // A non-zero owner_id_ means a name is owned or being requested, so repeated updates with the
    // same answer do nothing.
    if (wanted && owner_id_ == 0) {
        // A fresh name each time it shows, as hosts expect of an item that comes back.
        const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                                 std::to_string(++shown_count_);
        // With DO_NOT_QUEUE, a taken name runs the lost callback instead of waiting in line.
        // Example: the third showing in process 4242 asks for org.kde.StatusNotifierItem-4242-3.
        owner_id_ = g_bus_own_name_on_connection(
            connection_.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar* name, gpointer self) {
                auto& tray = *static_cast<Tray*>(self);
                // The name is kept so that a watcher that appears later can be handed the same
                // item.
                tray.item_name_ = name;
                tray.register_item();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                // Only the item name is cleared; owner_id_ keeps the request until update() gives
                // it up.
                static_cast<Tray*>(self)->item_name_.clear();
            },
            this, nullptr);
    } else if (!wanted && owner_id_ != 0) {
        // std::exchange zeroes owner_id_ in the same step, so the next wanted state requests a new
        // name.
        g_bus_unown_name(std::exchange(owner_id_, 0));
        item_name_.clear();
    }
}

void Tray::register_item() {
    // NO_AUTO_START keeps the bus from launching an absent watcher. The -1 timeout means the
    // default timeout.
    g_dbus_connection_call(
        connection_.get(), watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        cancellable_.get(),
        [](GObject* connection, GAsyncResult* result, gpointer) {
            // This callback gets no user data, so it never touches the Tray, which may already be
            // destroyed when the reply comes.
            GErrorPtr error;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result,
                                                            GErrorOut(error)));
            // A host that refuses the item leaves the engine as it was: without a tray item.
            if (!reply && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                std::fprintf(stderr, "orvalo-presence-engine: the tray did not take the item: %s\n",
                             error_text(error, "no reason given").c_str());
            }
        },
        nullptr);
}

} // namespace orvalo::engine
