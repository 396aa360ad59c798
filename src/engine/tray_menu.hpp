#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>

#include "bus/dbus_menu.h"
#include "support/glib_handle.hpp"

namespace orvalo::engine {

// The tray item's menu, exported for the desktop to draw (com.canonical.dbusmenu at /MenuBar):
// open the window, Discord presence on or off (a check item), an hour of private listening, quit.
// On the main loop's thread.
class TrayMenu {
public:
    struct Actions {
        std::function<void()> open_window;
        std::function<void(bool on)> set_presence;
        std::function<void()> go_private;
        std::function<void()> quit;
    };

    explicit TrayMenu(Actions actions);
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;
    ~TrayMenu();

    std::expected<void, std::string> export_on(GDBusConnection* connection);

    // The check item follows the presence switch as the engine reports it.
    void show_presence(bool on);

    void get_layout(GDBusMethodInvocation* invocation, gint parent, gint depth,
                    const gchar* const* names);
    void get_group_properties(GDBusMethodInvocation* invocation, GVariant* ids,
                              const gchar* const* names);
    void get_property(GDBusMethodInvocation* invocation, gint id, const gchar* name);
    void event(GDBusMethodInvocation* invocation, gint id, const gchar* event_id);
    void event_group(GDBusMethodInvocation* invocation, GVariant* events);
    void about_to_show(GDBusMethodInvocation* invocation, gint id);
    void about_to_show_group(GDBusMethodInvocation* invocation, GVariant* ids);

private:
    // Acts on one "clicked" item; false for an id the menu does not have.
    bool click(gint id);

    GObjectPtr<OrvaloTrayDbusmenu> skeleton_;
    Actions actions_;
    bool presence_on_ = true;
    guint revision_ = 1;
};

} // namespace orvalo::engine
