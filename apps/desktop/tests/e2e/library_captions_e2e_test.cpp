// Captions, analyses and annotations through the bridge: the section edit
// and the payload text it stores, its refusals, the prompted-asset views
// with the annotation section, and the analysis list and delete.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/name_order.hpp"
#include "json/write.hpp"

#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Reads the column straight from the database, so tests compare the exact text kept and not a
// command's rendering of it.
std::string stored_payload(LibraryApp& app, const std::string& id) {
  return app.scalar("SELECT payload FROM analyses WHERE id = " + sql_text(id));
}

// Writes the row without going through a command, so a payload can be damaged or oddly ordered and
// is stored as given. A failed ASSERT here leaves only this helper; the test itself runs on. The
// lock ends with the call, before the next command needs the database.
void add_analysis(LibraryApp& app, const std::string& id, const std::string& asset, const std::string& kind,
                  const std::string& payload, std::int64_t created_at) {
  auto lock = app.db().lock();
  auto r = lock->execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, ?3, ?4, 'test', ?5)",
      id, asset, kind, payload, created_at);
  ASSERT_TRUE(r) << r.error().display();
}

TEST(CaptionCommandsE2E, SectionEditStoresTheCanonicalPayload) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_asset({.id = "c1", .name = "captioned", .created_at = 10});
  // The keys are out of order at several depths, so the stored result shows whether nested objects
  // are sorted as well. "zeta" and "model" have nothing to do with sections and must survive the
  // edit.
  add_analysis(app, "cap1", "c1", "caption",
               R"({"zeta":true,"model":{"name":"m","args":{"y":1,"x":[{"b":2,"a":1}]}},)"
               R"("sections":[{"title":"构图","body":"旧","id":"S-OLD"},{"title":"光影","body":"old","id":"S-LIGHT"}],)"
               R"("text":"old","parse_status":"partial","dimensions":{"composition":"旧"}})",
               100);
  add_analysis(app, "ann1", "c1", "annotation", R"({"shapes":[{"token":"A"}]})", 101);
  // Valid JSON but not an object, for the refusal of a payload that cannot be edited.
  add_analysis(app, "bad1", "c1", "caption", R"(["not","an","object"])", 50);

  // A stored title keeps its id, a given id wins, an empty body drops the
  // section, a later match of a filled dimension stays without a dimension.
  auto r = app.call("update_caption_sections",
                    R"({"id":"cap1","sections":[{"title":"构图","body":"三分法"},)"
                    R"({"title":"Lighting：","body":"侧光","id":"MINE"},{"title":"空","body":""},)"
                    R"({"title":"备注","body":" ","extra":1},{"title":"光线","body":"second light"}]})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, "null");
  auto events = app.take_events();
  // Rows put in directly announce nothing, so the single event belongs to the edit.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "analyses://changed");
  EXPECT_EQ(events[0].payload, R"({"asset_id":"c1","kind":"caption"})");

  const std::string stored = stored_payload(app, "cap1");
  // The two new ids are fresh ULIDs; take them from the stored text.
  auto id_before = [&](const std::string& title) {
    // Sorted keys put "id" right before "title", so the marker begins at the quote that closes the
    // id. Searching backwards from there finds its opening quote: for "id":"S-OLD","title":"构图"
    // the result is S-OLD.
    std::string marker = R"(","title":")" + title + "\"";
    auto end = stored.find(marker);
    EXPECT_NE(end, std::string::npos) << stored;
    auto start = stored.rfind('"', end - 1);
    return stored.substr(start + 1, end - start - 1);
  };
  const std::string n1 = id_before("备注");
  const std::string n2 = id_before("光线");
  EXPECT_EQ(n1.size(), 26u);
  EXPECT_EQ(n2.size(), 26u);
  // Two new sections of one edit must not share an id.
  EXPECT_NE(n1, n2);
  // "Lighting：" fills light despite its trailing colon, and the title is stored as typed, which
  // gives the doubled colon in the text. A body of one space is not empty and stays, while the
  // unknown key "extra" is dropped. Two of the five dimensions are filled, so the status is
  // "partial". The text is rebuilt with one line for each kept section.
  EXPECT_EQ(stored,
            R"({"dimensions":{"composition":"三分法","light":"侧光"},)"
            R"("model":{"args":{"x":[{"a":1,"b":2}],"y":1},"name":"m"},"parse_status":"partial",)"
            R"("sections":[{"body":"三分法","id":"S-OLD","title":"构图"},{"body":"侧光","id":"MINE","title":"Lighting："},)"
            R"({"body":" ","id":")" + n1 + R"(","title":"备注"},{"body":"second light","id":")" + n2 + R"(","title":"光线"}],)"
            R"("text":"- **构图**：三分法\n- **Lighting：**：侧光\n- **备注**： \n- **光线**：second light","zeta":true})");

  // The five dimensions give "structured"; no section matching gives
  // "raw_fallback" with an empty map and an empty text when nothing is kept.
  ASSERT_TRUE(app.call("update_caption_sections",
                       R"({"id":"cap1","sections":[{"title":"构图","body":"a"},{"title":"光影","body":"b"},)"
                       R"({"title":"色调","body":"c"},{"title":"动作","body":"d"},{"title":"氛围","body":"e"}]})")
                  .ok);
  // 光影, 色调, 动作 and 氛围 fill the four dimensions besides composition, which changes the status from
  // "partial".
  EXPECT_NE(stored_payload(app, "cap1").find(R"("parse_status":"structured")"), std::string::npos);
  // The only section has an empty body, so it is dropped and nothing remains to match.
  ASSERT_TRUE(app.call("update_caption_sections", R"({"id":"cap1","sections":[{"title":"x","body":""}]})").ok);
  // Sections, dimensions and text are replaced by empty values and not removed, and the unrelated
  // keys are still there after three edits.
  EXPECT_EQ(stored_payload(app, "cap1"),
            R"({"dimensions":{},"model":{"args":{"x":[{"a":1,"b":2}],"y":1},"name":"m"},)"
            R"("parse_status":"raw_fallback","sections":[],"text":"","zeta":true})");
  // Clears the events of the last two edits, so the empty check at the end speaks for the refusals
  // alone.
  app.take_events();

  // Refusals: nothing stored, no event.
  const std::vector<Refusal> refusals = {
      {R"({"id":"none","sections":[]})", "反推结果不存在"},
      {R"({"id":"ann1","sections":[]})", "仅反推（caption）结果支持编辑维度"},
      {R"({"id":"bad1","sections":[]})", "原反推结果无法解析，编辑失败"},
      {R"({"id":"cap1","sections":[{"title":"t"}]})",
       "invalid args `sections` for command `update_caption_sections`: missing field `body`"},
      {R"({"id":"cap1"})",
       "invalid args `sections` for command `update_caption_sections`: command update_caption_sections missing required key sections"},
  };
  // Taken after the last good edit, so the comparison below notices a refusal that stored
  // something first.
  const std::string before = stored_payload(app, "cap1");
  expect_refusals(app, "update_caption_sections", refusals);
  EXPECT_EQ(stored_payload(app, "cap1"), before);
  EXPECT_EQ(stored_payload(app, "ann1"), R"({"shapes":[{"token":"A"}]})");
  EXPECT_TRUE(app.take_events().empty());
}

TEST(CaptionCommandsE2E, PromptedAssetsJoinTheNewestAnnotation) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_asset({.id = "p1", .name = "with caption", .created_at = 30});
  // Hidden, yet expected in the unpaged listing below; the paged form leaves such assets out.
  app.add_asset({.id = "p2", .name = "annotation only", .created_at = 20, .hidden = true});
  app.add_asset({.id = "p3", .name = "nothing", .created_at = 10});
  // Created at 5 against 6 for "cap", so its text and sections must not show up in the answer.
  add_analysis(app, "old-cap", "p1", "caption", R"({"text":"older","sections":[{"title":"x","body":"y"}]})", 5);
  add_analysis(app, "cap", "p1", "caption",
               R"({"text":"T","sections":[{"title":"构图","body":"b1","id":"s1"},{"title":"光影","body":"b2"}],)"
               R"("dimensions":{"light":"b2","composition":"b1"},"parse_status":"partial"})",
               6);
  add_analysis(app, "a-old", "p1", "annotation", R"({"shapes":[{"token":"OLD"}]})", 7);
  // Only shapes whose token is a string count: the one without a token and the one with the number
  // 2 are passed over, which leaves "A；B". It is newer than a-old, so OLD must not appear.
  add_analysis(app, "a-new", "p1", "annotation", R"({"shapes":[{"token":"A"},{"x":1},{"token":2},{"token":"B"}]})", 8);
  add_analysis(app, "a-p2", "p2", "annotation", R"({"shapes":[{"token":"only"}]})", 9);
  // Neither a caption nor an annotation, so p3 does not count as prompted.
  add_analysis(app, "meta", "p3", "generation_meta", R"({"k":1})", 10);

  auto one = app.call("get_prompted_asset", R"({"assetId":"p1"})");
  ASSERT_TRUE(one.ok) << one.error;
  // Stored sections come back as they are, the second still without an id. The annotation is added
  // last, its id made of "anno:" and the analysis id. The dimensions come out with composition
  // first although they were stored the other way round.
  const std::string tail =
      R"("caption":"T","sections":[{"title":"构图","body":"b1","id":"s1"},{"title":"光影","body":"b2"},)"
      R"({"title":"标注","body":"A；B","id":"anno:a-new"}],"dimensions":{"composition":"b1","light":"b2"},)"
      R"("parse_status":"partial"})";
  // Only the two ends of the record are compared; the asset's other fields between them are left
  // open.
  EXPECT_TRUE(one.json.starts_with(R"({"id":"p1","name":"with caption",)")) << one.json;
  EXPECT_TRUE(one.json.ends_with(tail)) << one.json;
  EXPECT_EQ(app.call("get_prompted_asset", R"({"assetId":"missing"})").json, "null");

  auto all = app.call("list_prompted_assets");
  ASSERT_TRUE(all.ok) << all.error;
  // Newest asset first, and p3 is missing because its only analysis is of another kind.
  EXPECT_EQ(ids_of(all.value), (std::vector<std::string>{"p1", "p2"}));
  // Without a caption its own fields are null, but the sections still carry the annotation.
  EXPECT_TRUE(all.json.find(R"("caption":null,"sections":[{"title":"标注","body":"only","id":"anno:a-p2"}],)"
                            R"("dimensions":null,"parse_status":null})") != std::string::npos)
      << all.json;

  auto captioned = app.call("list_captioned_asset_ids");
  // An annotation makes an asset prompted but not captioned, so p2 is missing here.
  EXPECT_EQ(captioned.json, R"(["p1"])");
  // The project holds only p2, so the same filter empties the captioned list and leaves one
  // prompted asset.
  app.add_project("proj", "P");
  app.add_to_project("proj", "p2");
  EXPECT_EQ(app.call("list_captioned_asset_ids", R"({"projectId":"proj"})").json, "[]");
  EXPECT_EQ(ids_of(app.call("list_prompted_assets", R"({"projectId":"proj"})").value), std::vector<std::string>{"p2"});

  auto listed = app.call("list_analyses_by_asset", R"({"assetId":"p3"})");
  // The payload travels as a string with its quotes escaped, not as nested JSON.
  EXPECT_EQ(listed.json, R"([{"id":"meta","asset_id":"p3","kind":"generation_meta","payload":"{\"k\":1}","provider":"test","created_at":10}])");
  // Newest first across both kinds, by their times 8, 7, 6 and 5.
  EXPECT_EQ(ids_of(app.call("list_analyses_by_asset", R"({"assetId":"p1"})").value),
            (std::vector<std::string>{"a-new", "a-old", "cap", "old-cap"}));
  EXPECT_EQ(app.call("delete_analysis", R"({"id":"meta"})").json, "null");
  // Deleting a row that is already gone answers the same as deleting it the first time.
  EXPECT_EQ(app.call("delete_analysis", R"({"id":"meta"})").json, "null");
  EXPECT_EQ(app.call("list_analyses_by_asset", R"({"assetId":"p3"})").json, "[]");
  // The two deletes are covered by this check: neither announces anything.
  EXPECT_TRUE(app.take_events().empty());
}

// A damaged newest caption costs only its own text: the asset and every
// other asset are still answered.
TEST(CaptionCommandsE2E, DamagedCaptionPayloadsReadAsNoCaption) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  struct Case {
    const char* asset;
    const char* payload;
  };
  // Three ways to be damaged: text that is not JSON, an object whose text is a number, and JSON
  // that is not an object.
  const Case cases[] = {
      {"d1", "not json"},
      {"d2", R"({"text":5})"},
      {"d3", R"([1,2])"},
  };
  // Rises by one for each case, so d1 to d3 get the times 10 to 12 and the listing order below is
  // certain.
  std::int64_t at = 10;
  for (const auto& c : cases) {
    app.add_asset({.id = c.asset, .name = c.asset, .created_at = at});
    add_analysis(app, std::string("cap-") + c.asset, c.asset, "caption", c.payload, at);
    ++at;
  }
  app.add_asset({.id = "good", .name = "good", .created_at = 1});
  add_analysis(app, "cap-good", "good", "caption", R"({"text":"fine"})", 1);

  for (const auto& c : cases) {
    auto one = app.call("get_prompted_asset", std::string(R"({"assetId":")") + c.asset + "\"}");
    ASSERT_TRUE(one.ok) << c.payload << ": " << one.error;
    // The four caption fields are all null, and the call still succeeds with the asset's record.
    EXPECT_TRUE(one.json.ends_with(R"("caption":null,"sections":null,"dimensions":null,"parse_status":null})"))
        << c.payload << ": " << one.json;
  }
  auto all = app.call("list_prompted_assets");
  ASSERT_TRUE(all.ok) << all.error;
  // A damaged caption still makes its asset prompted, so none of the three drops out of the
  // listing.
  EXPECT_EQ(ids_of(all.value), (std::vector<std::string>{"d3", "d2", "d1", "good"}));
  EXPECT_TRUE(all.json.ends_with(R"("caption":"fine","sections":null,"dimensions":null,"parse_status":null}])"))
      << all.json;
}

// The grid's pages of the prompted assets: the whole listing's records in
// its order, hidden ones left out, with their count; ties in time broken
// the same way on every page.
TEST(CaptionCommandsE2E, PromptedAssetsInPagesAnswerTheWholeListingsOrder) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_project("proj", "P");
  // 9 prompted assets, three to a time; q4 kept to a canvas; q0–q4 in the project.
  for (int i = 0; i < 10; ++i) {
    const std::string id = fmt::format("q{}", i);
    // Integer division gives ties: q0 to q2 share the time 100, q3 to q5 share 99, q6 to q8 share
    // 98. Pages of three starting at 3 or 6 therefore rest on how ties are broken, along with the
    // gap that hidden q4 leaves.
    app.add_asset({.id = id, .name = id, .created_at = 100 - i / 3, .hidden = i == 4});
    if (i < 5) app.add_to_project("proj", id);
    // q9 gets no analysis, so it must be missing from both the listing and the count.
    if (i == 9) continue;
    // Even numbers get a caption and multiples of three an annotation, so q0 and q6 have both and
    // must still be listed once. q1, q5 and q7 get only an annotation without shapes, which is
    // enough to count as prompted.
    if (i % 2 == 0) add_analysis(app, "cap-" + id, id, "caption", fmt::format(R"({{"text":"t{}"}})", i), i);
    if (i % 3 == 0) add_analysis(app, "ann-" + id, id, "annotation", R"({"shapes":[{"token":"甲"}]})", i);
    if (i % 2 == 1 && i % 3 != 0) add_analysis(app, "ann-" + id, id, "annotation", R"({"shapes":[]})", i);
  }
  // The whole listing's records, in its order, without the hidden one.
  auto records_shown = [&](const std::string& args) {
    auto whole = app.call("list_prompted_assets", args);
    EXPECT_TRUE(whole.ok) << whole.error;
    std::vector<std::string> out;
    // The unpaged answer is a bare array that keeps hidden assets with their flag, so they are
    // filtered out here. The paged answer is an object with "count" and "assets" and has done this
    // already.
    for (const auto& r : whole.value.as_array())
      if (!r["library_hidden"].as_bool()) out.push_back(json::to_string(r));
    return out;
  };
  const std::vector<std::string> everyone = records_shown("{}");
  const std::vector<std::string> in_project = records_shown(R"({"projectId":"proj"})");
  // Fixed numbers keep the comparison from passing on empty lists: nine prompted assets less q4
  // give eight, and q0 to q4 less q4 give four.
  ASSERT_EQ(everyone.size(), 8u);
  ASSERT_EQ(in_project.size(), 4u);
  struct Case {
    const char* name;
    const char* project;  // JSON, or empty for none
    int offset;
    int limit;
  };
  // A limit of -1 means up to the end, and a limit of 0 asks for the count without records. An
  // offset equal to the count, 8 overall or 4 in the project, must give an empty page and no
  // error.
  const Case cases[] = {
      {"first page", "", 0, 3},          {"middle page", "", 3, 3},
      {"last, short page", "", 6, 3},    {"past the end", "", 8, 3},
      {"to the end", "", 2, -1},         {"count only", "", 0, 0},
      {"project, first", "\"proj\"", 0, 3}, {"project, past the end", "\"proj\"", 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = *c.project ? fmt::format(R"("projectId":{},)", c.project) : "";
    // Doubled braces are literal ones in fmt, so a project case becomes
    // {"projectId":"proj","offset":0,"limit":3}. Without a project the key is left out altogether.
    auto page = app.call("list_prompted_assets", fmt::format(R"({{{}"offset":{},"limit":{}}})", project, c.offset, c.limit));
    ASSERT_TRUE(page.ok) << page.error;
    const auto& want_all = *c.project ? in_project : everyone;
    // The count is that of the whole selection and not of the page: it is 8 for the short last
    // page as well.
    EXPECT_EQ(page.value["count"].as_double(), static_cast<double>(want_all.size()));
    std::vector<std::string> got;
    for (const auto& r : page.value["assets"].as_array()) got.push_back(json::to_string(r));
    // Both ends are held to the list's size. Offset 6 with limit 3 gives 6 to 8, two records;
    // offset 8 gives 8 to 8, none.
    const std::size_t from = std::min<std::size_t>(c.offset, want_all.size());
    const std::size_t to = c.limit < 0 ? want_all.size() : std::min<std::size_t>(from + c.limit, want_all.size());
    EXPECT_EQ(got, std::vector<std::string>(want_all.begin() + from, want_all.begin() + to));
  }
}

// The pages of every order against the whole listing put in that order,
// while the library changes between one page and the next: names and times
// that tie, a rename, a new caption, a caption deleted, an asset hidden.
TEST(CaptionCommandsE2E, PromptedAssetsInEveryOrderPageAsTheWholeListingAfterChanges) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  // "b 10" and "甲" come twice, so the name order has ties even within one round of six. "b 9" and
  // "b 10" change places depending on whether digits are compared as numbers or as characters.
  const char* names[] = {"b 10", "b 9", "甲", "b 10", "a", "甲"};
  for (int i = 0; i < 14; ++i) {
    const std::string id = fmt::format("r{:02}", i);
    // Three assets share each time, and r05 is hidden from the start.
    app.add_asset({.id = id, .name = names[i % 6], .created_at = 200 - i / 3, .hidden = i == 5});
    // With r13 not yet prompted and r05 hidden, twelve assets are shown at first.
    if (i == 13) continue;  // captioned only later
    // r03, r07 and r11 have only an annotation, and one without shapes; they belong to the listing
    // all the same.
    add_analysis(app, "cap-" + id, id, i % 4 == 3 ? "annotation" : "caption", R"({"text":"t"})", i);
  }
  // Changes the database directly, without a command, so the pages have to follow the data itself.
  // The lock is released on return, before the next page is asked for.
  auto edit = [&](const std::string& sql) {
    auto lock = app.db().lock();
    auto r = lock->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display();
  };
  // The whole listing's shown records in the order asked: the oldest its
  // exact reverse, the name order by name, equal names newest first.
  auto whole = [&](const std::string& sort) {
    // Asked anew on each call, so the expectation always reflects the library as it stands at that
    // moment.
    auto all = app.call("list_prompted_assets");
    EXPECT_TRUE(all.ok) << all.error;
    std::vector<json::Value> shown;
    for (const auto& r : all.value.as_array())
      if (!r["library_hidden"].as_bool()) shown.push_back(r);
    if (sort == "oldest") std::reverse(shown.begin(), shown.end());
    // The sort has to be stable: it keeps the newest-first order of the listing among equal names,
    // which a plain sort could shuffle.
    if (sort == "name")
      std::stable_sort(shown.begin(), shown.end(), [](const json::Value& a, const json::Value& b) {
        return base::compare_names(a["name"].as_string(), b["name"].as_string()) < 0;
      });
    std::vector<std::string> out;
    for (const auto& r : shown) out.push_back(json::to_string(r));
    return out;
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The changes add up, as each case starts from the library the one before it left. The shown
  // assets go from 12 to 13 with r13's caption, back to 12 when r01 loses its only one, and to 11
  // once r02 is hidden. The last change moves r09 from time 197 to 500, ahead of the others.
  const Change changes[] = {
      {"nothing", [] {}},
      {"a rename across the pages", [&] { edit("UPDATE assets SET name = 'a 1' WHERE id = 'r11'"); }},
      {"a new caption", [&] { add_analysis(app, "cap-r13", "r13", "caption", R"({"text":"new"})", 30); }},
      {"a caption deleted", [&] { ASSERT_TRUE(app.call("delete_analysis", R"({"id":"cap-r01"})").ok); }},
      {"an asset hidden", [&] { edit("UPDATE assets SET library_hidden = 1 WHERE id = 'r02'"); }},
      {"a time moved", [&] { edit("UPDATE assets SET created_at = 500 WHERE id = 'r09'"); }},
  };
  const std::string sorts[] = {"newest", "oldest", "name"};
  // Returns the count and the records apart, since the count must be right even on a page with no
  // records.
  auto page = [&](const std::string& sort, int offset, int limit) {
    auto a = app.call("list_prompted_assets", fmt::format(R"({{"offset":{},"limit":{},"sort":"{}"}})", offset, limit, sort));
    EXPECT_TRUE(a.ok) << a.error;
    std::vector<std::string> got;
    for (const auto& r : a.value["assets"].as_array()) got.push_back(json::to_string(r));
    return std::pair{static_cast<std::size_t>(a.value["count"].as_double()), got};
  };
  for (const Change& change : changes) {
    // The change is applied only in the round with pages of 4; the round with pages of 5 then
    // reads the changed library from its first page.
    for (int limit : {4, 5}) {
      SCOPED_TRACE(fmt::format("{}, pages of {}", change.name, limit));
      // The first page of every order, so each order is kept when the change comes.
      for (const std::string& sort : sorts) {
        auto [count, got] = page(sort, 0, limit);
        const auto want = whole(sort);
        EXPECT_EQ(count, want.size()) << sort;
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + std::min<std::size_t>(limit, want.size())))
            << sort;
      }
      // Placed between the first page and the later ones on purpose: an order remembered from the
      // first page would now be out of date. Applying it once matters, as a second insertion of
      // cap-r13 would repeat its id.
      if (limit == 4) change.apply();
      for (const std::string& sort : sorts) {
        // Taken after the change, so the later pages must match the new listing and not the one
        // the first page came from.
        const auto want = whole(sort);
        // Starts at the second page and always ends with one past the last record. With 12 records
        // and pages of 4 it asks for 4, 8 and 12, and the page at 12 must be empty but still carry
        // the count.
        for (std::size_t from = limit; from < want.size() + limit; from += limit) {
          auto [count, got] = page(sort, static_cast<int>(from), limit);
          EXPECT_EQ(count, want.size()) << sort << " from " << from;
          // Held to the list's size so that the short last page and the empty one after it form
          // valid ranges.
          const std::size_t a = std::min(from, want.size()), b = std::min(from + limit, want.size());
          EXPECT_EQ(got, std::vector<std::string>(want.begin() + a, want.begin() + b)) << sort << " from " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumenarch::e2e
