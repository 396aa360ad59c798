/*
 * Subclasses the generated engine skeleton at runtime and replaces two entries of its vtable,
 * method calls and property sets, with guarded versions. A method call is checked first against
 * its argument limits, then, for the window-only methods, against the caller's identity, and only
 * then passed on to the generated handler. A property set is checked against its value limits and
 * then offered to the PropertyGuard before the generated setter sees it. The guard and a
 * WindowCallers hang on each instance as object data and are deleted with it.
 */
#include "engine/guarded_skeleton.hpp"

#include <string>
#include <string_view>

#include "bus/names.hpp"
#include "engine/bounded_arguments.hpp"
#include "engine/sentences.hpp"
#include "engine/window_callers.hpp"

namespace orvalo::engine {
namespace {

// Adds no fields of its own: the per-instance state is object data under the two keys below, so
// the generated parent's layout is kept.
struct GuardedSkeleton {
    OrvaloBusEngineSkeleton parent;
};
struct GuardedSkeletonClass {
    OrvaloBusEngineSkeletonClass parent_class;
};

constexpr const char* guard_key = "orvalo-property-guard";
constexpr const char* callers_key = "orvalo-window-callers";

// The calls that start a sign-in, hand in its answer, or make or end a link: answered for the
// program's window only. Status, settings and Quit stay open to scripts.
constexpr std::string_view window_only_methods[] = {
    "StartDiscordOauth", "DeliverCallbacks", "RestorePresenceDevice",
    "PairPresence",      "UnlinkPresence",
};

// Linear scan over the five names; an exact match is needed, so any other method counts as open.
bool window_only(std::string_view method) {
    for (const std::string_view each : window_only_methods) {
        if (each == method) {
            return true;
        }
    }
    return false;
}

// The generated table, whose method and property handlers the guarded one passes calls on to.
const GDBusInterfaceVTable* generated_vtable(GDBusInterfaceSkeleton* skeleton) {
    // The parent class's own get_vtable is called directly, which skips the override installed by
    // guarded_class_init and yields the generated handlers.
    auto* parent = static_cast<GDBusInterfaceSkeletonClass*>(
        g_type_class_peek(ORVALO_BUS_TYPE_ENGINE_SKELETON));
    return parent->get_vtable(skeleton);
}

// The interface's error as a GError the connection answers with by its D-Bus name (an error
// made with g_dbus_error_set_dbus_error would go out under an unmapped name).
GQuark failed_quark() {
    // Registered once, by a function-local static, mapping error code 0 of this quark to the
    // interface's failed error name.
    static const GQuark quark = [] {
        const GQuark made = g_quark_from_static_string("orvalo-engine-error");
        g_dbus_error_register_error(made, 0, std::string(bus::failed_error).c_str());
        return made;
    }();
    return quark;
}

// Hands a call that passed every check to the generated handler, which takes the invocation.
void pass_on(GDBusMethodInvocation* invocation, gpointer skeleton) {
    generated_vtable(G_DBUS_INTERFACE_SKELETON(skeleton))
        ->method_call(g_dbus_method_invocation_get_connection(invocation),
                      g_dbus_method_invocation_get_sender(invocation),
                      g_dbus_method_invocation_get_object_path(invocation),
                      g_dbus_method_invocation_get_interface_name(invocation),
                      g_dbus_method_invocation_get_method_name(invocation),
                      g_dbus_method_invocation_get_parameters(invocation), invocation, skeleton);
}

void guarded_method_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                         const gchar*, const gchar* method_name, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer user_data) {
    // Limits come before the window check, so an oversized call is refused at once, without
    // waiting for the bus to name its sender.
    if (const std::optional<std::string> refusal = refused_arguments(method_name, parameters)) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, std::string(bus::failed_error).c_str(), refusal->c_str());
        return;
    }
    if (!window_only(method_name)) {
        pass_on(invocation, user_data);
        return;
    }
    // Always present on a skeleton made by guarded_engine_skeleton_new, which attaches it.
    auto* callers =
        static_cast<WindowCallers*>(g_object_get_data(G_OBJECT(user_data), callers_key));
    // Held until the bus has named the caller: the call may outlive a quick Quit.
    g_object_ref(user_data);
    // The answer may come later from the bus. Either branch answers the invocation exactly once,
    // and each one then drops the reference taken above.
    callers->check(connection, sender, [invocation, user_data](bool window) {
        if (window) {
            pass_on(invocation, user_data);
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied",
                std::string(sentences::only_the_window).c_str());
        }
        g_object_unref(user_data);
    });
}

gboolean guarded_set_property(GDBusConnection* connection, const gchar* sender,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* property_name, GVariant* value, GError** error,
                              gpointer user_data) {
    // Three outcomes follow: an error refuses the set, true means the guard applied the change and
    // the generated setter is skipped, and false or an empty guard leaves the change to the
    // generated setter.
    if (const std::optional<std::string> refusal = refused_property_value(value)) {
        g_set_error_literal(error, failed_quark(), 0, refusal->c_str());
        return FALSE;
    }
    auto* guard = static_cast<PropertyGuard*>(g_object_get_data(G_OBJECT(user_data), guard_key));
    if (guard != nullptr && *guard) {
        const std::expected<bool, std::string> taken = (*guard)(property_name, value);
        if (!taken) {
            g_set_error_literal(error, failed_quark(), 0, taken.error().c_str());
            return FALSE;
        }
        if (*taken) {
            return TRUE;
        }
    }
    return generated_vtable(G_DBUS_INTERFACE_SKELETON(user_data))
        ->set_property(connection, sender, object_path, interface_name, property_name, value, error,
                       user_data);
}

GDBusInterfaceVTable* guarded_get_vtable(GDBusInterfaceSkeleton* skeleton) {
    // Built once, from the vtable of the first skeleton to ask, and every later instance shares
    // that copy; the captured skeleton is only used on that first call.
    static GDBusInterfaceVTable vtable = [skeleton] {
        GDBusInterfaceVTable copy = *generated_vtable(skeleton);
        copy.method_call = guarded_method_call;
        copy.set_property = guarded_set_property;
        return copy;
    }();
    return &vtable;
}

void guarded_class_init(gpointer klass, gpointer) {
    G_DBUS_INTERFACE_SKELETON_CLASS(klass)->get_vtable = guarded_get_vtable;
}

// Registered once with no instance or class init beyond the vtable swap; the sizes come from the
// wrapper structs.
GType guarded_skeleton_type() {
    static const GType type = g_type_register_static_simple(
        ORVALO_BUS_TYPE_ENGINE_SKELETON, "OrvaloGuardedEngineSkeleton",
        sizeof(GuardedSkeletonClass), guarded_class_init, sizeof(GuardedSkeleton), nullptr,
        GTypeFlags(0));
    return type;
}

} // namespace

// The caller gets the reference from g_object_new; the guard and a WindowCallers for the expected
// windows are freed by their destroy functions when the object is finalized.
OrvaloBusEngine* guarded_engine_skeleton_new(PropertyGuard guard) {
    auto* skeleton = static_cast<OrvaloBusEngine*>(g_object_new(guarded_skeleton_type(), nullptr));
    g_object_set_data_full(G_OBJECT(skeleton), guard_key, new PropertyGuard(std::move(guard)),
                           [](gpointer data) { delete static_cast<PropertyGuard*>(data); });
    g_object_set_data_full(G_OBJECT(skeleton), callers_key,
                           new WindowCallers(WindowCallers::expected_windows()),
                           [](gpointer data) { delete static_cast<WindowCallers*>(data); });
    return skeleton;
}

} // namespace orvalo::engine
