// The local baseline: rules, conflicts, themes and directions counted from
// evidence cards, and the extraction of a folder on a real library.
#include "core/visual_profile/local_baseline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "core/visual_profile/evidence.hpp"
#include "core/visual_profile/store.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::visual_profile {
namespace {

namespace lt = lumenarch::testing;
using lt::error_text;
using lt::ok;
using lt::sql_text;

using Dims = std::map<std::string, std::string>;
using Sections = std::vector<EvidenceSection>;

VisualEvidenceCard card(std::string id, Dims dims, Sections sections = {}) {
  VisualEvidenceCard c;
  c.caption_id = "c-" + id;
  c.caption_hash = "h";
  // The id is moved only after the caption id was built from it; moving it earlier would leave
  // that line reading a moved-from string.
  c.asset_id = std::move(id);
  c.dimensions = std::move(dims);
  c.sections = std::move(sections);
  return c;
}

// Cards r1, r2, … with one dimension each.
std::vector<VisualEvidenceCard> cards_of(const std::string& key, const std::vector<std::string>& values) {
  std::vector<VisualEvidenceCard> out;
  // Numbering starts at 1, so the third value in a case belongs to r3, which is how the expected
  // id lists below are to be read.
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back(card(fmt::format("r{}", i + 1), {{key, values[i]}}));
  return out;
}

std::string ids(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

// Rules and conflicts, one line each, in the draft's order.
std::vector<std::string> findings(const VisualProfileDraft& d) {
  // Supporting ids follow the plus sign and opposing ids the minus sign, with nothing after a sign
  // when its list is empty.
  std::vector<std::string> out;
  for (const VisualRule& r : d.rules) {
    // These hold for every rule of the baseline, whatever the case, so they are asserted here and
    // kept out of the lines.
    EXPECT_TRUE(base::ids::is_ulid(r.id));
    EXPECT_EQ(r.polarity, "prefer");
    EXPECT_FALSE(r.confirmed_by_user);
    // fmt prints a double with the fewest digits that read back to the same value, so the expected
    // lines pin the confidence exactly.
    out.push_back(fmt::format("rule {} {} {} +{} -{}", r.category, r.value, r.confidence, ids(r.supporting_asset_ids),
                              ids(r.opposing_asset_ids)));
  }
  for (const EvidenceConflict& c : d.conflicts)
    out.push_back(fmt::format("conflict {} A:{}[{}] B:{}[{}]", c.description, c.side_a.value, ids(c.side_a.asset_ids),
                              c.side_b.value, ids(c.side_b.asset_ids)));
  return out;
}

using Lines = std::vector<std::string>;

TEST(LocalBaseline, RulesAndConflictsOfOneCategory) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    Lines expected;
  };
  // Three of five gives 0.6, which already makes a rule. Its opposing ids read r5,r4 because they
  // are grouped by value in byte order, 硬光 before 逆光. With a top share of 0.5 there is no rule,
  // and the second value decides: 2 of 8 is 0.25 and makes a conflict, 2 of 10 is 0.2 and makes
  // nothing. Trimming also removes the ideographic space, but a closing full stop keeps a value
  // distinct.
  const Case cases[] = {
      {"a share of exactly 0.6 makes a rule", {"柔光", "柔光", "柔光", "逆光", "硬光"},
       {"rule light 柔光 0.6 +r1,r2,r3 -r5,r4"}},
      {"two against two: byte order puts 柔光 on side A", {"逆光", "柔光", "逆光", "柔光", "硬光"},
       {"conflict light: 柔光 vs 逆光 A:柔光[r2,r4] B:逆光[r1,r3]"}},
      {"0.5 and 0.25 make a conflict", {"warm", "warm", "warm", "warm", "cool", "cool", "grey", "dark"},
       {"conflict light: warm vs cool A:warm[r1,r2,r3,r4] B:cool[r5,r6]"}},
      {"0.5, 0.2, 0.2, 0.1 make nothing",
       {"warm", "warm", "warm", "warm", "warm", "cool", "cool", "grey", "grey", "dark"},
       {}},
      {"one value everywhere", {"柔光", "柔光", "柔光", "柔光", "柔光"}, {"rule light 柔光 1 +r1,r2,r3,r4,r5 -"}},
      {"values are trimmed, then compared exactly", {" 暖色调", "暖色调　", "暖色调", "暖色调。", "暖色调。"},
       {"rule light 暖色调 0.6 +r1,r2,r3 -r4,r5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings(local_baseline_draft("f", cards_of("light", c.values))), c.expected)
      << c.name;
}

TEST(LocalBaseline, TheWorkedExampleSummary) {
  // Three of five cards agree on the light, which gives the one rule. None has a palette or a
  // mood, so all five fall into one direction group, and a single group gives no directions.
  auto draft = local_baseline_draft("f", cards_of("light", {"柔光", "柔光", "柔光", "逆光", "硬光"}));
  EXPECT_EQ(draft.summary, "5 张有效反推素材；1 条视觉规则，0 处冲突，0 个内容主题。");
  EXPECT_TRUE(draft.content_themes.empty());
  EXPECT_TRUE(draft.candidate_directions.empty());
}

TEST(LocalBaseline, SectionTitlesAndCategoryOrder) {
  std::vector<VisualEvidenceCard> cards;
  for (int i = 1; i <= 5; ++i) {
    // Titles are trimmed and then matched whole, so " 材质 " counts and "材质说明" does not. 类型 and 媒介
    // feed the same category, with four cards saying 海报 and the fifth 插画, hence 4/5 = 0.8 for
    // medium.
    Sections s = {{" 材质 ", "磨砂"}, {i == 5 ? "媒介" : "类型", i == 5 ? "插画" : "海报"}, {"版式", " 居中 "},
                  {"材质说明", "光滑"}};
    // 笔触 also counts as material, so r1 gives that category two values. The share is taken over
    // mentions, 5 of 6 = 0.8333333333333334, and r1 ends up on both the supporting and the
    // opposing side.
    if (i == 1) s.push_back({"笔触", "粗"});
    // Only four dimension keys are read, and a blank value is none.
    cards.push_back(card(fmt::format("r{}", i), {{"composition", "对称"}, {"material", "金属"}, {"light", "  "}},
                         std::move(s)));
  }
  // There is no rule for 金属, since the material dimension is not among those read, and none for
  // light, whose value is blank. The rules come out ordered by category name.
  EXPECT_EQ(findings(local_baseline_draft("f", cards)),
            (Lines{"rule composition 对称 1 +r1,r2,r3,r4,r5 -",
                   "rule layout 居中 1 +r1,r2,r3,r4,r5 -",
                   "rule material 磨砂 0.8333333333333334 +r1,r2,r3,r4,r5 -r1",
                   "rule medium 海报 0.8 +r1,r2,r3,r4 -r5"}));
}

TEST(LocalBaseline, ContentThemesCoverMentionsNotImages) {
  const Dims light = {{"light", "柔光"}};
  // The cards mention 3, 1, 1, 0 and 2 themes, 7 in all. 海边 is named three times, so its coverage
  // is 3/7, not 3 of 5 images. Chinese and ASCII separators both split, empty pieces are dropped,
  // and the titles 内容主题说明 and 风格 do not count.
  const std::vector<VisualEvidenceCard> cards = {
      card("r1", light, {{"内容主题", "海边、人物，夕阳；"}}),
      card("r2", light, {{" 主体 ", "海边"}}),
      card("r3", light, {{"题材", ",,城市;"}, {"内容主题说明", "森林"}}),
      card("r4", light, {{"风格", "复古"}}),
      card("r5", light, {{"内容", "人物 , 海边"}}),
      card("unusable", {}, {}),
  };
  auto draft = local_baseline_draft("f", cards);
  Lines themes;
  for (const ContentTheme& t : draft.content_themes) {
    EXPECT_EQ(t.confidence, t.coverage);
    themes.push_back(fmt::format("{} {} {}", t.value, t.coverage, ids(t.supporting_asset_ids)));
  }
  // Themes are ordered by coverage; the two at 1/7 tie, and byte order puts 城市 before 夕阳.
  EXPECT_EQ(themes, (Lines{"海边 0.42857142857142855 r1,r2,r5", "人物 0.2857142857142857 r1,r5",
                           "城市 0.14285714285714285 r3", "夕阳 0.14285714285714285 r1"}));
  // Six cards went in, but the last has neither dimensions nor sections and is not counted.
  EXPECT_EQ(draft.summary, "5 张有效反推素材；1 条视觉规则，0 处冲突，4 个内容主题。");
}

TEST(LocalBaseline, CandidateDirections) {
  auto keyed = [](const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& keys) {
    std::vector<VisualEvidenceCard> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Every card gets a composition, so that one with neither palette nor mood still counts as
      // usable and can form a group of its own.
      Dims d = {{"composition", "居中"}};
      if (keys[i].first) d["palette"] = *keys[i].first;
      if (keys[i].second) d["mood"] = *keys[i].second;
      out.push_back(card(fmt::format("r{}", i + 1), d));
    }
    return out;
  };
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::vector<VisualEvidenceCard> cards;
    Lines expected;
  };
  // A group's key is palette, a bar and mood, with a missing part left empty. In the second case
  // four groups reach 0.2 but only three are returned: the tie is broken by byte order, so the
  // bare bar comes first, then 冷, and 暖|动 falls away. In the third, c, d and e have 1 card of 10
  // each and give no direction, yet their cards still count as opposing. There r10 comes last, so
  // ids follow card order, not byte order.
  const Case cases[] = {
      {"one group gives none", keyed({{"暖", "静"}, {"暖", "静"}, {"暖", "静"}, {"暖", "静"}, {"暖", "静"}}), {}},
      {"0.4, 0.2, 0.2, 0.2 give three, by count then key",
       keyed({{"暖", "静"}, {"暖", "静"}, {none, none}, {"冷", "动"}, {"暖", "动"}}),
       {"暖|静: 2 张素材支持此方向 +r1,r2 -r3,r4,r5", "|: 1 张素材支持此方向 +r3 -r1,r2,r4,r5",
        "冷|动: 1 张素材支持此方向 +r4 -r1,r2,r3,r5"}},
      {"groups below 0.2 are skipped",
       keyed({{"a", "x"}, {"a", "x"}, {"a", "x"}, {"a", "x"}, {"b", "x"}, {"b", "x"}, {"b", "x"}, {"c", "x"},
              {"d", "x"}, {"e", "x"}}),
       {"a|x: 4 张素材支持此方向 +r1,r2,r3,r4 -r5,r6,r7,r8,r9,r10",
        "b|x: 3 张素材支持此方向 +r5,r6,r7 -r1,r2,r3,r4,r8,r9,r10"}},
      {"keys are not trimmed", keyed({{"暖", "静"}, {"暖", "静"}, {"暖", "静"}, {" 暖", "静"}, {" 暖", "静"}}),
       {"暖|静: 3 张素材支持此方向 +r1,r2,r3 -r4,r5", " 暖|静: 2 张素材支持此方向 +r4,r5 -r1,r2,r3"}},
  };
  for (const auto& c : cases) {
    Lines got;
    for (const CandidateDirection& d : local_baseline_draft("f", c.cards).candidate_directions)
      got.push_back(fmt::format("{}: {} +{} -{}", d.label, d.summary, ids(d.supporting_asset_ids),
                                ids(d.opposing_asset_ids)));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// A folder on a real library with captions of five usable images.
class BaselineLibrary {
 public:
  BaselineLibrary() {
    folder("f", "夏季品牌");
    // Three of five share a value, so extracting this folder yields exactly one rule with
    // confidence 0.6.
    const char* lights[] = {"柔光", "柔光", "柔光", "逆光", "硬光"};
    for (int i = 0; i < 5; ++i) {
      std::string id = fmt::format("r{}", i + 1);
      asset(id, "f");
      caption("c" + id, id, fmt::format(R"({{"dimensions":{{"light":"{}"}}}})", lights[i]));
    }
  }
  void folder(const std::string& id, const std::string& name, const std::string& kind = "folder") {
    l.exec("INSERT INTO folders (id, name, kind) VALUES (" + sql_text(id) + ", " + sql_text(name) + ", " +
           sql_text(kind) + ")");
  }
  // The name falls back to the id. Ids such as r1 are too short for the guard to search, so a test
  // must pass a longer name to trigger it.
  void asset(const std::string& id, const std::string& folder, const std::string& name = "") {
    l.exec("INSERT INTO assets (id, name, created_at, folder_id) VALUES (" + sql_text(id) + ", " +
           sql_text(name.empty() ? id : name) + ", 1, " + sql_text(folder) + ")");
  }
  void caption(const std::string& id, const std::string& asset, const std::string& payload) {
    l.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text(id) + ", " +
           sql_text(asset) + ", 'caption', " + sql_text(payload) + ", 1)");
  }
  std::int64_t profiles() { return l.count("SELECT COUNT(*) FROM project_visual_profiles"); }
  lt::TestLibrary l;
};

TEST(LocalBaseline, ExtractionStoresHashesAndLinksUnusableRecordsWithoutCountingThem) {
  BaselineLibrary lib;
  // u1 is unreadable and u2 has text only: both give a record that does not count as usable, while
  // n1 below gives none.
  lib.asset("u1", "f");
  lib.caption("cu1", "u1", "not json");
  lib.asset("u2", "f");
  lib.caption("cu2", "u2", R"({"text":"只有文字"})");
  lib.asset("n1", "f");  // no caption: no record at all

  auto p = ok(extract_local_baseline(lib.l.db(), "f"));
  EXPECT_EQ(p.status, "draft");
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.extractor, "local_baseline");
  EXPECT_EQ(p.folder_id, "f");
  EXPECT_EQ(p.name, "夏季品牌");
  EXPECT_EQ(p.project_id, std::nullopt);
  // The count covers the usable records only, whereas the asset ids below also list u1 and u2.
  EXPECT_EQ(p.source_count, 5);
  EXPECT_EQ(p.summary, "5 张有效反推素材；1 条视觉规则，0 处冲突，0 个内容主题。");
  EXPECT_EQ(p.source_asset_ids, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "u1", "u2"}));
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].value, "柔光");
  // The inner query sorts the ids before they are joined, so the text does not depend on the order
  // of the stored links.
  EXPECT_EQ(lib.l.scalar("SELECT group_concat(asset_id, ',') FROM (SELECT asset_id FROM visual_profile_assets "
                         "WHERE profile_id = " + sql_text(p.id) + " ORDER BY asset_id)"),
            "r1,r2,r3,r4,r5,u1,u2");

  const std::string payload =
      lib.l.scalar("SELECT source_payload FROM project_visual_profiles WHERE id = " + sql_text(p.id));
  auto stored = json::from_text<std::vector<VisualEvidenceCard>>(payload);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 7u);
  // Reading the stored payload and writing it again gives the same bytes, so nothing was lost or
  // reordered on the way.
  EXPECT_EQ(payload, write_evidence_items(*stored));
  EXPECT_EQ(p.source_scope_hash, folder_scope_hash("f", *stored));
  // Records are ordered by asset id and r sorts before u, so the first five are the usable ones.
  std::vector<VisualEvidenceCard> usable(stored->begin(), stored->begin() + 5);
  // The scope hash also covers the unusable records; a hash over the five counted ones differs.
  EXPECT_NE(p.source_scope_hash, folder_scope_hash("f", usable));

  // Again: the next version, the same scope, fresh rule ids.
  auto again = ok(extract_local_baseline(lib.l.db(), "f"));
  EXPECT_EQ(again.version, 2);
  EXPECT_EQ(again.source_scope_hash, p.source_scope_hash);
  // Each of the two profiles has one rule, so a reused id would give 1 here.
  EXPECT_EQ(lib.l.count("SELECT COUNT(DISTINCT id) FROM visual_profile_rules"), 2);
}

TEST(LocalBaseline, RefusalsSaveNothing) {
  BaselineLibrary lib;
  lib.folder("four", "四张");
  // Four usable records, one short of the five needed. q5 below has a caption without sections or
  // dimensions and q6 has none, so neither lifts the count, and the answer reads 4/5.
  for (int i = 1; i <= 4; ++i) {
    std::string id = fmt::format("q{}", i);
    lib.asset(id, "four");
    lib.caption("c" + id, id, R"({"sections":[{"title":"版式","body":"居中"}]})");
  }
  lib.asset("q5", "four");
  lib.caption("cq5", "q5", R"({"text":"只有文字"})");
  lib.asset("q6", "four");
  lib.folder("col", "收藏", "collection");
  lib.folder("named", "带名字");
  for (int i = 1; i <= 5; ++i) {
    std::string id = fmt::format("m{}", i);
    // Only m3 bears the name that is also the caption value. The folder has five usable records,
    // so the guard alone can be what refuses it.
    lib.asset(id, "named", i == 3 ? "逆光柔光" : id);
    lib.caption("c" + id, id, R"({"dimensions":{"light":"逆光柔光"}})");
  }
  struct Case {
    const char* name;
    const char* folder;
    std::string answer;
  };
  const Case cases[] = {
      {"four usable records", "four",
       "有效反推素材不足（4/5）。请先在该文件夹整理并反推素材；不会自动补反推，也不会上传图片。"},
      {"the library root", "root", std::string(kRootSourceMessage)},
      {"a collection", "col", std::string(kNotOrdinaryFolderMessage)},
      {"an unknown folder", "nope", "文件夹不存在"},
      {"the guard", "named", "证据载荷包含本机敏感信息（asset m3），已阻止落库"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(extract_local_baseline(lib.l.db(), c.folder)), c.answer) << c.name;
    // Checked after every case, so a refusal that had already stored a profile is pinned to the
    // folder that caused it.
    EXPECT_EQ(lib.profiles(), 0) << c.name;
  }
  EXPECT_EQ(lib.l.count("SELECT COUNT(*) FROM visual_profile_rules"), 0);

  // A relocation in progress turns the write away before it reads.
  auto closure = lib.l.db().write_gate().close_for_relocation();
  // The closure must be in place first: folder f has five usable images and would otherwise be
  // extracted and stored.
  ASSERT_TRUE(closure);
  EXPECT_EQ(error_text(extract_local_baseline(lib.l.db(), "f")), db::kRelocatingMessage);
  EXPECT_EQ(lib.profiles(), 0);
}

}  // namespace
}  // namespace lumenarch::core::visual_profile
