// Evidence of visual profiles on real migrated libraries: source folders,
// caption readings and their hash, source classes, the newest caption, the
// guard, both gatherings and the scope hash.
#include "core/visual_profile/evidence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/visual_profile/capsule.hpp"
#include "base/sha256.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::visual_profile {
namespace {

namespace lt = lumenarch::testing;
using lt::error_text;
using lt::ok;
using lt::sql_text;

// The hash of every unreadable caption: {"d":{},"s":[],"t":""}.
constexpr std::string_view kUnreadableHash = "75add340cb6bf70ee8028d15cce153761f3333ca07878a22255bb020ae3e0888";

// A caption asked for as a brand observation, with the given members.
std::string brand(std::string_view members) {
  // The members are pasted in as raw JSON after the instruction, and the comma is added only when
  // there are some, so an empty argument still gives a valid object.
  return std::string(R"({"instruction":"lumenarch:brand-visual-observation:v2")") +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}
// This and the next payload hold the same title and body. What makes the one usable as a brand
// observation and the other not is the instruction, so tests that swap them isolate that check.
const std::string kBrandSection = brand(R"("sections":[{"title":"光线","body":"柔光","id":"s1"}])");
const std::string kOrdinarySection = R"({"instruction":"描述这张图","sections":[{"title":"光线","body":"柔光"}]})";

// Rows are inserted with plain SQL, which lets a test set a NULL kind, a chosen time or a hidden
// flag directly. The library member is public so that tests can also run statements of their own.
class Library {
 public:
  // `kind_sql` is SQL text, not a value: a kind brings its own quotes, as in "'smart'", so that a
  // caller can also pass NULL.
  void folder(const std::string& id, const std::string& name, const std::string& kind_sql = "'folder'") {
    l.exec("INSERT INTO folders (id, name, kind) VALUES (" + sql_text(id) + ", " + sql_text(name) + ", " + kind_sql +
           ")");
  }
  // An asset named after its id unless given a name; `columns`/`values`
  // start with ", ".
  void asset(const std::string& id, const std::string& folder, const std::string& columns = "",
             const std::string& values = "") {
    // An empty folder argument is stored as NULL, which puts the asset in no folder. `columns` and
    // `values` must list their entries in the same order, since they are joined to the two halves
    // of the statement separately.
    l.exec("INSERT INTO assets (id, name, created_at, folder_id" + columns + ") VALUES (" + sql_text(id) + ", " +
           sql_text(id) + ", 1, " + (folder.empty() ? "NULL" : sql_text(folder)) + values + ")");
  }
  // The time decides which caption is the newest, and with the default of 1 every caption ties. A
  // kind other than "caption" makes a row that the gathering has to pass over.
  void caption(const std::string& id, const std::string& asset, const std::string& payload, int created_at = 1,
               const std::string& kind = "caption") {
    l.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text(id) + ", " +
           sql_text(asset) + ", " + sql_text(kind) + ", " + sql_text(payload) + ", " + std::to_string(created_at) +
           ")");
  }
  db::DbState& db() { return l.db(); }
  lt::TestLibrary l;
};

// The asset and caption ids are fixed, so two cards built here differ only through their payload
// and source.
VisualEvidenceCard card_of(std::string_view payload, std::string_view source = "imported") {
  return build_evidence_card("a", "c", payload, source);
}

TEST(VisualProfileEvidence, SourceFolderRefusals) {
  Library lib;
  lib.folder("f", "普通");
  lib.folder("legacy", "旧文件夹", "NULL");
  lib.folder("col", "收藏", "'collection'");
  lib.folder("smart", "智能", "'smart'");
  struct Case {
    const char* name;
    const char* folder;
    std::string answer;
  };
  // The answer column holds the folder's name on success and the error text on refusal, so one
  // comparison serves both outcomes.
  const Case cases[] = {
      {"ordinary folder", "f", "普通"},
      {"a NULL kind counts as folder", "legacy", "旧文件夹"},
      {"the library root", "root", std::string(kRootSourceMessage)},
      {"collection", "col", std::string(kNotOrdinaryFolderMessage)},
      {"smart folder", "smart", std::string(kNotOrdinaryFolderMessage)},
      {"unknown id", "nope", "文件夹不存在"},
      {"the root's id in another case is just unknown", "ROOT", "文件夹不存在"},
  };
  for (const auto& c : cases) {
    // The lock is taken anew in each round and released at the end of the loop body.
    auto lock = lib.db().lock();
    auto r = check_source_folder(lock.conn(), c.folder);
    EXPECT_EQ(r ? *r : r.error().display(), c.answer) << c.name;
  }

  // The root is refused before any query: a database without tables still
  // gives the root's message.
  lt::TestDb bare;
  auto lock = bare.state().lock();
  EXPECT_EQ(error_text(check_source_folder(lock.conn(), "root")), kRootSourceMessage);
  // This failure proves that the database really has no tables, and so that the root's message
  // above did not come out of a query.
  EXPECT_EQ(error_text(check_source_folder(lock.conn(), "f")), "db: no such table: folders");
}

TEST(VisualProfileEvidence, PayloadReadings) {
  struct Case {
    const char* name;
    std::string payload;
    std::string parse_status;
    std::size_t sections;
    std::optional<std::string> text_fallback;
    // Two signs of an unreadable payload are expected to agree: the card carries the fixed hash,
    // and `evidence_payload` returns nothing.
    bool unreadable;
  };
  // A wrong type or a repeated key among the members that are read spoils the whole payload, while
  // a repeated `provider` is harmless because it is not read. When the status is blank, null or
  // absent it is worked out: "ok" with at least one section or dimension, "raw_fallback"
  // otherwise. A status that is not blank is kept untrimmed.
  const Case cases[] = {
      {"not JSON", "柔光", "raw_fallback", 0, std::nullopt, true},
      {"trailing characters", R"({"text":"柔光"} x)", "raw_fallback", 0, std::nullopt, true},
      {"not an object", R"(["柔光"])", "raw_fallback", 0, std::nullopt, true},
      {"sections not an array", R"({"sections":{}})", "raw_fallback", 0, std::nullopt, true},
      {"sections null", R"({"sections":null})", "raw_fallback", 0, std::nullopt, true},
      {"a dimension that is not text", R"({"dimensions":{"light":1}})", "raw_fallback", 0, std::nullopt, true},
      {"a section without body", R"({"sections":[{"title":"t"}]})", "raw_fallback", 0, std::nullopt, true},
      {"a numeric text", R"({"text":1,"sections":[{"title":"t","body":"b"}]})", "raw_fallback", 0, std::nullopt,
       true},
      {"a repeated key", R"({"sections":[{"title":"t","body":"b"}],"text":"x","text":"y"})", "raw_fallback", 0,
       std::nullopt, true},
      {"a repeated key that is not read", R"({"provider":"a","provider":"b","sections":[{"title":"t","body":"b"}]})",
       "ok", 1, std::nullopt, false},
      {"a blank parse status with one section", R"({"parse_status":"  ","sections":[{"title":"t","body":"b"}]})",
       "ok", 1, std::nullopt, false},
      {"one dimension", R"({"dimensions":{"light":"柔光"}})", "ok", 0, std::nullopt, false},
      {"text only", R"({"text":"柔光的海边","parse_status":null})", "raw_fallback", 0, "柔光的海边", false},
      {"a parse status kept with its spaces", R"({"parse_status":" partial ","dimensions":{"mood":"静"}})",
       " partial ", 0, std::nullopt, false},
      {"nulls and other keys", R"({"schema_version":1,"text":null,"instruction":null,"dimensions":{"mood":"静"}})",
       "ok", 0, std::nullopt, false},
      {"a blank text", R"({"text":"　 ","sections":[{"title":"t","body":"b"}]})", "ok", 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    VisualEvidenceCard card = card_of(c.payload);
    EXPECT_EQ(card.parse_status, c.parse_status) << c.name;
    EXPECT_EQ(card.sections.size(), c.sections) << c.name;
    // A text made only of white space, the ideographic space included, leaves the fallback unset.
    EXPECT_EQ(card.text_fallback, c.text_fallback) << c.name;
    // The status cannot stand in for this flag: the text-only payload also ends as "raw_fallback",
    // yet it is readable and has its own hash.
    EXPECT_EQ(card.caption_hash == kUnreadableHash, c.unreadable) << c.name;
    EXPECT_EQ(evidence_payload(c.payload).has_value(), !c.unreadable) << c.name;
  }
}

TEST(VisualProfileEvidence, TheCaptionHashCoversDimensionsSectionsAndText) {
  struct Case {
    const char* name;
    std::string payload;
    std::string hashed;
  };
  // The hashed text has the keys d, s and t. Dimensions are put in key order, light before mood
  // although the payload has them the other way round, and a section contributes its body and
  // title but not its id. A blank text still enters the hash, although the card's text fallback
  // drops it, so the hash cannot be recomputed from the fallback.
  const Case cases[] = {
      {"keys in byte order, escapes, UTF-8 as is",
       R"({"text":"a\"b","dimensions":{"mood":"静","light":"柔\n光"},)"
       R"("sections":[{"id":"x","title":"t\u0001","body":"b\\"}],"instruction":"i","parse_status":"structured"})",
       R"({"d":{"light":"柔\n光","mood":"静"},"s":[{"body":"b\\","title":"t\u0001"}],"t":"a\"b"})"},
      {"a blank text is hashed", R"({"text":"  "})", R"({"d":{},"s":[],"t":"  "})"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_of(c.payload).caption_hash, base::sha256_hex(c.hashed)) << c.name;
  // Neither the instruction nor the parse status changes the hash.
  EXPECT_EQ(card_of(brand(R"("text":"x","parse_status":"partial")")).caption_hash,
            card_of(R"({"text":"x"})").caption_hash);
}

TEST(VisualProfileEvidence, SourceClasses) {
  struct Case {
    const char* source;
    const char* source_class;
  };
  // Names are matched whole and byte for byte. A capital letter, a trailing space, an added suffix
  // or a missing last letter all fall to "imported", as does an empty source.
  const Case cases[] = {
      {"codex", "generated_confirmed"},           {"openai", "generated_confirmed"},
      {"jimeng", "generated_confirmed"},          {"annotation", "generated_confirmed"},
      {"lumenarch-agent", "generated_confirmed"}, {"lumenarch-cloud", "generated_confirmed"},
      {"lumenarch-cloud-video", "generated_confirmed"},
      {"Codex", "imported"},                      {"codex ", "imported"},
      {"lumenarch-agent-x", "imported"},          {"lumenarch-clou", "imported"},
      {"imported", "imported"},                   {"extension", "imported"},
      {"", "imported"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_of("{}", c.source).source_class, c.source_class) << c.source;
}

TEST(VisualProfileEvidence, TheTwoWrittenForms) {
  // The dimensions are given with mood first, so that the expected text, with light first, shows
  // that the written order does not follow the payload.
  VisualEvidenceCard full = card_of(R"({"text":"海边","parse_status":"structured",)"
                                    R"("sections":[{"title":"光线","body":"柔\"光"}],)"
                                    R"("dimensions":{"mood":"静","light":"柔光"}})",
                                    "codex");
  VisualEvidenceCard bare = card_of("not json");
  // Both cards would otherwise have the asset id "a".
  bare.asset_id = "b";
  // The text form keeps a fixed order of keys, with title before body in a section.
  EXPECT_EQ(write_evidence_item(full), R"({"assetId":"a","captionId":"c","captionHash":")" + full.caption_hash +
                                           R"(","sections":[{"title":"光线","body":"柔\"光"}],)"
                                           R"("dimensions":{"light":"柔光","mood":"静"},"textFallback":"海边",)"
                                           R"("parseStatus":"structured","sourceClass":"generated_confirmed"})");
  // An absent text fallback is left out altogether instead of being written as null, while empty
  // sections and dimensions are still written.
  const std::string bare_text = R"({"assetId":"b","captionId":"c","captionHash":")" + std::string(kUnreadableHash) +
                                R"(","sections":[],"dimensions":{},"parseStatus":"raw_fallback",)"
                                R"("sourceClass":"imported"})";
  EXPECT_EQ(write_evidence_item(bare), bare_text);
  const VisualEvidenceCard both[] = {full, bare};
  EXPECT_EQ(write_evidence_items(both), "[" + write_evidence_item(full) + "," + bare_text + "]");
  EXPECT_EQ(write_evidence_items({}), "[]");

  // The store reads the text form back.
  auto read = json::from_text<std::vector<VisualEvidenceCard>>(write_evidence_items(both));
  // Stops the test here if the text could not be read, since the next lines dereference the
  // result.
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], full);
  // The card without a text fallback must come back without one, so a missing key and an empty
  // text stay distinct.
  EXPECT_EQ((*read)[1], bare);

  // The value form sorts its keys when written.
  EXPECT_EQ(json::to_string(evidence_values(both)),
            R"([{"assetId":"a","captionHash":")" + full.caption_hash +
                R"(","captionId":"c","dimensions":{"light":"柔光","mood":"静"},"parseStatus":"structured",)"
                R"("sections":[{"body":"柔\"光","title":"光线"}],"sourceClass":"generated_confirmed",)"
                R"("textFallback":"海边"},)"
                R"({"assetId":"b","captionHash":")" +
                std::string(kUnreadableHash) +
                R"(","captionId":"c","dimensions":{},"parseStatus":"raw_fallback","sections":[],)"
                R"("sourceClass":"imported"}])");
}

TEST(VisualProfileEvidence, TheNewestCaptionAndTheRowsOfASource) {
  Library lib;
  // Assets go in as b, a, elsewhere and h, an order that differs from the expected one, so a
  // result sorted by id cannot come from insertion order.
  lib.folder("f", "f");
  lib.asset("b", "f", ", source, origin_path, store_path, source_url",
            ", NULL, '/home/u/b.png', 'images/b.png', 'https://x/b.png'");
  // No source is given here, so the column's default applies and is read as "imported". Asset b
  // has an explicit NULL instead, which is read as an empty string.
  lib.asset("a", "f");
  lib.asset("elsewhere", "");
  // Hidden assets are sources too.
  lib.asset("h", "f", ", library_hidden", ", 1");
  // Time ranks before insertion: c-earlier goes in after the two tied captions but has time 8
  // against their 9. Of the tied pair the one inserted second wins. The annotation has the latest
  // time, 99, but another kind, so it is not considered.
  lib.caption("c-old", "a", "{}", 5);
  lib.caption("c-tie-first", "a", R"({"text":"first"})", 9);
  lib.caption("c-tie-second", "a", R"({"text":"second"})", 9);
  lib.caption("c-earlier", "a", "{}", 8);
  lib.caption("n-annotation", "a", "{}", 99, "annotation");
  lib.caption("c-elsewhere", "elsewhere", "{}", 1);

  auto lock = lib.db().lock();
  auto rows = ok(evidence_assets(lock.conn(), std::string("f"), {}));
  // Must hold before the rows are indexed below.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].id, "h");
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].caption_id, std::optional<std::string>("c-tie-second"));
  EXPECT_EQ(rows[0].caption_payload, std::optional<std::string>(R"({"text":"second"})"));
  EXPECT_EQ(rows[0].source, "imported");
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[1].source, "");
  EXPECT_EQ(rows[1].origin_path, std::optional<std::string>("/home/u/b.png"));
  EXPECT_EQ(rows[1].store_path, std::optional<std::string>("images/b.png"));
  EXPECT_EQ(rows[1].source_url, std::optional<std::string>("https://x/b.png"));
  EXPECT_EQ(rows[1].caption_id, std::nullopt);
  EXPECT_EQ(rows[1].caption_payload, std::nullopt);
  // An asset without a caption yields no card, which callers have to expect for any row.
  EXPECT_FALSE(build_evidence_card(rows[1]));

  // Without a folder: the listed assets that exist, by id.
  const std::vector<std::string> listed = {"elsewhere", "b", "gone"};
  auto by_id = ok(evidence_assets(lock.conn(), std::nullopt, listed));
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id[0].id, "b");
  EXPECT_EQ(by_id[1].id, "elsewhere");
  // No folder and no ids means no rows; an empty list is not taken as "all assets".
  EXPECT_TRUE(ok(evidence_assets(lock.conn(), std::nullopt, {})).empty());
}

TEST(VisualProfileEvidence, TheGuard) {
  // Each place the guard searches has its own argument with an empty default, so a case can fill
  // exactly one of them and tie the refusal to it.
  auto asset = [](std::string id, std::string name, std::optional<std::string> origin = std::nullopt,
                  std::optional<std::string> store = std::nullopt, std::optional<std::string> url = std::nullopt) {
    EvidenceAsset a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.origin_path = std::move(origin);
    a.store_path = std::move(store);
    a.source_url = std::move(url);
    return a;
  };
  // The text holds one piece for each kind of match: a short Latin word, a Chinese name, a path
  // and a web address. No sections are given, yet the word "sections" still stands in the written
  // form as a key.
  VisualEvidenceCard caption = card_of(R"({"text":"a logo on 猫咪 at /Users/me/x.png see https://e.x/y and \"q\"",)"
                                       R"("dimensions":{"mood":"calm"}})");
  struct Case {
    const char* name;
    std::vector<EvidenceAsset> assets;
    std::string answer;
  };
  const std::string refused_b = "证据载荷包含本机敏感信息（asset b），已阻止落库";
  // A name needs at least 4 bytes to be searched. "ogo" has 3 and is skipped although it occurs
  // inside "logo"; one Chinese character also has 3 bytes in UTF-8, and two have 6. The search
  // covers the whole written item, so keys and class values match as well as caption words. In the
  // last row z is listed before b and is the one named, so list order decides, not id order.
  const Case cases[] = {
      {"nothing matches", {asset("b", "sunset")}, "<ok>"},
      {"a name of 3 bytes is skipped", {asset("b", "ogo")}, "<ok>"},
      {"one Chinese character is skipped", {asset("b", "猫")}, "<ok>"},
      {"two Chinese characters are searched", {asset("b", "猫咪")}, refused_b},
      {"a 4-letter name with spaces, found trimmed", {asset("a", "x"), asset("b", "  logo ")}, refused_b},
      {"the case must match", {asset("b", "LOGO")}, "<ok>"},
      {"an origin path", {asset("b", "x", "/Users/me/x.png")}, refused_b},
      {"a store path", {asset("b", "x", std::nullopt, "me/x.png")}, refused_b},
      {"a source address", {asset("b", "x", std::nullopt, std::nullopt, "https://e.x/y")}, refused_b},
      {"a key of the text form", {asset("b", "sections")}, refused_b},
      {"a dimension key", {asset("b", "mood")}, refused_b},
      {"a class value", {asset("b", "imported")}, refused_b},
      {"the raw form of an escaped value", {asset("b", "and \"q\"")}, "<ok>"},
      {"the first asset in order decides", {asset("z", "calm"), asset("b", "logo")},
       "证据载荷包含本机敏感信息（asset z），已阻止落库"},
  };
  const VisualEvidenceCard cards[] = {caption};
  // The card belongs to asset a, but the refusal names the asset whose name or path was found.
  for (const auto& c : cases) EXPECT_EQ(error_text(guard_local_paths(cards, c.assets)), c.answer) << c.name;
}

TEST(VisualProfileEvidence, GatherInputs) {
  Library lib;
  // The assets lie in no folder, as this gathering goes by the ids it is given.
  lib.asset("a", "");
  lib.asset("b", "");
  lib.asset("c", "");
  lib.asset("d", "");
  lib.caption("ca", "a", kBrandSection);
  lib.caption("cb", "b", kOrdinarySection);
  lib.caption("cc", "c", brand(R"("text":"只有文字")"));
  // d has no caption.

  auto gathered = ok(gather_inputs(lib.db(), std::vector<std::string>{"d", "c", "b", "a"}, false));
  ASSERT_EQ(gathered.observations.size(), 1u);
  EXPECT_EQ(gathered.observations[0].asset_id, "a");
  EXPECT_EQ(gathered.observations[0].caption_id, "ca");
  // There are three ways to be missing: b has an ordinary caption, c an observation with text
  // only, and d no caption. The list is ordered by id although the request ran from d to a.
  EXPECT_EQ(gathered.missing, (std::vector<std::string>{"b", "c", "d"}));
  // With no ids nothing can be missing, so requiring all of them still succeeds.
  EXPECT_TRUE(ok(gather_inputs(lib.db(), {}, true)).observations.empty());
  EXPECT_EQ(ok(gather_inputs(lib.db(), std::vector<std::string>{"a"}, true)).observations.size(), 1u);

  std::vector<std::string> many;
  // Three-digit padding gives n000 to n500 and matches the names that the SQL below makes.
  for (int i = 0; i < 501; ++i) many.push_back(fmt::format("n{:03}", i));
  // The recursion stops at 499, so 500 assets exist, n000 to n499, and n500 has no row.
  lib.l.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
             "INSERT INTO assets (id, name, created_at) SELECT printf('n%03d', i), 'x', 1 FROM n");
  const std::vector<std::string> five_hundred(many.begin(), many.begin() + 500);
  // Exactly 500 ids are accepted. None of these assets has a caption, so all of them are reported
  // missing.
  EXPECT_EQ(ok(gather_inputs(lib.db(), five_hundred, false)).missing.size(), 500u);

  // Inserted and then deleted, so the id once belonged to a real row.
  lib.asset("deleted", "");
  lib.l.exec("DELETE FROM assets WHERE id = 'deleted'");
  // The helper uses the id as the name too, so this asset is called "logo", the very word its
  // caption contains.
  lib.asset("logo", "");
  lib.caption("cl", "logo", brand(R"("sections":[{"title":"标志","body":"logo 在左上"}])"));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool require_all;
    std::string answer;
  };
  // The 501 ids get the range message although n500 does not exist, so the count is checked before
  // the assets are looked up. The missing asset b is an error only when all are required; the call
  // further up listed it and succeeded.
  const Case cases[] = {
      {"two equal ids", {"a", "a"}, false, std::string(kAssetRangeMessage)},
      {"501 ids", many, false, std::string(kAssetRangeMessage)},
      {"a deleted asset", {"a", "deleted"}, false, std::string(kInputsLostMessage)},
      {"requireAll with one missing", {"a", "b"}, true, std::string(kObservationsRequiredMessage)},
      {"the guard names the bearer of the name", {"logo", "a"}, false,
       "证据载荷包含本机敏感信息（asset logo），已阻止落库"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(gather_inputs(lib.db(), c.ids, c.require_all)), c.answer) << c.name;
}

TEST(VisualProfileEvidence, GatherFolderInputs) {
  Library lib;
  lib.folder("f", "品牌");
  lib.folder("empty", "空");
  lib.folder("plain", "普通说明");
  for (const char* id : {"a", "b", "c"}) lib.asset(id, "f");
  // The three captions carry a section, a dimension and a section: either kind of content is
  // enough for an observation to be usable.
  lib.caption("ca", "a", kBrandSection);
  lib.caption("cb", "b", brand(R"("dimensions":{"light":"柔光"})"));
  lib.caption("cc", "c", brand(R"("sections":[{"title":"构图","body":"居中"}])"));
  // One asset with an ordinary caption, one with an unreadable caption and one with none.
  lib.asset("p1", "plain");
  lib.asset("p2", "plain");
  lib.asset("p3", "plain");
  lib.caption("cp1", "p1", kOrdinarySection);
  lib.caption("cp2", "p2", "not json");

  // Without expected ids any caption serves, and unusable ones are kept.
  auto plain = ok(gather_folder_inputs(lib.db(), "plain", std::nullopt));
  EXPECT_EQ(plain.folder_name, "普通说明");
  // p3 has no caption and so gives no record, but it does not make the call fail.
  ASSERT_EQ(plain.records.size(), 2u);
  EXPECT_EQ(plain.records[1].parse_status, "raw_fallback");

  using Ids = std::optional<std::vector<std::string>>;
  // The expected ids come unsorted and with a twice, and still match the folder: they are compared
  // as a set, and the records come back in id order.
  auto all = ok(gather_folder_inputs(lib.db(), "f", Ids({"c", "a", "b", "a"})));
  EXPECT_EQ(all.folder_name, "品牌");
  ASSERT_EQ(all.records.size(), 3u);
  EXPECT_EQ(all.records[0].asset_id, "a");
  EXPECT_EQ(all.records[2].asset_id, "c");

  // Each of the folders from here on breaks one condition: g has an observation with text only, h
  // an ordinary caption, n no caption, and u no usable record. Where there is a second asset it is
  // a good one, so a single bad asset is enough to refuse.
  lib.folder("g", "g");
  lib.asset("g1", "g");
  lib.asset("g2", "g");
  lib.caption("cg1", "g1", kBrandSection);
  lib.caption("cg2", "g2", brand(R"("text":"只有文字")"));
  lib.folder("h", "h");
  lib.asset("h1", "h");
  lib.asset("h2", "h");
  lib.caption("ch1", "h1", kBrandSection);
  lib.caption("ch2", "h2", kOrdinarySection);
  lib.folder("n", "n");
  lib.asset("n1", "n");
  lib.folder("u", "u");
  lib.asset("u1", "u");
  lib.caption("cu1", "u1", R"({"text":"只有文字"})");
  // The 0/1 reads as none usable where at least one is needed.
  const std::string none_usable = "还没有可用的品牌图片（0/1），请添加图片后再试。";
  struct Case {
    const char* name;
    std::string folder;
    Ids expected;
    std::string answer;
  };
  // Set equality is tested in both directions, with c not expected and with d not present. For the
  // empty folder an empty expected list does match, so the call goes on and fails later, with the
  // same message as when no ids are expected.
  const Case cases[] = {
      {"the folder gained an asset", "f", Ids({"a", "b"}), std::string(kFolderChangedMessage)},
      {"the folder lost an asset", "f", Ids({"a", "b", "c", "d"}), std::string(kFolderChangedMessage)},
      {"an asset without a caption", "n", Ids({"n1"}), std::string(kObservationMissingMessage)},
      {"an ordinary caption", "h", Ids({"h1", "h2"}), std::string(kObservationMissingMessage)},
      {"an observation without sections or dimensions", "g", Ids({"g1", "g2"}),
       std::string(kAnalysisPendingMessage)},
      {"an empty folder", "empty", std::nullopt, none_usable},
      {"an empty folder with no expected ids", "empty", Ids(std::vector<std::string>{}), none_usable},
      {"only unusable captions", "u", std::nullopt, none_usable},
      {"the root", "root", std::nullopt, std::string(kRootSourceMessage)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(gather_folder_inputs(lib.db(), c.folder, c.expected)), c.answer) << c.name;

  // The new name occurs in the captions of a and b but not in that of c. The guard still refuses
  // and names c, so every asset's name is held against all the cards, not just its own.
  lib.l.exec("UPDATE assets SET name = '柔光' WHERE id = 'c'");
  EXPECT_EQ(error_text(gather_folder_inputs(lib.db(), "f", std::nullopt)),
            "证据载荷包含本机敏感信息（asset c），已阻止落库");
}

TEST(VisualProfileEvidence, TheScopeHashIgnoresCardOrder) {
  auto card = [](std::string asset, std::string caption, std::string hash) {
    VisualEvidenceCard c;
    c.asset_id = std::move(asset);
    c.caption_id = std::move(caption);
    c.caption_hash = std::move(hash);
    return c;
  };
  // The first card appears twice, to show that repeats are not merged.
  const VisualEvidenceCard forward[] = {card("a", "c1", "h1"), card("b", "c2", "h2"), card("a", "c1", "h1")};
  const VisualEvidenceCard backward[] = {forward[2], forward[1], forward[0]};
  // Each card becomes asset:caption:hash; the entries are sorted, joined with bars and put after
  // "scope", a bar and the folder id. Changing this layout changes every scope hash.
  EXPECT_EQ(folder_scope_hash("f", forward), base::sha256_hex("scope|f|a:c1:h1|a:c1:h1|b:c2:h2"));
  EXPECT_EQ(folder_scope_hash("f", backward), folder_scope_hash("f", forward));
  EXPECT_NE(folder_scope_hash("g", forward), folder_scope_hash("f", forward));
  // Without cards the bar after the folder id remains.
  EXPECT_EQ(folder_scope_hash("f", {}), base::sha256_hex("scope|f|"));
}

}  // namespace
}  // namespace lumenarch::core::visual_profile
