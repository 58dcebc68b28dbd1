// The analyses store and the caption views, with caption-section edits.
#include <gtest/gtest.h>

#include "core/captions/caption.hpp"
#include "core/library/analyses.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

using namespace lumenarch;
namespace lt = lumenarch::testing;
using lt::ok;
namespace lib = lumenarch::core::library;
using records::CaptionSection;

namespace {

void add_analysis(lt::TestLibrary& l, const std::string& id, const std::string& asset, const std::string& kind,
                  const std::string& payload, int created_at) {
  // Written past the store so that tests can choose the time and store payloads that are not even
  // JSON. The values are pasted into the SQL and must hold no single quote; the provider stays
  // NULL.
  l.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('" + id + "', '" + asset + "', '" +
         kind + "', '" + payload + "', " + std::to_string(created_at) + ")");
}

}  // namespace

TEST(AnalysesTest, InsertListKindTestLatestTextAndDelete) {
  lt::TestLibrary l;
  l.add_asset("a");
  // The fields are id, asset, kind, payload and provider. No time is passed in, as the insert sets
  // it itself.
  ok(lib::insert_analysis(l.db(), {"n1", "a", "generation_meta", R"({"prompt":"x"})", "codex"}));
  // Seconds of the current time, far above the 10 and 20 given to the rows below, which is why n1
  // comes first in the list.
  EXPECT_GT(l.count("SELECT created_at FROM analyses WHERE id = 'n1'"), 1700000000);
  add_analysis(l, "old", "a", "caption", R"({"text":"older caption"})", 10);
  add_analysis(l, "new", "a", "caption", R"({"sections":[]})", 20);
  EXPECT_TRUE(ok(lib::has_analysis(l.db(), "a", "caption")));
  EXPECT_FALSE(ok(lib::has_analysis(l.db(), "a", "annotation")));
  // The newest caption has no text: absent, even though an older one has.
  EXPECT_EQ(ok(lib::latest_caption_text(l.db(), "a")), std::nullopt);
  EXPECT_EQ(ok(lib::latest_caption_text(l.db(), "nobody")), std::nullopt);
  auto list = ok(lib::list_analyses_by_asset(l.db(), "a"));
  ASSERT_EQ(list.size(), 3u);
  // The newest comes first whatever the kind: n1, then new at 20, then old at 10.
  EXPECT_EQ(list[0].id, "n1");
  EXPECT_EQ(list[0].provider, "codex");
  EXPECT_EQ(list[2].id, "old");
  // The payload goes out as a string of JSON with its quotes escaped, not as a nested object, and
  // a missing provider is written as null instead of being left out.
  EXPECT_EQ(json::to_json_string(list[2]),
            R"({"id":"old","asset_id":"a","kind":"caption","payload":"{\"text\":\"older caption\"}","provider":null,"created_at":10})");
  ok(lib::delete_analysis(l.db(), "new"));
  // Deleting an id that does not exist succeeds, so callers need not look first.
  ok(lib::delete_analysis(l.db(), "unknown"));
  // With the caption that had no text gone, the older one is the newest and its text is found.
  EXPECT_EQ(ok(lib::latest_caption_text(l.db(), "a")), "older caption");
  // An analysis must belong to an existing asset; the insert for an unknown one fails.
  auto orphan = lib::insert_analysis(l.db(), {"n2", "ghost", "caption", "{}", std::nullopt});
  EXPECT_FALSE(orphan);
}

TEST(AnalysesTest, PromptedAssetsMergeTheNewestAnnotation) {
  lt::TestLibrary l;
  // The times of the assets set the order expected below: cap at 30, anno at 20, both at 10. The
  // asset plain is the newest of all but has neither caption nor annotation, so it must not be
  // listed.
  l.exec("INSERT INTO assets (id, name, created_at) VALUES ('cap', 'cap', 30), ('anno', 'anno', 20), "
         "('both', 'both', 10), ('plain', 'plain', 40)");
  add_analysis(l, "c1", "cap", "caption",
               R"({"text":"hello","sections":[{"title":"构图","body":"居中"},{"title":"标注","body":"已有"}],"dimensions":{"composition":"居中"},"parse_status":"partial"})",
               1);
  add_analysis(l, "x1", "cap", "annotation", R"({"shapes":[{"token":"猫"}]})", 2);
  add_analysis(l, "a1", "anno", "annotation", R"({"shapes":[{"token":"旧"}]})", 5);
  add_analysis(l, "a3", "anno", "annotation", R"({"shapes":[{"token":"甲"},{"label":"none"},{"token":"乙"}]})", 7);
  // The same time as a3, so the order of these two calls matters: the row inserted last has to
  // win.
  add_analysis(l, "a2", "anno", "annotation", R"({"shapes":[{"token":"同秒较新"}]})", 7);
  add_analysis(l, "c2", "both", "caption", R"({"text":"t","sections":[{"title":"光影","body":"侧光","id":"s1"}]})", 1);
  // The newest annotation of this asset has no shapes, so its caption sections must come through
  // with nothing added.
  add_analysis(l, "a4", "both", "annotation", R"({"shapes":[]})", 2);
  // a2 was inserted after a3 with the same time, so it has the larger rowid.
  auto list = ok(lib::list_prompted_assets(l.db(), std::nullopt));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].asset.id, "cap");
  EXPECT_EQ(list[0].caption, "hello");
  ASSERT_TRUE(list[0].sections);
  EXPECT_EQ(list[0].sections->size(), 2u);  // already titled 标注: nothing added
  EXPECT_EQ(list[0].parse_status, "partial");
  EXPECT_EQ(list[1].asset.id, "anno");
  EXPECT_FALSE(list[1].caption);
  ASSERT_TRUE(list[1].sections);
  // Only the newest annotation counts. Its section gets the fixed title 标注 and an id made of the
  // prefix anno: and the id of the analysis, here a2.
  EXPECT_EQ(*list[1].sections, (std::vector<CaptionSection>{{"标注", "同秒较新", "anno:a2"}}));
  EXPECT_EQ(list[2].asset.id, "both");
  EXPECT_EQ(*list[2].sections, (std::vector<CaptionSection>{{"光影", "侧光", "s1"}}));  // empty shapes: no section

  auto single = ok(lib::get_prompted_asset(l.db(), "anno"));
  ASSERT_TRUE(single);
  // The lookup of one asset must merge annotations just as the list does.
  EXPECT_EQ(*single->sections, *list[1].sections);
  auto plain = ok(lib::get_prompted_asset(l.db(), "plain"));
  // An existing asset without analyses is answered with empty fields, while an unknown id such as
  // ghost gives no asset at all.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->sections);
  EXPECT_FALSE(ok(lib::get_prompted_asset(l.db(), "ghost")));

  l.add_project("p");
  // Only anno joins the project, so the filter has to drop cap and both, which are prompted as
  // well.
  l.add_member("p", "anno");
  auto in_project = ok(lib::list_prompted_assets(l.db(), std::string("p")));
  ASSERT_EQ(in_project.size(), 1u);
  EXPECT_EQ(in_project[0].asset.id, "anno");
  auto captioned = ok(lib::list_captioned_asset_ids(l.db(), std::nullopt));
  std::sort(captioned.begin(), captioned.end());
  // Only captions count here, so anno, which has just annotations, is missing. For the same reason
  // the project holding only anno gives an empty list.
  EXPECT_EQ(captioned, (std::vector<std::string>{"both", "cap"}));
  EXPECT_TRUE(ok(lib::list_captioned_asset_ids(l.db(), std::string("p"))).empty());
}

TEST(CaptionEditTest, RewritesSectionsDimensionsStatusAndText) {
  lt::TestLibrary l;
  l.add_asset("a");
  // The stored caption has two sections with the same title, L1 and L2, and a 色调 section without
  // an id, to show which ids an edit takes over.
  add_analysis(l, "cap", "a", "caption",
               R"({"instruction":"描述","provider":"codex","schema_version":1,"text":"old","sections":[{"title":"光影","body":"旧","id":"L1"},{"title":"光影","body":"再旧","id":"L2"},{"title":"色调","body":"冷"}]})",
               5);
  // Sections are matched to the stored ones by title. An id that comes with the edit is kept;
  // without one the stored id of that title is used, or a new one is made.
  const std::vector<CaptionSection> edit = {
      {"构图", "三分法", std::string("given")},
      {"光影", "柔和侧光", std::nullopt},
      {"光影", "第二段", std::nullopt},
      {"色调", "暖色为主", std::nullopt},
      {"备注", "", std::nullopt},
  };
  // The answer is the id of the asset the caption belongs to, not that of the analysis.
  EXPECT_EQ(ok(lib::update_caption_sections(l.db(), "cap", edit)), "a");
  const std::string payload = l.scalar("SELECT payload FROM analyses WHERE id = 'cap'");
  auto parsed = json::parse(payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::to_string(*parsed), payload);  // compact, keys in byte order at every depth
  const auto& sections = (*parsed)["sections"].as_array();
  // Five sections go in and four are stored: 备注 has an empty body and is dropped.
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0]["id"].as_string(), "given");
  EXPECT_EQ(sections[1]["id"].as_string(), "L1");
  EXPECT_EQ(sections[2]["id"].as_string(), "L1");  // both take the first stored id of that title
  EXPECT_EQ(sections[3]["id"].as_string().size(), 26u);  // the stored 色调 had no id: a new one
  // The text is rebuilt from the kept sections, one line each and in the order of the edit, so
  // nothing of the old text remains.
  EXPECT_EQ((*parsed)["text"].as_string(), "- **构图**：三分法\n- **光影**：柔和侧光\n- **光影**：第二段\n- **色调**：暖色为主");
  // Each dimension takes the first section that maps to it: light holds 柔和侧光 and not the later
  // 第二段.
  EXPECT_EQ(json::to_string((*parsed)["dimensions"]),
            R"({"composition":"三分法","light":"柔和侧光","palette":"暖色为主"})");
  // The three dimensions recognised here are not enough for the status structured.
  EXPECT_EQ((*parsed)["parse_status"].as_string(), "partial");
  // Fields the edit does not derive from the sections are carried over as they were.
  EXPECT_EQ((*parsed)["instruction"].as_string(), "描述");
  // The time stays too, so an edited caption does not overtake others where the newest one is
  // chosen.
  EXPECT_EQ(l.count("SELECT created_at FROM analyses WHERE id = 'cap'"), 5);

  // An empty edit is allowed: it clears the sections and everything derived from them, and the
  // status falls back to the one for captions without dimensions.
  ok(lib::update_caption_sections(l.db(), "cap", {}));
  parsed = json::parse(l.scalar("SELECT payload FROM analyses WHERE id = 'cap'"));
  EXPECT_EQ(json::to_string((*parsed)["sections"]), "[]");
  EXPECT_EQ((*parsed)["text"].as_string(), "");
  EXPECT_EQ((*parsed)["parse_status"].as_string(), "raw_fallback");
  EXPECT_EQ(json::to_string((*parsed)["dimensions"]), "{}");
}

TEST(CaptionEditTest, RefusalsWriteNothing) {
  lt::TestLibrary l;
  l.add_asset("a");
  add_analysis(l, "anno", "a", "annotation", R"({"shapes":[]})", 1);
  add_analysis(l, "broken", "a", "caption", "not json", 1);
  // Valid JSON but not an object, so it gets the same refusal as the payload that does not parse.
  add_analysis(l, "list", "a", "caption", "[1,2]", 1);
  // The one section has no body, so the stored sections cannot be read, although the payload
  // itself is an object.
  add_analysis(l, "badsections", "a", "caption", R"({"sections":[{"title":"x"}]})", 1);
  const std::vector<CaptionSection> edit = {{"光影", "柔光", std::nullopt}};
  struct Case {
    std::string id, message;
  } cases[] = {
      {"ghost", "反推结果不存在"},
      {"anno", "仅反推（caption）结果支持编辑维度"},
      {"broken", "原反推结果无法解析，编辑失败"},
      {"list", "原反推结果无法解析，编辑失败"},
  };
  for (const auto& c : cases) {
    auto r = lib::update_caption_sections(l.db(), c.id, edit);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().is(AppError::Kind::Other));
    EXPECT_EQ(r.error().display(), c.message);
  }
  // The refusal for the wrong kind must leave the annotation as it was.
  EXPECT_EQ(l.scalar("SELECT payload FROM analyses WHERE id = 'anno'"), R"({"shapes":[]})");
  // Unreadable stored sections are not an error: they count as none.
  ok(lib::update_caption_sections(l.db(), "badsections", edit));
  auto parsed = json::parse(l.scalar("SELECT payload FROM analyses WHERE id = 'badsections'"));
  // The unreadable section is replaced by the edit, not kept beside it.
  EXPECT_EQ((*parsed)["sections"].as_array().size(), 1u);
}

TEST(CaptionTest, ClassificationAndPayloadReading) {
  using core::captions::parse_structured_caption;
  using core::captions::read_caption_payload;
  // English titles match in any case and brackets around a title are ignored. Three of these mean
  // light, and the first one wins: 侧光 stays although 灯光 and Light follow.
  auto s = parse_structured_caption({{"Lighting", "侧光", {}},
                                     {"灯光", "顶光", {}},
                                     {"构图与画面比例", "居中", {}},
                                     {"构图与画面的明暗关系分析", "x", {}},
                                     {"Light", "y", {}},
                                     {"【色调】", "暖", {}},
                                     {"人物动作", "奔跑", {}},
                                     {"MOOD", "安静", {}}});
  EXPECT_EQ(s.parse_status, "structured");
  EXPECT_EQ(s.dimensions.at("light"), "侧光");
  EXPECT_EQ(s.dimensions.at("composition"), "居中");
  EXPECT_EQ(s.dimensions.at("palette"), "暖");
  EXPECT_EQ(parse_structured_caption({}).parse_status, "raw_fallback");

  // An empty list of sections is read as no sections at all.
  EXPECT_FALSE(read_caption_payload(R"({"sections":[]})").sections);
  // One section without a body makes the whole payload unreadable, so even the status, fine by
  // itself, is lost.
  EXPECT_FALSE(read_caption_payload(R"({"sections":[{"title":"a"}],"parse_status":"partial"})").parse_status);
  EXPECT_FALSE(read_caption_payload("null").parse_status);
  EXPECT_FALSE(read_caption_payload("[1,2]").parse_status);
  EXPECT_FALSE(read_caption_payload(std::nullopt).parse_status);
  // A payload may also be an array with its parts by position: sections, dimensions, status. Each
  // section is then title, body and id, where null means no id. The two-number array above does
  // not fit that shape and yields nothing.
  auto arr = read_caption_payload(R"([[["t","b",null]],{"light":"x"},"partial"])");
  ASSERT_TRUE(arr.sections);
  EXPECT_EQ(arr.sections->front(), (CaptionSection{"t", "b", std::nullopt}));
  EXPECT_EQ(arr.parse_status, "partial");

  // Shapes without a token, or with one that is not a string, are skipped; the remaining a and b
  // are joined with a full-width semicolon.
  auto anno = core::captions::annotation_section(R"({"shapes":[{"token":"a"},{"x":1},{"token":"b"},{"token":3}]})", "anno:z");
  ASSERT_TRUE(anno);
  EXPECT_EQ(*anno, (CaptionSection{"标注", "a；b", "anno:z"}));
  // Without a single usable token there is no section, not one with an empty body.
  EXPECT_FALSE(core::captions::annotation_section(R"({"shapes":[{"token":1}]})", "x"));
  // The shapes have to sit under their key in an object; a bare list of them is not accepted.
  EXPECT_FALSE(core::captions::annotation_section(R"([{"token":"a"}])", "x"));
}

TEST(AnalysesTest, NewestGenerationPromptAndTheManualNameFlag) {
  lt::TestLibrary l;
  l.add_asset("a");
  // The extra arguments are pieces of SQL, a further column and its value, which set the manual
  // name flag for this asset only.
  l.add_asset("hand", ", name_manual", ", 1");
  l.add_asset("none");
  add_analysis(l, "g1", "a", "generation_meta", R"({"prompt":"旧的猫"})", 10);
  add_analysis(l, "g2", "a", "generation_meta", R"({"prompt":"新的猫"})", 20);
  // The newest row of all, and it has a prompt, but its kind is caption, so it must not be taken
  // for a generation record.
  add_analysis(l, "c1", "a", "caption", R"({"prompt":"不是生成记录"})", 30);
  // Inserted before g4 but with the later time, so it is the time and not the order of insertion
  // that makes it the newest.
  add_analysis(l, "g3", "hand", "generation_meta", R"({"ratio":"1:1"})", 20);
  add_analysis(l, "g4", "hand", "generation_meta", R"({"prompt":"较旧"})", 10);
  EXPECT_EQ(ok(lib::latest_generation_prompt(l.db(), "a")), "新的猫");
  // The newest record has no prompt: none, though an older one has.
  EXPECT_EQ(ok(lib::latest_generation_prompt(l.db(), "hand")), std::nullopt);
  EXPECT_EQ(ok(lib::latest_generation_prompt(l.db(), "none")), std::nullopt);

  EXPECT_FALSE(ok(lib::asset_name_manual(l.db(), "a")));
  EXPECT_TRUE(ok(lib::asset_name_manual(l.db(), "hand")));
  // An unknown asset counts as not named by hand instead of giving an error.
  EXPECT_FALSE(ok(lib::asset_name_manual(l.db(), "nobody")));
}
