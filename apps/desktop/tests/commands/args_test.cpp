// Argument descriptions: what the command reference reads from a struct's
// field list.
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace lumenarch::commands {
namespace {

// An element type for items. The name given to its record, not the C++ type, is what shows up as
// "struct Nested".
struct Nested {
  std::string x;
  static const json::RecordInfo& json_record() {
    static const auto info = json::record<Nested>("Nested", json::Unknown::Ignore, {json::required<&Nested::x>("x")});
    return info;
  }
};

// Covers each presence and a range of types. Only the initialisers of limit and offset reach the
// description, as the fallbacks "500" and "7"; flag has one too, but as a required field it shows
// none.
struct Described {
  std::string name;
  std::optional<std::vector<std::string>> tags;
  std::int64_t limit = 500;
  std::uint64_t offset = 7;
  bool flag = false;
  std::optional<double> ratio;
  std::vector<Nested> items;
  std::map<std::string, std::int32_t> counts;
  std::optional<json::Value> extra;
  // Built on the first call and shared afterwards, so the reference stays valid for the rest of
  // the program.
  static const ArgsInfo& args() {
    using A = Described;
    static const ArgsInfo info =
        args_info<A>({required<&A::name>("name"), optional<&A::tags>("tags"), defaulted<&A::limit>("limit"),
                      defaulted<&A::offset>("offset"), required<&A::flag>("flag"), optional<&A::ratio>("ratio"),
                      required<&A::items>("items"), required<&A::counts>("counts"), optional<&A::extra>("extra")});
    return info;
  }
};

TEST(ArgsInfo, DescribesEachFieldInDeclaredOrder) {
  // For a sequence, item names the element type, and for a map the type of its values. An optional
  // field shows the type inside it, with the optional part told by presence alone.
  struct Row {
    std::string key;
    Presence presence;
    std::string type;
    std::string item;
    std::string fallback;
  };
  const std::vector<Row> expected = {
      {"name", Presence::Required, "a string", "", ""},
      {"tags", Presence::Optional, "a sequence", "a string", ""},
      {"limit", Presence::Defaulted, "i64", "", "500"},
      {"offset", Presence::Defaulted, "u64", "", "7"},
      {"flag", Presence::Required, "a boolean", "", ""},
      {"ratio", Presence::Optional, "f64", "", ""},
      {"items", Presence::Required, "a sequence", "struct Nested", ""},
      {"counts", Presence::Required, "a map", "i32", ""},
      {"extra", Presence::Optional, "any value", "", ""},
  };
  const auto& fields = Described::args().fields;
  // Must stop the test on a mismatch, because the loop indexes both lists with one counter.
  ASSERT_EQ(fields.size(), expected.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ArgField& f = fields[i];
    const Row& r = expected[i];
    EXPECT_EQ(f.key, r.key);
    EXPECT_EQ(f.presence, r.presence) << r.key;
    EXPECT_EQ(f.type, r.type) << r.key;
    EXPECT_EQ(f.item, r.item) << r.key;
    EXPECT_EQ(f.fallback, r.fallback) << r.key;
  }
}

// Two path fields beside an ordinary string, to show that the rule on NUL belongs to the path
// descriptors and not to strings in general.
struct Paths {
  std::string path;
  std::optional<std::vector<std::string>> sources;
  std::string name;
  static const ArgsInfo& args() {
    using A = Paths;
    static const ArgsInfo info = args_info<A>(
        {required_path<&A::path>("path"), optional_path<&A::sources>("sources"), required<&A::name>("name")});
    return info;
  }
};

TEST(ArgsInfo, PathArgumentsRefuseAnEmbeddedNul) {
  // Built by count, since a "\0" literal converted to a string would end at the NUL and be empty.
  const std::string nul(1, '\0');
  struct Case {
    json::Value args;
    std::string error;  // empty: decoded
  };
  auto object = [](std::string path, json::Value sources, std::string name) {
    return json::Value(json::Object{{"path", json::Value(std::move(path))}, {"sources", std::move(sources)},
                                    {"name", json::Value(std::move(name))}});
  };
  const std::string refused = "a path must not contain a NUL character";
  // In the second case a C call would stop at the NUL and see /a/b.png, while the full string ends
  // in c.gif. In the third, one bad element refuses the whole list although "/ok" comes before it.
  const std::vector<Case> cases = {
      {object("/a/b.png", json::Value(nullptr), "n" + nul), ""},  // not a path: kept as sent
      {object("/a/b.png" + nul + "/../c.gif", json::Value(nullptr), "n"),
       "invalid args `path` for command `probe`: " + refused},
      {object("/a", json::Value(json::Array{json::Value("/ok"), json::Value("/x" + nul)}), "n"),
       "invalid args `sources` for command `probe`: " + refused},
      {object("/a", json::Value(json::Array{json::Value("/ok")}), "n"), ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_args<Paths>(json::CommandArgs("probe", c.args));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      // Comparing sizes shows that the name was not cut at its NUL: "n" and the NUL make 2.
      EXPECT_EQ(decoded->name.size(), c.args.find("name")->as_string().size());
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumenarch::commands
