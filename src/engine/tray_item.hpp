#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bus/status_notifier_item.h"
#include "support/glib_handle.hpp"

namespace orvalo::engine {

// The tray item itself (org.kde.StatusNotifierItem at /StatusNotifierItem): the program's icon
// and title, a tooltip that says the state in one line, and the menu at /MenuBar. On the main
// loop's thread.
class TrayItem {
public:
    // `icon_name` is the icon the desktop entry names; `on_activate` runs when the user clicks it.
    TrayItem(std::string_view icon_name, std::function<void()> on_activate);
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;
    ~TrayItem();

    std::expected<void, std::string> export_on(GDBusConnection* connection);

    // The tooltip's line; hosts hear of a change through NewToolTip.
    void show_state(std::string_view line);

private:
    GObjectPtr<OrvaloTrayStatusNotifierItem> skeleton_;
    std::function<void()> on_activate_;
    std::string icon_name_;
    std::string line_;
};

} // namespace orvalo::engine
