/*
 * Checks that the glib holders take, share and drop ownership exactly once, for objects, errors,
 * lists and byte buffers. The object tests start from a GObject with a single reference, which
 * adopting hands to the holder. A weak-reference callback records its end, because the count
 * cannot be read once the object is freed.
 */
#include "shell/glib_holder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumenarch::shell {
namespace {

// A plain GObject whose references the test counts.
struct CountedObject {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool gone = false;
  static void on_gone(gpointer self, GObject*) { static_cast<CountedObject*>(self)->gone = true; }
  // The callback keeps this address, so a CountedObject must not be copied or moved.
  CountedObject() { g_object_weak_ref(object, on_gone, this); }
  ~CountedObject() {
    // An object that outlives the test's record would otherwise write to a dead flag later.
    if (!gone) g_object_weak_unref(object, on_gone, this);
  }
  guint refs() const { return gone ? 0 : object->ref_count; }
};

TEST(GlibHolder, AdoptTakesOverTheReferenceAndRefAddsOne) {
  CountedObject c;
  {
    auto added = glib::ref(c.object);
    EXPECT_EQ(c.refs(), 2u);
  }
  EXPECT_EQ(c.refs(), 1u);
  {
    auto adopted = glib::adopt(c.object);
    EXPECT_EQ(c.refs(), 1u);
  }
  EXPECT_TRUE(c.gone);
}

TEST(GlibHolder, MovedReferenceIsDroppedOnceByItsLastHolder) {
  CountedObject c;
  auto a = glib::adopt(c.object);
  glib::Object<GObject> b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), c.object);
  glib::Object<GObject> d;
  d = std::move(b);
  EXPECT_EQ(c.refs(), 1u);
  d = nullptr;
  EXPECT_TRUE(c.gone);
}

TEST(GlibHolder, ReleaseHandsTheReferenceOnAndResetDropsTheOldOne) {
  CountedObject first, second;
  auto h = glib::adopt(first.object);
  // Release empties the holder without dropping the reference, and reset(out) takes it back
  // without adding one, so the count stays at 1 throughout.
  GObject* out = h.release();
  EXPECT_FALSE(h);
  EXPECT_EQ(first.refs(), 1u);
  h.reset(out);
  h.reset(second.object);
  EXPECT_TRUE(first.gone);
  EXPECT_EQ(second.refs(), 1u);
  h.reset();
  EXPECT_TRUE(second.gone);
  auto none = glib::Object<GObject>::ref(nullptr);
  EXPECT_FALSE(none);
}

TEST(GlibHolder, ErrorOutParameterIsFilledAndFreed) {
  glib::Error error;
  g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_FAILED, "first");
  ASSERT_TRUE(error);
  // Asking again drops the first, as g_set_error wants an empty slot.
  g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_FAILED, "second");
  EXPECT_STREQ(error->message, "second");
}

// The freeing function is a template argument and receives only the item, so its record has to go
// through a global.
std::vector<std::string>* g_freed = nullptr;
void note_freed(char* s) {
  g_freed->push_back(s);
  g_free(s);
}

TEST(GlibHolder, ListFreesEachItemThenItsCells) {
  std::vector<std::string> freed;
  g_freed = &freed;
  {
    glib::List<char, note_freed> list;
    GList* l = nullptr;
    for (const char* s : {"a", "b", "c"}) l = g_list_append(l, g_strdup(s));
    list.reset(l);
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"a", "b", "c"}));
  g_freed = nullptr;
}

TEST(GlibHolder, BytesRefSharesOneBuffer) {
  auto bytes = glib::Bytes::adopt(g_bytes_new("xy", 2));
  auto again = glib::Bytes::ref(bytes.get());
  // Only the second reference keeps the buffer alive from here on.
  bytes.reset();
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(again.get(), &size));
  EXPECT_EQ(std::string(data, size), "xy");
}

}  // namespace
}  // namespace lumenarch::shell
