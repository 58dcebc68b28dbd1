// Reading a cloud job's draft: versions, the asset ids it may name, the
// rule check, and the limits and cuts of every list.
#include "core/visual_profile/cloud_draft.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/visual_profile/evidence.hpp"

namespace lumenarch::core::visual_profile {
namespace {

// The only asset ids a draft in these tests can lean on are a1 and a2; any other id, such as zz,
// is one the parser has to filter out.
std::vector<VisualEvidenceCard> cards() {
  std::vector<VisualEvidenceCard> out;
  for (const char* id : {"a1", "a2"}) {
    VisualEvidenceCard c;
    c.asset_id = id;
    c.caption_id = std::string("c-") + id;
    c.caption_hash = "h";
    out.push_back(std::move(c));
  }
  return out;
}

// The comma goes before each copy but the first, so the result fits straight between JSON brackets
// with no trailing comma.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// Here n counts copies with nothing between them. One Chinese character repeated 201 times is 201
// characters but 603 bytes of UTF-8, so the limits tested with it are limits in characters.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `ids` and `extra` are pasted in as raw JSON: the caller quotes each id itself and starts `extra`
// with a comma. The doubled braces are how fmt writes a literal brace.
std::string rule(const std::string& value, const std::string& ids, const std::string& category = "light",
                 const std::string& extra = "") {
  return fmt::format(R"({{"category":"{}","value":"{}","polarity":"prefer","supportingAssetIds":[{}]{}}})", category,
                     value, ids, extra);
}

std::string join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

// The draft in one line a list each, or the failure's text.
std::string describe(const Result<VisualProfileDraft>& r) {
  if (!r) return r.error().display();
  std::string out = "summary " + r->summary;
  for (const VisualRule& x : r->rules) {
    // A rule's id is checked for its form only and left out of the text, because the expected
    // strings below could not name it.
    EXPECT_TRUE(base::ids::is_ulid(x.id));
    EXPECT_FALSE(x.confirmed_by_user);
    out += fmt::format("|rule {}:{}:{}:{} +{} -{}", x.category, x.value, x.polarity, x.confidence,
                       join(x.supporting_asset_ids), join(x.opposing_asset_ids));
  }
  for (const ContentTheme& t : r->content_themes)
    out += fmt::format("|theme {} {} {} +{}", t.value, t.coverage, t.confidence, join(t.supporting_asset_ids));
  for (const EvidenceConflict& c : r->conflicts)
    out += fmt::format("|conflict {} A:{}[{}] B:{}[{}]", c.description, c.side_a.value, join(c.side_a.asset_ids),
                       c.side_b.value, join(c.side_b.asset_ids));
  for (const CandidateDirection& d : r->candidate_directions)
    out += fmt::format("|direction {}/{} +{} -{}", d.label, d.summary, join(d.supporting_asset_ids),
                       join(d.opposing_asset_ids));
  return out;
}

// The search resumes one byte after the last hit, so overlapping matches would count as well.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CloudDraft, VersionsAndUnreadableDrafts) {
  struct Case {
    const char* name;
    const char* draft;
    std::string text;  // a prefix for the reader's failures
  };
  // 2 and -1 are read as numbers and then refused by the version check, while 1.5 and 2147483648,
  // one past the largest signed 32-bit value, already fail as unreadable. The last row shows that
  // an unknown key is ignored and that a missing summary is replaced by one that counts the rules.
  const Case cases[] = {
      {"version 2", R"({"schemaVersion":2})", "云端提炼结果版本不支持: 2"},
      {"version -1", R"({"schemaVersion":-1})", "云端提炼结果版本不支持: -1"},
      {"no version", R"({"summary":"s"})", "云端提炼结果无法解析: missing field `schemaVersion`"},
      {"a fraction", R"({"schemaVersion":1.5})", "云端提炼结果无法解析: "},
      {"out of range", R"({"schemaVersion":2147483648})", "云端提炼结果无法解析: "},
      {"a string", R"("draft")", "云端提炼结果无法解析: "},
      {"a key twice", R"({"schemaVersion":1,"summary":"a","summary":"b"})", "云端提炼结果无法解析: "},
      {"a rule without a value", R"({"schemaVersion":1,"visualRules":[{"category":"light","polarity":"must"}]})",
       "云端提炼结果无法解析: missing field `value`"},
      {"trailing text", R"({"schemaVersion":1} {})", "云端提炼结果无法解析: "},
      {"version only", R"({"schemaVersion":1,"other":[1]})", "summary 云端模型提炼；0 条视觉规则。"},
  };
  for (const auto& c : cases) {
    const std::string got = describe(parse_cloud_draft(c.draft, cards(), "f", false));
    // Only the prefix is compared, so the reader's own wording after it may change without
    // breaking the test.
    EXPECT_TRUE(got.starts_with(c.text)) << c.name << ": " << got;
  }
}

TEST(CloudDraft, RulesNameOnlyTheCardsAssetsAndAreCheckedWhenKept) {
  // This rule fails twice, with an asset that is not among the cards and a category that does not
  // exist. Which answer comes back tells whether the support filter or the rule check ran first.
  const std::string unknown_bad = rule("v", R"("zz")", "bogus");
  struct Case {
    const char* name;
    std::string rules;
    // The last argument of the parser: when true, a rule without any known supporting asset stays
    // in the draft, and so has to pass the rule check.
    bool keep;
    std::string text;
  };
  // In the first row confidence 1.7 becomes 1 and -0.2 becomes 0; the ids a1, zz, a1 lose zz but
  // keep the repeat. A supported rule of 201 characters is not dropped or shortened: it fails the
  // whole draft.
  const Case cases[] = {
      {"trimmed, clamped, filtered with repeats",
       rule("  柔光 ", R"("a1","zz","a1")", "light", R"(,"confidence":1.7,"opposingAssetIds":["zz","a2"])") + "," +
           rule("冷色", R"("a2")", "palette", R"(,"confidence":-0.2)"),
       false, "summary 云端模型提炼；2 条视觉规则。|rule light:柔光:prefer:1 +a1,a1 -a2|rule palette:冷色:prefer:0 +a2 -"},
      {"unsupported and invalid: dropped unchecked", unknown_bad, false, "summary 云端模型提炼；0 条视觉规则。"},
      {"unsupported and invalid: kept and checked", unknown_bad, true, "未知视觉类别：bogus"},
      {"unsupported kept with requirements", rule("柔光", ""), true,
       "summary 云端模型提炼；1 条视觉规则。|rule light:柔光:prefer:0 + -"},
      {"a kept rule too long", rule(times("字", 201), R"("a1")"), false,
       "规则内容需在 1–200 字之间"},
  };
  for (const auto& c : cases) {
    const std::string draft = R"({"schemaVersion":1,"visualRules":[)" + c.rules + "]}";
    EXPECT_EQ(describe(parse_cloud_draft(draft, cards(), "f", c.keep)), c.text) << c.name;
  }
}

TEST(CloudDraft, OnlyTheFirst64RulesAreLookedAt) {
  // Of the 70 rules, the 64 unsupported ones come first and the 6 good ones after them. The cut is
  // made before the filter, so without keeping the result is 0 rules rather than 6, and with
  // keeping it is 64 rather than 70.
  const std::string draft = R"({"schemaVersion":1,"visualRules":[)" + repeat(rule("无", R"("zz")"), 64) + "," +
                            repeat(rule("柔光", R"("a1")"), 6) + "]}";
  EXPECT_EQ(describe(parse_cloud_draft(draft, cards(), "f", false)), "summary 云端模型提炼；0 条视觉规则。");
  EXPECT_EQ(parse_cloud_draft(draft, cards(), "f", true)->rules.size(), 64u);
}

TEST(CloudDraft, ListLimitsCutsAndSummaries) {
  // The label is 30 characters over its limit of 120.
  const std::string label150 = times("标", 150);
  // The two leading spaces show that trimming precedes the cut: 300 characters of text remain,
  // where cutting first would leave 298.
  const std::string summary350 = "  " + times("总", 350);
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // Coverage 3 is clamped to 1, and absent numbers read as 0. A theme naming only zz is dropped
  // even though these cases keep unsupported rules, whereas a conflict or direction needs no known
  // asset and stays with an empty list.
  const Case cases[] = {
      {"themes need a known asset, blanks kept",
       R"("contentThemes":[{"value":" 咖啡 ","supportingAssetIds":["a2","zz"],"coverage":3,"confidence":0.5},)"
       R"({"value":"海","supportingAssetIds":["zz"]},{"value":"  ","supportingAssetIds":["a1"]}])",
       "summary 云端模型提炼；0 条视觉规则。|theme 咖啡 1 0.5 +a2|theme  0 0 +a1"},
      {"conflicts and directions keep blank texts",
       R"("conflicts":[{"description":" ","sideA":{"value":" 暖 ","assetIds":["a1","zz"]},"sideB":{"value":""}}],)"
       R"("candidateDirections":[{"label":"","summary":" 方向 ","supportingAssetIds":["zz"],"opposingAssetIds":["a2"]}])",
       "summary 云端模型提炼；0 条视觉规则。|conflict  A: 暖 [a1] B:[]|direction /方向 + -a2"},
      {"a blank summary counts the kept rules, an unsupported one too",
       R"("summary":"  ","visualRules":[)" + repeat(rule("柔光", R"("a1")"), 3) + "," + rule("无", R"("zz")") + "]",
       "summary 云端模型提炼；4 条视觉规则。"},
  };
  for (const auto& c : cases) {
    const std::string got = describe(parse_cloud_draft(R"({"schemaVersion":1,)" + c.body + "}", cards(), "f", true));
    // The text is cut at the first rule, so a case with rules compares its summary alone. With no
    // rules `find` gives npos and the whole text is compared. Themes are written after rules, so a
    // case with both would not have its themes checked.
    EXPECT_EQ(got.substr(0, got.find("|rule")), c.text) << c.name;
  }

  // The body below puts 5 themes with an unknown asset before 80 good ones. Themes are filtered
  // first and cut afterwards, the reverse of rules: cutting first would leave 59 of them, not 64.
  const std::string theme = R"({"value":"t","supportingAssetIds":["a1"]})";
  const std::string conflict = R"({"description":"d","sideA":{"value":"a"},"sideB":{"value":"b"}})";
  const std::string direction = R"({"label":")" + label150 + R"(","summary":"s"})";
  const std::string many = R"({"schemaVersion":1,"summary":")" + summary350 + R"(","contentThemes":[)" +
                           repeat(R"({"value":"x","supportingAssetIds":["zz"]})", 5) + "," + repeat(theme, 80) +
                           R"(],"conflicts":[)" + repeat(conflict, 40) + R"(],"candidateDirections":[)" +
                           repeat(direction, 5) + "]}";
  auto d = parse_cloud_draft(many, cards(), "f", false);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->content_themes.size(), 64u);
  EXPECT_EQ(d->conflicts.size(), 32u);
  ASSERT_EQ(d->candidate_directions.size(), 3u);
  EXPECT_EQ(d->candidate_directions[0].label, times("标", 120));
  EXPECT_EQ(d->summary, times("总", 300));
  // The size alone would not show which themes survived; this count proves that all 64 are the
  // good ones named t.
  EXPECT_EQ(count_of(describe(d), "|theme t "), 64u);
}

TEST(CloudDraft, TheScopeHashIsTheFolderHashOfTheScopeKey) {
  // The key takes the place that a folder id has in the hash, so it need not name a folder. The
  // last check shows that the same cards under another key hash differently.
  auto d = parse_cloud_draft(R"({"schemaVersion":1})", cards(), "workflow:k", false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source_scope_hash, folder_scope_hash("workflow:k", cards()));
  EXPECT_NE(d->source_scope_hash, folder_scope_hash("f", cards()));
}

}  // namespace
}  // namespace lumenarch::core::visual_profile
