#pragma once

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace standin {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_clear_error(&error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GHashTableUnref {
    void operator()(GHashTable* table) const {
        if (table != nullptr) {
            g_hash_table_unref(table);
        }
    }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GUriUnref {
    void operator()(GUri* uri) const {
        if (uri != nullptr) {
            g_uri_unref(uri);
        }
    }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

} // namespace standin
