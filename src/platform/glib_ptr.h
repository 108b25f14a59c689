// Owning pointers for GLib, GIO, GTK and WebKit objects: each one releases its object with the
// library's own unref (or free) when it goes away, so no early return leaks a reference.
//
//   GObjectPtr<T>   any GObject (g_object_unref); `adopt` takes a "transfer full" reference,
//                   `retain` adds one of our own
//   GBytesPtr, GVariantPtr, GErrorPtr, GCharPtr, GUriPtr  the boxed and plain GLib types
//   Owned<T, fn>    any other type with its release function (a WebKit user script, a cairo
//                   surface, a toplevel widget that must be destroyed)
//
// Threads: as the wrapped object allows (GTK and WebKit objects on the main thread only).
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace zentrova::platform {

// Calls `Release` on a non-null pointer.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller was given ("transfer full").
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else keeps ("transfer none").
template <class T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// A shared reference for callbacks that must be copyable (std::function).
template <class T>
std::shared_ptr<T> share(GObjectPtr<T> object) {
  return std::shared_ptr<T>(object.release(), GObjectUnref{});
}

using GBytesPtr = Owned<GBytes, &g_bytes_unref>;
using GVariantPtr = Owned<GVariant, &g_variant_unref>;
using GErrorPtr = Owned<GError, &g_error_free>;
using GCharPtr = Owned<gchar, &g_free>;
using GUriPtr = Owned<GUri, &g_uri_unref>;

}  // namespace zentrova::platform
