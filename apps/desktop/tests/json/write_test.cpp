// Writers: float layout, escaping, key order, the pretty form, round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/display.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::json {
namespace {

// Writes one number as the whole text, with no object or array around it, so the tests below see
// exactly what `real` puts out.
std::string float_text(double v) {
  std::string out;
  Writer w(out);
  w.real(v);
  return out;
}

TEST(Write, FloatLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows pin both switches between plain digits and an exponent: 1e15 is written out but 1e16
  // is not, and 1.5e-5 is written out but 1.5e-6 is not. Whole numbers in plain form keep a ".0",
  // so 340.0 does not turn into an integer in the text. 9007199254740993 is 2^53 + 1, which no
  // double holds, so the literal is already ...992 before the writer sees it. NaN and the
  // infinities have no JSON form and come out as null.
  const Case cases[] = {
      {0.1, "0.1"},
      {340.0, "340.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-7, "1e-7"},
      {1.5e-6, "1.5e-6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {220.00000000000003, "220.00000000000003"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(Write, FloatsReadBackExactly) {
  // The fixed seed makes a failing number come up again on the next run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values reach every exponent, both signs and the subnormals.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs are written as null, so they could not come back as floats.
    if (!std::isfinite(d)) continue;
    std::string text = float_text(d);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->is_float()) << text;
    double got = back->as_float();
    // The bytes are compared because == would take -0.0 and 0.0 for the same number.
    ASSERT_EQ(std::memcmp(&d, &got, sizeof d), 0) << text;
  }
}

TEST(Write, StringsEscapeOnlyQuoteBackslashAndControls) {
  std::string s = "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f é中😀";
  // The NUL is added separately, since a std::string built from a plain literal ends at the first
  // NUL.
  s.push_back('\0');
  std::string out;
  append_string(out, s);
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é中😀\\u0000\"");
  auto back = parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), s);
}

TEST(Write, RecordsKeepTheirOrderValuesSortTheirKeys) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.field("zeta", 1);
  // An empty optional given to `field` keeps its key and writes null, while `field_if` on the next
  // line leaves the key out altogether.
  w.field("alpha", std::optional<std::string>());
  w.field_if("skipped", std::optional<int>());
  w.field("list", std::vector<int>{});
  // The object is built as b, a and the map below as y, x, yet both come out sorted. Only the
  // fields written directly on the writer keep the order of the calls.
  w.field("nested", Value(Object{{"b", 1}, {"a", Value::array()}}));
  w.field("map", std::map<std::string, std::string>{{"y", "1"}, {"x", "2"}});
  w.field("neg", -5);
  // This is 2^64 - 1, beyond any signed 64-bit integer and not exact as a double, so it must be
  // written from the unsigned value.
  w.field("big", std::uint64_t{18446744073709551615u});
  w.field("flag", true);
  w.end_object();
  EXPECT_EQ(out, R"({"zeta":1,"alpha":null,"list":[],"nested":{"a":[],"b":1},"map":{"x":"2","y":"1"},"neg":-5,"big":18446744073709551615,"flag":true})");
}

TEST(Write, EntryWritersAddTheCommaOnlyAfterTheFirstMember) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.write(1);
  w.write(2);
  w.end_array();
  // The comma belongs to the nesting level: closing the first array must leave the outer object
  // knowing that it already has a member, while the array opened next starts without one.
  w.key("b");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,2],"b":[]})");
}

// Each level indents by two spaces and a filled container puts every item on its own line, but an
// empty one stays closed up as [] or {}, also when nested or at the top.
TEST(Write, PrettyLayout) {
  std::string out;
  Writer w(out, Style::Pretty);
  w.begin_object();
  w.key("screenshot_shortcuts");
  w.begin_object();
  w.field("capture", "F1");
  w.field("paste", "F3");
  w.end_object();
  w.field("theme", "light");
  w.field("library_root", std::optional<std::string>());
  w.field("prompt", "请描述");
  w.field("empty_list", std::vector<int>{});
  w.field("empty_object", Value::object());
  w.field("list", std::vector<int>{1, 2});
  w.field("last", false);
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"screenshot_shortcuts\": {\n"
            "    \"capture\": \"F1\",\n"
            "    \"paste\": \"F3\"\n"
            "  },\n"
            "  \"theme\": \"light\",\n"
            "  \"library_root\": null,\n"
            "  \"prompt\": \"请描述\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"last\": false\n"
            "}");
  EXPECT_EQ(to_pretty_string(*parse("[]")), "[]");
  EXPECT_EQ(to_pretty_string(*parse(R"({"a":[{}]})")), "{\n  \"a\": [\n    {}\n  ]\n}");
}

// A document of mixed records, written, parsed and written again: the two
// texts agree and the values compare equal.
Value mixed_document(int records) {
  // A fixed seed gives the same document on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  Array items;
  for (int i = 0; i < records; ++i) {
    Object o;
    o.insert_or_assign("id", "01J" + std::to_string(i));
    o.insert_or_assign("name", "图片 \"" + std::to_string(i) + "\"\n\t\\");
    // The cast widens before multiplying: a 32-bit draw times 1000003 stays below about 4.3e15,
    // which fits 64 bits but would wrap in 32.
    o.insert_or_assign("size", static_cast<std::uint64_t>(rng()) * 1000003u);
    // The remainder is 0 to 99999, so the value runs from -1 to -100000 and is never zero. The
    // cast to signed comes first because negating the unsigned draw would wrap.
    o.insert_or_assign("offset", Value::negative(-static_cast<std::int64_t>(rng() % 100000) - 1));
    o.insert_or_assign("ratio", static_cast<double>(rng()) / 7.0);
    o.insert_or_assign("tiny", 1e-300 * (i + 1));
    o.insert_or_assign("hidden", i % 3 == 0);
    o.insert_or_assign("missing", nullptr);
    o.insert_or_assign("tags", Array{Value("a"), Value(i), Value(0.5), Value(Object{{"k", "v"}})});
    o.insert_or_assign("control", std::string("\x01\x1f\x7f", 3));
    items.emplace_back(std::move(o));
  }
  return Value(Object{{"items", Value(std::move(items))}, {"count", records}});
}

TEST(Write, LargeMixedDocumentRoundTrips) {
  Value doc = mixed_document(3000);
  std::string text = to_string(doc);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(to_string(*back), text);
  auto pretty = parse(to_pretty_string(doc));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, doc);
}

TEST(Display, ValueDescriptions) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(false)), "boolean `false`");
  EXPECT_EQ(describe(Value(5)), "integer `5`");
  EXPECT_EQ(describe(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
  // Descriptions never use the exponent here, unlike the writer, which gives 1e16 for the same
  // value.
  EXPECT_EQ(describe(Value(1e16)), "floating point `10000000000000000.0`");
  EXPECT_EQ(describe(Value(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe(Value(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(describe(Value(220.00000000000003)), "floating point `220.00000000000003`");
  // The text is 2^64, one more than an unsigned 64-bit integer holds, so it parses as a float. The
  // shortest digits that identify the double are padded with zeros, hence ...552000 instead of
  // ...551616.
  EXPECT_EQ(describe(*parse("18446744073709551616")), "floating point `18446744073709552000.0`");
  EXPECT_EQ(describe(Value("a\"b\\c\n\r\t")), "string \"a\\\"b\\\\c\\n\\r\\t\"");
  // The length of 8 is needed because the text starts with a NUL. The bytes c2 85 are one
  // character, U+0085, and are described by code point, while é and the apostrophe stay as they
  // are.
  EXPECT_EQ(describe(Value(std::string("\0\x1b\x7f\xc2\x85é'", 8))), "string \"\\0\\u{1b}\\u{7f}\\u{85}é'\"");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

TEST(Display, NameLists) {
  std::vector<std::string_view> one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
}

// Shape mode: the TypeScript type of what a writer writes, from the C++
// types written where there are some, and records named through the sink.
struct ShapeInner {
  std::string name;
  void to_json(Writer& w) const {
    w.begin_object();
    w.field("name", name);
    w.end_object();
  }
};

// Its `to_json` serves both modes: typed fields, an optional that may be null, one that may be
// missing, and members written by hand with no C++ type behind them.
struct ShapeOuter {
  std::optional<ShapeInner> inner;
  std::vector<ShapeInner> items;
  std::optional<std::string> note;
  void to_json(Writer& w) const {
    w.begin_object();
    w.field("count", 3);
    w.field("inner", inner);
    w.field("items", items);
    w.field_if("note", note);
    w.field("map", std::map<std::string, double>{});
    w.key("by hand");
    w.null();
    w.key("loop");
    w.begin_array();
    w.end_array();
    w.key("open");
    w.begin_object();
    w.end_object();
    w.end_object();
  }
};

class NamingSink final : public ShapeSink {
 public:
  std::string record(std::string_view type_id, void (*write_default)(Writer&)) override {
    const std::string name = type_id.find("ShapeInner") != std::string_view::npos ? "Inner" : "Outer";
    // The entry goes in before the body is written, so a record met again, even inside itself,
    // returns its name at once instead of being written twice or without end.
    if (!seen.emplace(name, "").second) return name;
    std::string out;
    Writer w(out, *this);
    write_default(w);
    // The body is stored only now, because writing it can call `record` on this same sink for the
    // records inside.
    seen[name] = out;
    return name;
  }
  std::map<std::string, std::string> seen;
};

TEST(Write, ShapeModeWritesTypesAndNamesRecords) {
  NamingSink sink;
  std::string out;
  Writer w(out, sink);
  ShapeOuter two;
  // The contents must not show in the type: two items still give one Array<Inner>, and the empty
  // `inner` still gives its full type.
  two.items = {{"x"}, {"y"}};
  w.write(std::vector<ShapeOuter>{two});
  EXPECT_EQ(out, "Array<Outer>");
  // `note` is marked with "?" because `field_if` may omit it, while `inner` is always present and
  // so gets "| null". A hand-written null or an empty hand-written array offers nothing to infer
  // from and becomes unknown. The key with a space has to be quoted.
  EXPECT_EQ(sink.seen["Outer"],
            "{ count: number; inner: Inner | null; items: Array<Inner>; note?: string; map: Record<string, number>; "
            "\"by hand\": unknown; loop: Array<unknown>; open: Record<string, unknown> }");
  EXPECT_EQ(sink.seen["Inner"], "{ name: string }");

  // The same writer out of shape mode is unchanged.
  ShapeOuter one;
  one.items = {{"x"}};
  EXPECT_EQ(to_json_string(one),
            R"({"count":3,"inner":null,"items":[{"name":"x"}],"map":{},"by hand":null,"loop":[],"open":{}})");
}

// Items written by hand are the alternatives of the array's type.
TEST(Write, ShapeModeArraysOfHandWrittenItems) {
  NamingSink sink;
  std::string out;
  Writer w(out, sink);
  w.begin_array();
  w.string("a");
  // No C++ element type is known here, so each call adds its own type to the union.
  w.integer(1);
  w.end_array();
  EXPECT_EQ(out, "Array<string | number>");
}

}  // namespace
}  // namespace lumenarch::json
