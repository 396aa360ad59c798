#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "bus/engine_interface.h"
#include "engine/tray_item.hpp"
#include "engine/tray_line.hpp"
#include "engine/tray_menu.hpp"
#include "support/glib_handle.hpp"

namespace orvalo::engine {

// The engine's tray item on the desktop: shown while a tray host (a StatusNotifierWatcher) is on
// the bus and no window is open, or while a window is open too when the user chose so. Showing
// it owns a name of its own and registers that name with the watcher; hiding it gives the name
// up, which is how hosts learn that an item went. A watcher that appears later, or comes back,
// gets the item then. Without a watcher nothing is registered and nothing fails. Follows the
// engine's properties (its status and the setting); on the main loop's thread.
class Tray {
public:
    Tray(GDBusConnection* connection, OrvaloBusEngine* engine, std::string_view app_id,
         TrayMenu::Actions actions);
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

private:
    void follow_engine();
    // Shows or hides the item as the watcher, the window and the setting say now.
    void update();
    void register_item();

    GObjectPtr<GDBusConnection> connection_;
    GObjectPtr<OrvaloBusEngine> engine_;
    GObjectPtr<GCancellable> cancellable_;
    std::string app_id_;
    TrayItem item_;
    TrayMenu menu_;
    guint watcher_watch_ = 0;
    guint window_watch_ = 0;
    guint owner_id_ = 0;
    unsigned shown_count_ = 0;
    std::string item_name_; // the name the item is shown under, once the bus gave it
    // Unknown until each watch has reported once; nothing shows before.
    int watcher_present_ = -1;
    int window_open_ = -1;
};

} // namespace orvalo::engine
