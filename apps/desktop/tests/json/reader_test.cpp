// The record-reader kit: every message of the reading rules, from a parsed
// value and straight from text, with the edge cases that matter.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/command_args.hpp"
#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace lumenarch::json::test {

// Sample types and the checks that read JSON into them along two paths: from_value takes a parsed
// Value, from_text works on the text itself. Each record describes its fields in a static table
// whose order decides both the name lists in the messages and the positions in the array form. The
// main table runs its inputs down both paths, because the results differ: from_text adds a line
// and column, refuses repeated record keys and meets keys in document order. The later tests cover
// CommandArgs, which reads single keys of a command's arguments, and type_name.
enum class Color { Red, Green, DarkBlue };
// The type_identity argument carries no data; it only selects the overload for Color, so the
// function must stay in the namespace of the enum to be found by argument-dependent lookup. The
// spellings are matched exactly, so "Red" is refused.
const EnumInfo& json_enum(std::type_identity<Color>) {
  static const EnumInfo info =
      make_enum<Color>({{"red", Color::Red}, {"green", Color::Green}, {"dark_blue", Color::DarkBlue}});
  return info;
}

struct Inner {
  std::string name;
  std::optional<std::uint32_t> width;
  static const RecordInfo& json_record() {
    // With two entries the error text reads "`name` or `width`". In the array form name is element
    // 0 and width element 1, and both must be present even though width is optional.
    static const auto info = record<Inner>("Inner", Unknown::Reject, {
        required<&Inner::name>("name"),
        optional<&Inner::width>("width"),
    });
    return info;
  }
};

// Has one field for each kind of value the reader tests need, with integers of several widths so
// that range checks can be told apart. Only text is required, so the other cases can be written
// with just that field and the one under test.
struct Probe {
  std::string text;
  std::optional<bool> flag;
  std::optional<double> real;
  std::optional<std::int64_t> integer;
  std::optional<std::uint8_t> small;
  std::optional<std::uint32_t> big;
  std::vector<std::string> list;
  std::optional<Inner> inner;
  std::optional<Color> color;
  static const RecordInfo& json_record() {
    using R = Probe;
    // The order of these nine entries is fixed by the tests: kProbeKeys repeats it, and the array
    // cases supply their elements in it. A new or moved field means changing both, as well as the
    // count of 9 in the expected messages.
    static const auto info = record<R>("Probe", Unknown::Reject, {
        required<&R::text>("text"),
        optional<&R::flag>("flag"),
        optional<&R::real>("real"),
        optional<&R::integer>("integer"),
        optional<&R::small>("small"),
        optional<&R::big>("big"),
        defaulted<&R::list>("list"),
        optional<&R::inner>("inner"),
        optional<&R::color>("color"),
    });
    return info;
  }
};

// Ignores unknown keys; `count` has a default.
struct Open {
  std::string a;
  // The initializer is what remains when the key or element is left out. An explicit null does not
  // fall back to it and is refused as a wrong type.
  std::int64_t count = 7;
  // A Value takes JSON of any type, including null, and is null itself when nothing was read.
  Value extra;
  static const RecordInfo& json_record() {
    static const auto info = record<Open>("Open", Unknown::Ignore, {
        required<&Open::a>("a"),
        defaulted<&Open::count>("count"),
        defaulted<&Open::extra>("extra"),
    });
    return info;
  }
};

struct One {
  std::string only;
  static const RecordInfo& json_record() {
    static const auto info = record<One>("One", Unknown::Reject, {required<&One::only>("only")});
    return info;
  }
};

struct Two {
  std::string a, b;
  static const RecordInfo& json_record() {
    static const auto info = record<Two>("Two", Unknown::Reject, {required<&Two::a>("a"), required<&Two::b>("b")});
    return info;
  }
};

// read_string comes first, so a value of the wrong type gets the usual type message and only a
// real but empty string gets this one. The error has no position; the from_text path adds it.
ReadResult<std::string> non_empty(const Value& v) {
  std::string s;
  if (auto r = read_string(v, s); !r) return std::unexpected(r.error());
  if (s.empty()) return read_error(invalid_value(describe(v), "a non-empty string"));
  return s;
}

struct WithCustom {
  std::string label;
  static const RecordInfo& json_record() {
    static const auto info =
        record<WithCustom>("WithCustom", Unknown::Ignore, {custom<&WithCustom::label, non_empty>("label", Presence::Required)});
    return info;
  }
};

// Parse errors get the prefix "parse: " so that a mistake in a test's input cannot pass for a
// message of the reader.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().display();
  auto r = from_value<T>(*v);
  return r ? std::string("ok") : r.error().display();
}

// There is no separate parse step here, so syntax errors and reading errors come back through the
// same result, both with a position.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("ok") : r.error().display();
}

struct Case {
  std::string input;
  std::string from_value;  // "ok" when it reads
  std::string from_text;
};
void PrintTo(const Case& c, std::ostream* os) { *os << lumenarch::testing::case_label(c.input); }

class ProbeCases : public ::testing::TestWithParam<Case> {};

// Runs one input down both paths, with a separate expectation for each, since an input may be
// accepted by one path and refused by the other.
TEST_P(ProbeCases, BothPaths) {
  EXPECT_EQ(value_error<Probe>(GetParam().input), GetParam().from_value) << GetParam().input;
  EXPECT_EQ(text_error<Probe>(GetParam().input), GetParam().from_text) << GetParam().input;
}

// Has to list the same names in the same order as the record of Probe. From three fields on, the
// list is introduced with "one of".
const std::string kProbeKeys = "one of `text`, `flag`, `real`, `integer`, `small`, `big`, `list`, `inner`, `color`";

// The position of a refused scalar is its last byte, but a refused map or sequence is reported
// just before its opening bracket: the 5 in {"text":5} gives column 9, the map in {"text":{"a":1}}
// column 8. An integer outside the range is an invalid value, while a number with a fraction or
// exponent is an invalid type, even 1.0. In the array case that reports length 7, six elements
// fill text to big, list may be absent, and inner at index 7 is the first one missed.
INSTANTIATE_TEST_SUITE_P(Table, ProbeCases, ::testing::Values(
    Case{R"({"text":null})", "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 12"},
    Case{R"({"text":5})", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string at line 1 column 9"},
    Case{R"({"text":{"a":1}})", "invalid type: map, expected a string", "invalid type: map, expected a string at line 1 column 8"},
    Case{R"({})", "missing field `text`", "missing field `text` at line 1 column 2"},
    Case{R"({"flag":true})", "missing field `text`", "missing field `text` at line 1 column 13"},
    // A repeated key: the parsed value keeps the last; text reading refuses it.
    Case{R"({"text":"a","text":"b"})", "ok", "duplicate field `text` at line 1 column 18"},
    // The parsed value is visited in key order, text in document order.
    Case{R"({"zzz":1,"text":5})", "invalid type: integer `5`, expected a string", "unknown field `zzz`, expected " + kProbeKeys + " at line 1 column 6"},
    Case{R"({"aaa":1,"text":5})", "unknown field `aaa`, expected " + kProbeKeys, "unknown field `aaa`, expected " + kProbeKeys + " at line 1 column 6"},
    Case{R"({"flag":1,"zzz":1})", "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
    Case{R"({"zzz":1})", "unknown field `zzz`, expected " + kProbeKeys, "unknown field `zzz`, expected " + kProbeKeys + " at line 1 column 6"},
    Case{R"({"text":"a","real":10})", "ok", "ok"},
    Case{R"({"text":"a","integer":1.5})", "invalid type: floating point `1.5`, expected i64", "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
    Case{R"({"text":"a","integer":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
    Case{R"({"text":"a","integer":-9223372036854775808})", "ok", "ok"},
    Case{R"({"text":"a","big":-1})", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
    Case{R"({"text":"a","big":4294967296})", "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
    Case{R"({"text":"a","big":4294967295})", "ok", "ok"},
    Case{R"({"text":"a","big":1e3})", "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
    Case{R"({"text":"a","small":256})", "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8 at line 1 column 23"},
    Case{R"({"text":"a","small":1.0})", "invalid type: floating point `1.0`, expected u8", "invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
    Case{R"({"text":"a","real":"1"})", "invalid type: string \"1\", expected f64", "invalid type: string \"1\", expected f64 at line 1 column 22"},
    Case{R"({"text":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
    Case{R"({"text":"a","list":null})", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence at line 1 column 23"},
    Case{R"({"text":"a","list":[1]})", "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string at line 1 column 21"},
    Case{R"({"text":"a","inner":"x"})", "invalid type: string \"x\", expected struct Inner", "invalid type: string \"x\", expected struct Inner at line 1 column 23"},
    Case{R"({"text":"a","inner":[]})", "invalid length 0, expected struct Inner with 2 elements", "invalid length 0, expected struct Inner with 2 elements at line 1 column 22"},
    Case{R"({"text":"a","inner":["n"]})", "invalid length 1, expected struct Inner with 2 elements", "invalid length 1, expected struct Inner with 2 elements at line 1 column 25"},
    Case{R"({"text":"a","inner":["n",1]})", "ok", "ok"},
    Case{R"({"text":"a","inner":["n",1,2]})", "invalid length 3, expected fewer elements in array", "invalid length 3, expected fewer elements in array at line 1 column 29"},
    Case{R"({"text":"a","inner":{"name":"n","w":1}})", "unknown field `w`, expected `name` or `width`", "unknown field `w`, expected `name` or `width` at line 1 column 35"},
    Case{R"({"text":"a","inner":{}})", "missing field `name`", "missing field `name` at line 1 column 22"},
    Case{R"({"text":"a","color":"blue"})", "unknown variant `blue`, expected one of `red`, `green`, `dark_blue`", "unknown variant `blue`, expected one of `red`, `green`, `dark_blue` at line 1 column 26"},
    Case{R"({"text":"a","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `dark_blue`", "unknown variant `Red`, expected one of `red`, `green`, `dark_blue` at line 1 column 25"},
    Case{R"({"text":"a","color":{"green":null}})", "ok", "ok"},
    Case{R"({"text":"a","color":{}})", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key at line 1 column 22"},
    Case{R"({"text":"a","color":{"red":null,"green":null}})", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key at line 1 column 45"},
    Case{R"({"text":"a","color":{"red":1}})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit at line 1 column 29"},
    Case{R"({"text":"a","color":5})", "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map at line 1 column 21"},
    Case{R"({"text":"a","color":["red"]})", "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map at line 1 column 20"},
    Case{R"(5)", "invalid type: integer `5`, expected struct Probe", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
    Case{R"("s")", "invalid type: string \"s\", expected struct Probe", "invalid type: string \"s\", expected struct Probe at line 1 column 3"},
    Case{R"(null)", "invalid type: null, expected struct Probe", "invalid type: null, expected struct Probe at line 1 column 4"},
    Case{R"([])", "invalid length 0, expected struct Probe with 9 elements", "invalid length 0, expected struct Probe with 9 elements at line 1 column 2"},
    // In the array form an optional field still needs its element; a defaulted one may be left off.
    Case{R"(["t",null,null,null,null,null])", "invalid length 7, expected struct Probe with 9 elements", "invalid length 7, expected struct Probe with 9 elements at line 1 column 30"},
    Case{R"(["t",true,1.5,-3,255,0,["x"],null,"red"])", "ok", "ok"},
    Case{R"(["t",true,1.5,-3,256,0,["x"],null,"red"])", "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8 at line 1 column 20"}));

// One text goes through both paths and must give the same record. It uses limits that still fit,
// 255 for u8 and 4294967295 for u32, and puts the keys in another order than the record.
TEST(Reader, ReadsEveryFieldType) {
  const std::string text =
      R"({"text":"","flag":null,"real":10,"color":"dark_blue","inner":{"name":"n","width":4294967295},"list":["x","y"],"integer":-3,"small":255,"big":0})";
  for (bool from_text_path : {false, true}) {
    auto r = from_text_path ? from_text<Probe>(text) : from_value<Probe>(*parse(text));
    ASSERT_TRUE(r) << r.error().display();
    // An empty string satisfies a required field; only a missing key does not.
    EXPECT_EQ(r->text, "");
    // For an optional field null reads as no value, the same as leaving the key out.
    EXPECT_FALSE(r->flag);
    // A field of type double also accepts an integer, so 10 becomes 10.0.
    EXPECT_EQ(r->real, 10.0);
    EXPECT_EQ(r->color, Color::DarkBlue);
    ASSERT_TRUE(r->inner);
    EXPECT_EQ(r->inner->width, 4294967295u);
    EXPECT_EQ(r->list, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r->integer, -3);
    EXPECT_EQ(r->small, 255);
    EXPECT_EQ(r->big, 0u);
  }
}

// The table above shows only that this input is accepted. Here the value is checked too: parse has
// already dropped the first "a", so the reader meets a single key.
TEST(Reader, LastDuplicateWinsFromAValue) {
  auto r = from_value<Probe>(*parse(R"({"text":"a","text":"b"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "b");
}

TEST(Reader, OpenRecordsSkipUnknownKeysAndKeepDefaults) {
  // The unknown key holds a nested array and object, so skipping it has to pass over the whole
  // value and go on with the next key.
  auto r = from_text<Open>(R"({"a":"x","other":[1,{"deep":[true,null]}],"more":"\u00e9"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->count, 7);
  EXPECT_TRUE(r->extra.is_null());
  // An array may stop before its defaulted fields, here after the first of three elements.
  auto arr = from_value<Open>(*parse(R"(["x"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->count, 7);
  auto with_value = from_text<Open>(R"(["x", 3, {"b":1,"a":[]}])");
  ASSERT_TRUE(with_value);
  EXPECT_EQ(with_value->count, 3);
  // The keys come out sorted because the value read from the text is an ordinary Value.
  EXPECT_EQ(to_string(with_value->extra), R"({"a":[],"b":1})");

  // Unknown::Ignore covers names only; an array with more elements than the record has fields is
  // still refused.
  EXPECT_EQ(value_error<Open>(R"(["x",1,null,2])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(text_error<Open>(R"(["x",1,null,2])"), "invalid length 4, expected fewer elements in array at line 1 column 14");
  EXPECT_EQ(value_error<Open>(R"({"a":"x","count":null})"), "invalid type: null, expected i64");
  EXPECT_EQ(text_error<Open>(R"({"a":"x","a":"y"})"), "duplicate field `a` at line 1 column 12");
  // The position reported for a repeated key is the byte before its colon. The space after the key
  // therefore counts and gives column 15, where the closing quote is at 14.
  EXPECT_EQ(text_error<Open>(R"({"a":"x" , "a" : "y"})"), "duplicate field `a` at line 1 column 15");
  EXPECT_EQ(text_error<Open>(R"({"a":"x"} x)"), "trailing characters at line 1 column 11");
  // A value that is skipped is still checked for syntax, so the comma before the bracket is an
  // error even under an ignored key.
  EXPECT_EQ(text_error<Open>(R"({"a":"x","b":[1,]})"), "trailing comma at line 1 column 17");
}

// The wording depends on the number of fields: a single name stands alone and two are joined by
// "or". Longer lists are covered by the Probe cases.
TEST(Reader, NameListsFollowTheFieldCount) {
  EXPECT_EQ(value_error<One>(R"({"only":"a","x":1})"), "unknown field `x`, expected `only`");
  EXPECT_EQ(value_error<Two>(R"({"a":"1","b":"2","c":1})"), "unknown field `c`, expected `a` or `b`");
}

TEST(Reader, PositionsAcrossLines) {
  EXPECT_EQ(text_error<Probe>("{\n  \"text\": \"a\",\n  \"big\": -1\n}"),
            "invalid value: integer `-1`, expected u32 at line 3 column 11");
  EXPECT_EQ(text_error<Probe>("{\n  \"text\": \"a\"\n}"), "ok");
  // A missing field is known only when the object closes, so the position is that of the closing
  // brace, here the first byte of the third line.
  EXPECT_EQ(text_error<Probe>("{\n  \"flag\": true\n}"), "missing field `text` at line 3 column 1");
}

// The custom function knows nothing of positions. In the text {"label":""} the value ends at byte
// 11, and from_text puts that column on the error the function returned.
TEST(Reader, CustomFieldsGetThePositionAfterTheirValue) {
  EXPECT_EQ(value_error<WithCustom>(R"({"label":""})"), "invalid value: string \"\", expected a non-empty string");
  EXPECT_EQ(text_error<WithCustom>(R"({"label":""})"), "invalid value: string \"\", expected a non-empty string at line 1 column 11");
  EXPECT_EQ(text_error<WithCustom>(R"({"label":"x"})"), "ok");
}

TEST(Reader, TopLevelTypes) {
  EXPECT_EQ(from_value<std::vector<std::uint32_t>>(*parse("[1,2]")).value(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(from_text<std::vector<std::uint32_t>>("[1,-2]").error().display(),
            "invalid value: integer `-2`, expected u32 at line 1 column 5");
  // A map differs from a record when it is read from text: a repeated key is no error and the last
  // value wins.
  auto m = from_text<std::map<std::string, std::string>>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("b"), "3");
  using StringMap = std::map<std::string, std::string>;
  // A map has no array form, so even an empty sequence is refused, although records accept arrays.
  EXPECT_EQ(from_value<StringMap>(*parse("[]")).error().display(),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(from_value<Color>(*parse("\"green\"")).value(), Color::Green);
  EXPECT_EQ(from_text<std::string>("").error().display(), "EOF while parsing a value at line 1 column 0");
}

// The errors are complete sentences that name the argument and the command, followed by the
// reader's own message without a position, since the arguments are already a parsed Value.
TEST(CommandArgs, RequiredOptionalAndTheirTexts) {
  Value args = *parse(R"({"name":"x","count":5,"none":null,"inner":{"name":1}})");
  CommandArgs a("ping", args);
  EXPECT_EQ(a.required<std::string>("name").value(), "x");
  EXPECT_EQ(a.required<std::string>("missing").error(),
            "invalid args `missing` for command `ping`: command ping missing required key missing");
  EXPECT_EQ(a.required<std::string>("count").error(),
            "invalid args `count` for command `ping`: invalid type: integer `5`, expected a string");
  // A null argument counts as present for required, so the complaint is about its type and not
  // about a missing key.
  EXPECT_EQ(a.required<std::string>("none").error(),
            "invalid args `none` for command `ping`: invalid type: null, expected a string");
  // For optional, null and an absent key give the same empty result. A present value of the wrong
  // type is still an error, as the name case shows.
  EXPECT_EQ(a.optional<std::int64_t>("none").value(), std::nullopt);
  EXPECT_EQ(a.optional<std::int64_t>("absent").value(), std::nullopt);
  EXPECT_EQ(a.optional<std::int64_t>("count").value(), 5);
  EXPECT_EQ(a.optional<std::int64_t>("name").error(),
            "invalid args `name` for command `ping`: invalid type: string \"x\", expected i64");
  // The message names only the outer argument; the field inside it that failed is not mentioned.
  EXPECT_EQ(a.required<Inner>("inner").error(),
            "invalid args `inner` for command `ping`: invalid type: integer `1`, expected a string");
  // Asking for a Value accepts the same null that the string reading above refuses.
  EXPECT_TRUE(a.required<Value>("none").value().is_null());
}

// Arguments that are not an object are treated like an object without the key, so the message is
// the one for a missing key and says nothing about the array.
TEST(CommandArgs, NonObjectArgumentsHaveNoKeys) {
  Value args = *parse("[1]");
  EXPECT_EQ(CommandArgs("ping", args).required<std::string>("name").error(),
            "invalid args `name` for command `ping`: command ping missing required key name");
}

TEST(CommandArgs, BytesPayload) {
  auto a = CommandArgs::bytes_payload("import_image_bytes");
  EXPECT_EQ(a.required<std::string>("name").error(),
            "invalid args `name` for command `import_image_bytes`: command import_image_bytes expected a value for key name "
            "but the IPC call used a bytes payload");
  // This tests that the result is an error, not that the optional is empty. With a bytes payload
  // even an optional key fails, while an absent key in normal arguments gives an empty optional.
  EXPECT_FALSE(a.optional<std::string>("name"));
}

// A type's name beside the reader's text for a value it does not take.
template <class T>
std::pair<std::string, std::string> name_and_refusal(std::string_view wrong) {
  auto r = from_value<T>(*parse(wrong));
  // If the value is accepted after all, the text is "read", which cannot end in ", expected ..."
  // and so makes the check fail.
  return {type_name<T>(), r ? std::string("read") : r.error().display()};
}

// Ties type_name to the messages: each pair holds the name and the text for a value the type
// refuses, and the text must end in that name. An optional goes by the name of the type inside it,
// so the optional u32 is compared as plain u32.
TEST(TypeName, IsTheNameTheReadersTextsGive) {
  const std::pair<std::string, std::string> cases[] = {
      name_and_refusal<std::string>("1"),
      name_and_refusal<bool>("1"),
      name_and_refusal<double>("\"x\""),
      name_and_refusal<float>("\"x\""),
      name_and_refusal<std::int64_t>("\"x\""),
      name_and_refusal<std::int32_t>("1.5"),
      name_and_refusal<std::uint8_t>("-1"),
      name_and_refusal<std::uint64_t>("true"),
      name_and_refusal<std::optional<std::uint32_t>>("\"x\""),
      name_and_refusal<std::vector<std::string>>("1"),
      name_and_refusal<std::map<std::string, bool>>("1"),
      name_and_refusal<Inner>("1"),
  };
  for (const auto& [name, text] : cases) EXPECT_TRUE(text.ends_with(", expected " + name)) << name << " / " << text;
  // The optional is looked through, but the elements of the vector do not appear in the name.
  EXPECT_EQ(type_name<std::optional<std::vector<Inner>>>(), "a sequence");
  // A Value refuses nothing, so there is no refusal to compare with and its name is checked
  // directly.
  EXPECT_EQ(type_name<Value>(), "any value");
}

}  // namespace lumenarch::json::test
