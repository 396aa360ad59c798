#include "engine/guarded_skeleton.hpp"

#include <string_view>

#include "bus/names.hpp"

namespace orvalo::engine {
namespace {

struct GuardedSkeleton {
    OrvaloBusEngineSkeleton parent;
};
struct GuardedSkeletonClass {
    OrvaloBusEngineSkeletonClass parent_class;
};

constexpr const char* guard_key = "orvalo-property-guard";

// The generated table, whose method and property handlers the guarded one passes calls on to.
const GDBusInterfaceVTable* generated_vtable(GDBusInterfaceSkeleton* skeleton) {
    auto* parent = static_cast<GDBusInterfaceSkeletonClass*>(
        g_type_class_peek(ORVALO_BUS_TYPE_ENGINE_SKELETON));
    return parent->get_vtable(skeleton);
}

// The interface's error as a GError the connection answers with by its D-Bus name (an error
// made with g_dbus_error_set_dbus_error would go out under an unmapped name).
GQuark failed_quark() {
    static const GQuark quark = [] {
        const GQuark made = g_quark_from_static_string("orvalo-engine-error");
        g_dbus_error_register_error(made, 0, std::string(bus::failed_error).c_str());
        return made;
    }();
    return quark;
}

gboolean guarded_set_property(GDBusConnection* connection, const gchar* sender,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* property_name, GVariant* value, GError** error,
                              gpointer user_data) {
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
    static GDBusInterfaceVTable vtable = [skeleton] {
        GDBusInterfaceVTable copy = *generated_vtable(skeleton);
        copy.set_property = guarded_set_property;
        return copy;
    }();
    return &vtable;
}

void guarded_class_init(gpointer klass, gpointer) {
    G_DBUS_INTERFACE_SKELETON_CLASS(klass)->get_vtable = guarded_get_vtable;
}

GType guarded_skeleton_type() {
    static const GType type = g_type_register_static_simple(
        ORVALO_BUS_TYPE_ENGINE_SKELETON, "OrvaloGuardedEngineSkeleton",
        sizeof(GuardedSkeletonClass), guarded_class_init, sizeof(GuardedSkeleton), nullptr,
        GTypeFlags(0));
    return type;
}

} // namespace

OrvaloBusEngine* guarded_engine_skeleton_new(PropertyGuard guard) {
    auto* skeleton = static_cast<OrvaloBusEngine*>(g_object_new(guarded_skeleton_type(), nullptr));
    g_object_set_data_full(G_OBJECT(skeleton), guard_key, new PropertyGuard(std::move(guard)),
                           [](gpointer data) { delete static_cast<PropertyGuard*>(data); });
    return skeleton;
}

} // namespace orvalo::engine
