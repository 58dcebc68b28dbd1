// The capsule of a confirmed profile and the canonical text of its hash.
#include "core/visual_profile/capsule.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::visual_profile {
namespace {

namespace lt = lumenarch::testing;
using lt::error_text;
using lt::ok;

// Keys are sorted at every level and there is no hash member, since this is the text the hash is
// computed from.
constexpr std::string_view kExampleText =
    R"({"avoid":[],"contentThemes":["t"],"must":[{"category":"light","polarity":"must","value":"dim"}],)"
    R"("prefer":[],"profileId":"p1","schemaVersion":1,"sourceScopeHash":"h","summary":"s","version":3})";
constexpr std::string_view kExampleHash = "c483f73d9495d58c5179f73043357f38aff531e6e9b0313d80382ccbc7eb3e53";

// The fixed version 3, summary s and scope hash h match the example text above, so changing them
// here breaks the expected hashes. The id doubles as the source folder id, and themes is raw JSON
// text.
void add_profile(lt::TestLibrary& l, const std::string& id, const std::string& status, const std::string& themes) {
  l.exec("INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, summary, "
         "source_scope_hash, source_payload, content_themes, created_at) VALUES (" +
         lt::sql_text(id) + ", " + lt::sql_text(id) + ", 'n', 3, " + lt::sql_text(status) + ", 's', 'h', '[]', " + lt::sql_text(themes) +
         ", 1)");
}

void add_rule(lt::TestLibrary& l, const std::string& profile, const std::string& id, const std::string& category,
              const std::string& value, const std::string& polarity, double confidence) {
  l.exec("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence) VALUES (" +
         lt::sql_text(id) + ", " + lt::sql_text(profile) + ", " + lt::sql_text(category) + ", " + lt::sql_text(value) +
         ", " + lt::sql_text(polarity) + ", " + std::to_string(confidence) + ")");
}

// The value is pasted in without escaping, so it must not contain quotes or backslashes.
std::string theme(const std::string& value) {
  return R"({"value":")" + value + R"(","supportingAssetIds":[],"coverage":1,"confidence":1})";
}

TEST(VisualProfileCapsule, TheWorkedExampleReproducesItsHash) {
  // The text and its hash are checked on their own first. If only the database part below fails,
  // the fault lies in building the capsule, not in the constants.
  EXPECT_EQ(canonical_json(*json::parse(kExampleText)), kExampleText);
  EXPECT_EQ(base::sha256_hex(kExampleText), kExampleHash);

  lt::TestLibrary l;
  add_profile(l, "p1", "confirmed", "[" + theme("t") + "]");
  add_rule(l, "p1", "r1", "light", "dim", "must", 0.5);
  auto c = ok(generation_capsule(l.db(), "p1"));
  EXPECT_EQ(c.hash, kExampleHash);
  // The written form keeps its own field order and carries the hash, so hashing this text would
  // not give the same value.
  EXPECT_EQ(json::to_json_string(c),
            R"({"schemaVersion":1,"profileId":"p1","version":3,"sourceScopeHash":"h","summary":"s",)"
            R"("must":[{"category":"light","value":"dim","polarity":"must"}],"prefer":[],"avoid":[],)"
            R"("contentThemes":["t"],"hash":")" + std::string(kExampleHash) + R"("})");
}

TEST(VisualProfileCapsule, CanonicalTextEscapesAndKeyOrder) {
  struct Case {
    json::Value value;
    std::string text;
  };
  // Only quotes, backslashes and control characters below 0x20 are escaped, with short forms where
  // JSON has them and lowercase hex otherwise; the slash, 0x7f and non-ASCII text pass through.
  // Keys sort by their characters, so a, ab, b, and A before z before é. The two large integers
  // are the limits of unsigned and signed 64-bit values, which a detour through double would
  // round.
  const Case cases[] = {
      {json::Value("q\"t\tu\x1f/中\\"), R"("q\"t\tu\u001f/中\\")"},
      {json::Value("\b\f\n\r\x0b\x7f"), "\"\\b\\f\\n\\r\\u000b\x7f\""},
      {*json::parse(R"({"b":1,"a":2,"ab":3})"), R"({"a":2,"ab":3,"b":1})"},
      {*json::parse(R"({"z":{"y":[],"x":{}},"é":null,"A":[true,false,-7,0]})"),
       R"({"A":[true,false,-7,0],"z":{"x":{},"y":[]},"é":null})"},
      {*json::parse("[1.5,-0.25,18446744073709551615,-9223372036854775808]"),
       "[1.5,-0.25,18446744073709551615,-9223372036854775808]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text);
}

TEST(VisualProfileCapsule, RulesAndThemesAreTrimmedAndStoredRowsKeepTheirSpaces) {
  lt::TestLibrary l;
  // Of the four themes, the two blank ones are dropped and U+3000 is trimmed like an ordinary
  // space, which leaves two in their stored order.
  add_profile(l, "p", "confirmed",
              "[" + theme("  ") + "," + theme("\u3000海 ") + "," + theme("") + "," + theme("山") + "]");
  add_rule(l, "p", "r1", "light", "  dim ", "must", 0.9);
  // The three prefer rules go in as mood/b, light/z, light/a with equal confidence, and must come
  // out sorted by category and then value.
  add_rule(l, "p", "r2", "mood", "b", "prefer", 0.5);
  add_rule(l, "p", "r3", "light", "z", "prefer", 0.5);
  add_rule(l, "p", "r4", "light", "a", "prefer", 0.5);
  // A blank rule is kept with an empty value, unlike a blank theme.
  add_rule(l, "p", "r5", "palette", " \t", "avoid", 0.1);
  auto c = ok(generation_capsule(l.db(), "p"));
  auto values = [](const std::vector<records::VisualRuleValue>& v) {
    std::vector<std::string> out;
    for (auto& r : v) out.push_back(r.category + "/" + r.value + "/" + r.polarity);
    return out;
  };
  EXPECT_EQ(values(c.must), (std::vector<std::string>{"light/dim/must"}));
  EXPECT_EQ(values(c.prefer), (std::vector<std::string>{"light/a/prefer", "light/z/prefer", "mood/b/prefer"}));
  EXPECT_EQ(values(c.avoid), (std::vector<std::string>{"palette//avoid"}));
  EXPECT_EQ(c.content_themes, (std::vector<std::string>{"海", "山"}));
  // Trimming happens while the capsule is built, and the row is not written back.
  EXPECT_EQ(l.scalar("SELECT value FROM visual_profile_rules WHERE id = 'r1'"), "  dim ");

  auto again = ok(generation_capsule(l.db(), "p"));
  EXPECT_EQ(json::to_json_string(again), json::to_json_string(c));
  EXPECT_EQ(again.hash.size(), 64u);

  // The hash follows the content.
  l.exec("UPDATE visual_profile_rules SET value = 'dim' WHERE id = 'r1'");
  // The stored value went from padded to plain dim, which trims to the same text, so the hash must
  // hold. The next update changes the trimmed text and must change it.
  EXPECT_EQ(ok(generation_capsule(l.db(), "p")).hash, c.hash);
  l.exec("UPDATE visual_profile_rules SET value = 'dimmer' WHERE id = 'r1'");
  EXPECT_NE(ok(generation_capsule(l.db(), "p")).hash, c.hash);
}

TEST(VisualProfileCapsule, OnlyAConfirmedProfileHasOne) {
  lt::TestLibrary l;
  add_profile(l, "empty", "confirmed", "[]");
  auto c = ok(generation_capsule(l.db(), "empty"));
  EXPECT_TRUE(c.must.empty() && c.prefer.empty() && c.avoid.empty() && c.content_themes.empty());
  // Empty lists stay in the hashed text as [] instead of being left out.
  EXPECT_EQ(c.hash, base::sha256_hex(R"({"avoid":[],"contentThemes":[],"must":[],"prefer":[],"profileId":"empty",)"
                               R"("schemaVersion":1,"sourceScopeHash":"h","summary":"s","version":3})"));
  add_profile(l, "d", "draft", "[]");
  add_profile(l, "a", "archived", "[]");
  EXPECT_EQ(error_text(generation_capsule(l.db(), "d")), "只有已确认的视觉设定可以用于生成");
  EXPECT_EQ(error_text(generation_capsule(l.db(), "a")), "只有已确认的视觉设定可以用于生成");
  // An unknown id gets its own message, distinct from that of a profile that exists but is not
  // confirmed.
  EXPECT_EQ(error_text(generation_capsule(l.db(), "nope")), "视觉设定不存在");
  // The lock is free again after every outcome.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM project_visual_profiles"), 3);
}

}  // namespace
}  // namespace lumenarch::core::visual_profile
