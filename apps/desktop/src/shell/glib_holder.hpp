#pragma once
// One owned reference to a GLib or GObject value, dropped where the holder
// ends. Adopting takes over a reference the caller already owns (what a
// "transfer full" call returns); `ref` takes a new one. A value handed on
// leaves by `release()`, so a transfer reads as one.
#include <glib-object.h>

#include <utility>

namespace lumenarch::shell::glib {

template <class T, auto Free, auto Ref = nullptr>
class Holder {
 public:
  Holder() = default;
  Holder(std::nullptr_t) {}
  ~Holder() { reset(); }
  Holder(Holder&& o) noexcept : p_(o.release()) {}
  Holder& operator=(Holder&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  static Holder adopt(T* p) { return Holder(p); }
  static Holder ref(T* p)
    requires(Ref != nullptr)
  {
    return Holder(p ? static_cast<T*>(Ref(p)) : nullptr);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  // For an out parameter (`GError** error`): whatever was held goes first.
  T** out() {
    reset();
    return &p_;
  }

 private:
  explicit Holder(T* p) : p_(p) {}
  T* p_ = nullptr;
};

namespace detail {
inline gpointer object_ref(gpointer p) { return g_object_ref(p); }
inline void object_unref(gpointer p) { g_object_unref(p); }
inline void chars_free(gpointer p) { g_free(p); }
}  // namespace detail

// Any GObject: widgets' floating references aside, which GTK sinks itself.
template <class T>
using Object = Holder<T, detail::object_unref, detail::object_ref>;
using Chars = Holder<gchar, detail::chars_free>;
using Strv = Holder<gchar*, g_strfreev>;
using Error = Holder<GError, g_error_free>;
using Bytes = Holder<GBytes, g_bytes_unref, g_bytes_ref>;
using Variant = Holder<GVariant, g_variant_unref, g_variant_ref>;
using Source = Holder<GSource, g_source_unref, g_source_ref>;
using MainLoop = Holder<GMainLoop, g_main_loop_unref, g_main_loop_ref>;

namespace detail {
template <class Item, void (*FreeItem)(Item*)>
void list_free(GList* l) {
  for (GList* i = l; i; i = i->next) FreeItem(static_cast<Item*>(i->data));
  g_list_free(l);
}
}  // namespace detail

// A list whose cells and items are both owned; `FreeItem` drops one item.
template <class Item, void (*FreeItem)(Item*)>
using List = Holder<GList, detail::list_free<Item, FreeItem>>;

template <class T>
Object<T> adopt(T* p) { return Object<T>::adopt(p); }
template <class T>
Object<T> ref(T* p) { return Object<T>::ref(p); }

}  // namespace lumenarch::shell::glib
