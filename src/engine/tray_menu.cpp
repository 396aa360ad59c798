/*
 * Serves the tray's menu over D-Bus from a fixed table. One root, id 0, holds Open, the presence
 * checkmark, Private for an hour, a separator and Quit. Each query is answered by building
 * GVariants from that table and presence_on_, the only state that changes. show_presence() is the
 * only push to hosts, and it sends just the new toggle-state. Clicks that arrive through Event or
 * EventGroup are answered to the host first and then mapped to the Actions callbacks. An action
 * with no callback is skipped.
 */
#include "engine/tray_menu.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "engine/sentences.hpp"

namespace orvalo::engine {
namespace {

constexpr const char* menu_path = "/MenuBar";

enum class Kind { Action, Check, Separator };

struct Item {
    gint id;
    Kind kind;
    std::string_view label;
};

// The root (id 0) holds these, in this order.
constexpr gint open_id = 1;
constexpr gint presence_id = 2;
constexpr gint quit_id = 4;
constexpr gint private_id = 5;
// Hosts see the items in this array's order, not in id order: private_id 5 sits before the
// separator's 3. The ids are what hosts send back in events.
constexpr std::array items{
    Item{open_id, Kind::Action, sentences::tray_open},
    Item{presence_id, Kind::Check, sentences::tray_presence},
    Item{private_id, Kind::Action, sentences::tray_private_hour},
    Item{3, Kind::Separator, {}},
    Item{quit_id, Kind::Action, sentences::tray_quit},
};

// A linear search over five entries. It returns null for unknown ids and for the root 0, which
// callers handle separately.
const Item* find_item(gint id) {
    for (const Item& item : items) {
        if (item.id == id) {
            return &item;
        }
    }
    return nullptr;
}

// Whether a caller that named `names` asked for `name`; naming none asks for all.
bool wanted(const gchar* const* names, const char* name) {
    // Example: names {"label", null} asked about "type" gives false. A null list, or one that is
    // empty, gives true.
    return names == nullptr || names[0] == nullptr || g_strv_contains(names, name);
}

// One item's properties; values the menu format defaults (enabled, visible, type "standard")
// are left out, as hosts expect.
GVariant* properties(const Item* item, bool presence_on, const gchar* const* names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // Values arrive floating. An added value is consumed by the builder, and an unwanted one is
    // sunk and unreffed so it does not leak.
    auto add = [&](const char* name, GVariant* value) {
        if (wanted(names, name)) {
            g_variant_builder_add(&builder, "{sv}", name, value);
        } else {
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    // A null item is the root, whose only property says its children form a submenu.
    if (item == nullptr) {
        add("children-display", g_variant_new_string("submenu"));
    } else if (item->kind == Kind::Separator) {
        add("type", g_variant_new_string("separator"));
    } else {
        add("label", g_variant_new_string(std::string(item->label).c_str()));
        if (item->kind == Kind::Check) {
            add("toggle-type", g_variant_new_string("checkmark"));
            // toggle-state is 1 for checked and 0 for unchecked, taken from presence_on.
            add("toggle-state", g_variant_new_int32(presence_on ? 1 : 0));
        }
    }
    return g_variant_builder_end(&builder);
}

// One layout node (id, properties, children); the root's children down to `depth` levels
// (-1: all), the items have none.
GVariant* layout(const Item* item, gint depth, bool presence_on, const gchar* const* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Example: depth 1 from the root lists all five items, each with depth 0. Depth 0 returns the
    // root alone, and -1 lists everything. Items never recurse.
    if (item == nullptr && depth != 0) {
        for (const Item& child : items) {
            g_variant_builder_add(&children, "v", layout(&child, depth - 1, presence_on, names));
        }
    }
    // Passing &children lets g_variant_new end that builder into the av slot.
    return g_variant_new("(i@a{sv}av)", item ? item->id : 0, properties(item, presence_on, names),
                         &children);
}

// Besides the root 0, only the five ids in the table are known.
bool known(gint id) {
    return id == 0 || find_item(id) != nullptr;
}

// Hosts get InvalidArgs with the id named in the message.
void unknown_id(GDBusMethodInvocation* invocation, gint id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "The menu has no item %d.", id);
}

} // namespace

TrayMenu::TrayMenu(Actions actions)
    : skeleton_(orvalo_tray_dbusmenu_skeleton_new()), actions_(std::move(actions)) {
    OrvaloTrayDbusmenu* menu = skeleton_.get();
    // Protocol version 3, left-to-right text and normal status. The icon theme path is an empty,
    // null-terminated list.
    orvalo_tray_dbusmenu_set_version(menu, 3);
    orvalo_tray_dbusmenu_set_text_direction(menu, "ltr");
    orvalo_tray_dbusmenu_set_status(menu, "normal");
    const gchar* const no_paths[] = {nullptr};
    orvalo_tray_dbusmenu_set_icon_theme_path(menu, no_paths);
    // Each handler returns TRUE to take the invocation. The member method it calls always
    // completes the invocation or returns an error.
    g_signal_connect(
        menu, "handle-get-layout",
        G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation, gint parent,
                        gint depth, const gchar* const* names, gpointer self) -> gboolean {
            static_cast<TrayMenu*>(self)->get_layout(invocation, parent, depth, names);
            return TRUE;
        })),
        this);
    g_signal_connect(
        menu, "handle-get-group-properties",
        G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation, GVariant* ids,
                        const gchar* const* names, gpointer self) -> gboolean {
            static_cast<TrayMenu*>(self)->get_group_properties(invocation, ids, names);
            return TRUE;
        })),
        this);
    g_signal_connect(menu, "handle-get-property",
                     G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation,
                                     gint id, const gchar* name, gpointer self) -> gboolean {
                         static_cast<TrayMenu*>(self)->get_property(invocation, id, name);
                         return TRUE;
                     })),
                     this);
    g_signal_connect(
        menu, "handle-event",
        G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation, gint id,
                        const gchar* event_id, GVariant*, guint, gpointer self) -> gboolean {
            static_cast<TrayMenu*>(self)->event(invocation, id, event_id);
            return TRUE;
        })),
        this);
    g_signal_connect(menu, "handle-event-group",
                     G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation,
                                     GVariant* events, gpointer self) -> gboolean {
                         static_cast<TrayMenu*>(self)->event_group(invocation, events);
                         return TRUE;
                     })),
                     this);
    g_signal_connect(menu, "handle-about-to-show",
                     G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation,
                                     gint id, gpointer self) -> gboolean {
                         static_cast<TrayMenu*>(self)->about_to_show(invocation, id);
                         return TRUE;
                     })),
                     this);
    g_signal_connect(menu, "handle-about-to-show-group",
                     G_CALLBACK((+[](OrvaloTrayDbusmenu*, GDBusMethodInvocation* invocation,
                                     GVariant* ids, gpointer self) -> gboolean {
                         static_cast<TrayMenu*>(self)->about_to_show_group(invocation, ids);
                         return TRUE;
                     })),
                     this);
}

TrayMenu::~TrayMenu() {
    // As in TrayItem: handlers are removed by data first, then the object leaves the bus.
    g_signal_handlers_disconnect_by_data(skeleton_.get(), this);
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_.get()));
}

std::expected<void, std::string> TrayMenu::export_on(GDBusConnection* connection) {
    GErrorPtr error;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_.get()), connection,
                                          menu_path, GErrorOut(error))) {
        return std::unexpected(error_text(error, "the tray menu could not be exported"));
    }
    return {};
}

void TrayMenu::show_presence(bool on) {
    // An unchanged value sends nothing, so repeated status notifications do not flood hosts.
    if (on == presence_on_) {
        return;
    }
    presence_on_ = on;
    const gchar* const names[] = {"toggle-state", nullptr};
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Example: turning presence off sends [(2, {"toggle-state": <0>})] with an empty list of
    // removed properties.
    g_variant_builder_add(&updated, "(i@a{sv})", presence_id,
                          properties(find_item(presence_id), on, names));
    orvalo_tray_dbusmenu_emit_items_properties_updated(
        skeleton_.get(), g_variant_builder_end(&updated), g_variant_new("a(ias)", nullptr));
}

void TrayMenu::get_layout(GDBusMethodInvocation* invocation, gint parent, gint depth,
                          const gchar* const* names) {
    // An unknown parent fails with InvalidArgs. A known non-root parent returns that item alone,
    // because items have no children.
    if (!known(parent)) {
        unknown_id(invocation, parent);
        return;
    }
    orvalo_tray_dbusmenu_complete_get_layout(
        skeleton_.get(), invocation, revision_,
        layout(parent == 0 ? nullptr : find_item(parent), depth, presence_on_, names));
}

void TrayMenu::get_group_properties(GDBusMethodInvocation* invocation, GVariant* ids,
                                    const gchar* const* names) {
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint id = 0;
    // Unknown ids are left out instead of failing the whole call. Example: ids [0, 9, 2] return
    // the root and the presence item.
    while (g_variant_iter_next(&iter, "i", &id)) {
        if (known(id)) {
            g_variant_builder_add(
                &found, "(i@a{sv})", id,
                properties(id == 0 ? nullptr : find_item(id), presence_on_, names));
        }
    }
    orvalo_tray_dbusmenu_complete_get_group_properties(skeleton_.get(), invocation,
                                                       g_variant_builder_end(&found));
}

void TrayMenu::get_property(GDBusMethodInvocation* invocation, gint id, const gchar* name) {
    if (!known(id)) {
        unknown_id(invocation, id);
        return;
    }
    // Building only the asked-for name keeps the dictionary to at most one entry.
    const gchar* const names[] = {name, nullptr};
    GVariantPtr all(
        g_variant_ref_sink(properties(id == 0 ? nullptr : find_item(id), presence_on_, names)));
    GVariantPtr value(g_variant_lookup_value(all.get(), name, nullptr));
    // A missing value means the item lacks that property or uses its default, which properties()
    // leaves out. Examples are "enabled" on any entry and "label" on the separator.
    if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "The menu item %d has no property %s.", id, name);
        return;
    }
    // The value is wrapped once more because the reply's type is a variant.
    orvalo_tray_dbusmenu_complete_get_property(skeleton_.get(), invocation,
                                               g_variant_new_variant(value.get()));
}

void TrayMenu::event(GDBusMethodInvocation* invocation, gint id, const gchar* event_id) {
    if (!known(id)) {
        unknown_id(invocation, id);
        return;
    }
    // Answered first: quitting ends the main loop, and the host waits for its answer.
    orvalo_tray_dbusmenu_complete_event(skeleton_.get(), invocation);
    // Only "clicked" triggers an action; any other event id is acknowledged and ignored.
    if (std::string_view(event_id) == "clicked") {
        click(id);
    }
}

void TrayMenu::event_group(GDBusMethodInvocation* invocation, GVariant* events) {
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, events);
    gint id = 0;
    const gchar* event_id = nullptr;
    std::vector<gint> clicked;
    // &s borrows the id string from the events value. The data variant and the timestamp are
    // skipped by passing null for them.
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        if (!known(id)) {
            g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event_id) == "clicked") {
            clicked.push_back(id);
        }
    }
    // Unknown ids come back in the error list. As in event(), clicks run only after the reply is
    // sent, so quitting cannot cut it off.
    orvalo_tray_dbusmenu_complete_event_group(skeleton_.get(), invocation,
                                              g_variant_builder_end(&errors));
    for (const gint item : clicked) {
        click(item);
    }
}

void TrayMenu::about_to_show(GDBusMethodInvocation* invocation, gint id) {
    if (!known(id)) {
        unknown_id(invocation, id);
        return;
    }
    // FALSE tells the host that the menu needs no refresh before it is shown.
    orvalo_tray_dbusmenu_complete_about_to_show(skeleton_.get(), invocation, FALSE);
}

void TrayMenu::about_to_show_group(GDBusMethodInvocation* invocation, GVariant* ids) {
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
        if (!known(id)) {
            g_variant_builder_add(&errors, "i", id);
        }
    }
    // No item ever needs an update, so the first list is empty. Only unknown ids come back, as
    // errors.
    orvalo_tray_dbusmenu_complete_about_to_show_group(
        skeleton_.get(), invocation, g_variant_new("ai", nullptr), g_variant_builder_end(&errors));
}

// Returns whether the id is a clickable entry; the root and the separator give false. The callers
// in this file ignore the result.
bool TrayMenu::click(gint id) {
    switch (id) {
    case open_id:
        if (actions_.open_window) {
            actions_.open_window();
        }
        return true;
    case presence_id:
        if (actions_.set_presence) {
            // Asks for the opposite of what the menu shows. presence_on_ itself changes only when
            // the Tray calls show_presence after the engine's status changes.
            actions_.set_presence(!presence_on_);
        }
        return true;
    case private_id:
        if (actions_.go_private) {
            actions_.go_private();
        }
        return true;
    case quit_id:
        // Quitting may end the main loop. The host already got its reply before this runs.
        if (actions_.quit) {
            actions_.quit();
        }
        return true;
    default:
        return false;
    }
}

} // namespace orvalo::engine
