/*
 * Builds and exports the StatusNotifierItem object. Its fixed properties are set once in the
 * constructor. A click goes to on_activate, and every other method a host may call is answered so
 * the caller never waits. show_state() is the only later change: it rebuilds the tooltip and emits
 * NewToolTip. Exporting here only puts the object on the connection; the Tray decides when the
 * watcher hears of it.
 */
#include "engine/tray_item.hpp"

#include <utility>

#include "engine/sentences.hpp"

namespace orvalo::engine {
namespace {

constexpr const char* tray_item_path = "/StatusNotifierItem";
constexpr const char* item_menu_path = "/MenuBar";

// The tooltip tuple: icon name, an empty list of pixmaps, the fixed title and the one-line state.
GVariant* tooltip(const std::string& icon_name, std::string_view line) {
    return g_variant_new("(s@a(iiay)ss)", icon_name.c_str(), g_variant_new("a(iiay)", nullptr),
                         std::string(sentences::tray_title).c_str(), std::string(line).c_str());
}

} // namespace

TrayItem::TrayItem(std::string_view icon_name, std::function<void()> on_activate)
    : skeleton_(orvalo_tray_status_notifier_item_skeleton_new()),
      on_activate_(std::move(on_activate)), icon_name_(icon_name) {
    OrvaloTrayStatusNotifierItem* item = skeleton_.get();
    orvalo_tray_status_notifier_item_set_category(item, "ApplicationStatus");
    // The item's id reuses the icon name, which the Tray passes in as the application id.
    orvalo_tray_status_notifier_item_set_id(item, icon_name_.c_str());
    orvalo_tray_status_notifier_item_set_title(item, std::string(sentences::tray_title).c_str());
    orvalo_tray_status_notifier_item_set_status(item, "Active");
    orvalo_tray_status_notifier_item_set_icon_name(item, icon_name_.c_str());
    orvalo_tray_status_notifier_item_set_icon_pixmap(item, g_variant_new("a(iiay)", nullptr));
    orvalo_tray_status_notifier_item_set_overlay_icon_name(item, "");
    orvalo_tray_status_notifier_item_set_attention_icon_name(item, "");
    // line_ starts empty, so the first tooltip carries only the title until show_state gives it a
    // line.
    orvalo_tray_status_notifier_item_set_tool_tip(item, tooltip(icon_name_, line_));
    // A click opens the window; the menu comes with the other button.
    orvalo_tray_status_notifier_item_set_item_is_menu(item, FALSE);
    orvalo_tray_status_notifier_item_set_menu(item, item_menu_path);
    auto activate = +[](OrvaloTrayStatusNotifierItem* item, GDBusMethodInvocation* invocation, gint,
                        gint, gpointer self) -> gboolean {
        // The host's call is completed before on_activate runs, so the host is not kept waiting
        // while the window starts.
        orvalo_tray_status_notifier_item_complete_activate(item, invocation);
        if (auto& on_activate = static_cast<TrayItem*>(self)->on_activate_) {
            on_activate();
        }
        return TRUE;
    };
    // Only this handler carries `this` as its data; the destructor disconnects it by that data.
    g_signal_connect(item, "handle-activate", G_CALLBACK(activate), this);
    // Hosts that send the middle click or the wheel get an answer and nothing else.
    g_signal_connect(
        item, "handle-secondary-activate",
        G_CALLBACK((+[](OrvaloTrayStatusNotifierItem* item, GDBusMethodInvocation* invocation, gint,
                        gint, gpointer) -> gboolean {
            orvalo_tray_status_notifier_item_complete_secondary_activate(item, invocation);
            return TRUE;
        })),
        nullptr);
    g_signal_connect(
        item, "handle-scroll",
        G_CALLBACK((+[](OrvaloTrayStatusNotifierItem* item, GDBusMethodInvocation* invocation, gint,
                        const gchar*, gpointer) -> gboolean {
            orvalo_tray_status_notifier_item_complete_scroll(item, invocation);
            return TRUE;
        })),
        nullptr);
    // A host that asks the item to show its own menu is told to use the exported one.
    g_signal_connect(
        item, "handle-context-menu",
        G_CALLBACK((+[](OrvaloTrayStatusNotifierItem*, GDBusMethodInvocation* invocation, gint,
                        gint, gpointer) -> gboolean {
            // The error carries the exported menu's path in its message, so the host can turn to
            // the menu there.
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_NOT_SUPPORTED, "The menu is at %s.",
                                                  item_menu_path);
            return TRUE;
        })),
        nullptr);
}

TrayItem::~TrayItem() {
    // Removes the activate handler before unexporting. The other handlers use no data and stay
    // with the skeleton.
    g_signal_handlers_disconnect_by_data(skeleton_.get(), this);
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_.get()));
}

std::expected<void, std::string> TrayItem::export_on(GDBusConnection* connection) {
    GErrorPtr error;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_.get()), connection,
                                          tray_item_path, GErrorOut(error))) {
        // The Tray only prints this message and keeps going.
        return std::unexpected(error_text(error, "the tray item could not be exported"));
    }
    return {};
}

void TrayItem::show_state(std::string_view line) {
    // An unchanged line returns early, so status notifications that do not change the tooltip send
    // no NewToolTip.
    if (line == line_) {
        return;
    }
    line_ = line;
    // The property is replaced before the signal is emitted, so a host that reads ToolTip on
    // NewToolTip gets the new line.
    orvalo_tray_status_notifier_item_set_tool_tip(skeleton_.get(), tooltip(icon_name_, line_));
    orvalo_tray_status_notifier_item_emit_new_tool_tip(skeleton_.get());
}

} // namespace orvalo::engine
