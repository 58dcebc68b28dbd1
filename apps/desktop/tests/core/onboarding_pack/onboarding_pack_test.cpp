// The committed onboarding pack against its generator and its rules, the
// verification of pack folders, and the id replacement of the install.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "media/color.hpp"
#include "media/phash.hpp"
#include "records/canvas_enums.hpp"
#include "records/canvas_payloads.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::onboarding_pack {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::read_file;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// Points into the source tree, so tests must treat this folder as read-only; those that change a
// pack work on a copy.
const fs::path kCommitted = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/resources/onboarding-v0917";

// Lists one level, subfolders included by name. The set makes comparisons independent of the
// directory's order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(OnboardingPackFiles, GeneratorReproducesTheCommittedPackAndSamples) {
  TempDir tmp;
  const fs::path out = tmp.path() / "resources";
  base::process::Command cmd(LUMENARCH_ONBOARDING_GENERATOR, {out.string()});
  auto run = base::process::run(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_TRUE(run->status.success()) << run->stderr_data;

  const fs::path samples = kCommitted.parent_path() / "samples";
  EXPECT_EQ(names_in(out), (std::set<std::string>{"onboarding-v0917", "samples"}));
  // The 43 files are the 42 that the manifest lists plus the manifest itself.
  for (const auto& [made, committed, count] :
       {std::tuple{out / "onboarding-v0917", kCommitted, 43u}, std::tuple{out / "samples", samples, 2u}}) {
    const std::set<std::string> names = names_in(committed);
    // Stops here when the names differ, so the loop below reads files present on both sides.
    ASSERT_EQ(names_in(made), names);
    EXPECT_EQ(names.size(), count);
    for (const std::string& name : names) {
      // Comparing inside EXPECT_TRUE makes a failure print the file name instead of two binary
      // contents.
      EXPECT_TRUE(read_file(made / name) == read_file(committed / name)) << name << " differs from the generator's";
    }
  }
  EXPECT_EQ(names_in(samples), (std::set<std::string>{"preset-01.webp", "preset-02.webp"}));
  // The program carries the committed manifest itself.
  EXPECT_TRUE(builtin_manifest() == read_file(kCommitted / std::string(kManifestName)));
}

// Every text anywhere in a value, JSON texts of payloads and drafts opened.
void texts_of(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    // A string is taken as it stands, even when it holds JSON. The caller parses payload_json and
    // draft_json first and passes the parsed value in.
    out.push_back(v.as_string());
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) texts_of(e, out);
  } else if (v.is_object()) {
    // Member names are skipped; just the values are collected.
    for (const auto& m : v.as_object()) texts_of(m.value, out);
  }
}

// Keeps the order in which the object yields its keys. Tests compare this with sorted lists, so
// they also expect parsed objects to yield keys alphabetically. The order written in the manifest
// must therefore be checked on the raw text.
std::vector<std::string> columns_of(const json::Object& row) {
  std::vector<std::string> out;
  for (const auto& m : row) out.push_back(m.key);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Works from the outside in: the raw text, the file list, the shape of the tables, the
// placeholders, and last the values measured from the images. Later parts index rows and
// dereference lookups that the earlier parts have checked.
TEST(OnboardingPackFiles, ManifestKeepsItsNamesCountsColumnsAndPlaceholders) {
  const std::string_view text = builtin_manifest();
  // Layout matters as much as content here, because verify refuses a manifest whose text differs
  // even in white space.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"v0917\",\n  \"name\": \"初始引导v0917\",\n  \"files\": {\n"));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  auto top = json::parse(text);
  ASSERT_TRUE(top);
  std::vector<std::string> keys = columns_of(top->as_object());
  EXPECT_EQ(keys, sorted({"version", "name", "files", "tables"}));
  // Tables in their order, by where their names appear in the text.
  const std::vector<std::string> order = {"project_canvases", "creative_threads", "canvas_nodes",  "canvas_groups",
                                          "canvas_group_items", "canvas_edges",   "canvas_views",  "project_assets",
                                          "assets",             "analyses",       "asset_colors"};
  // The opening quote keeps "assets" from matching inside "project_assets". A missing table gives
  // npos, the largest position, and so fails as the left side of the next pair; the last name is
  // covered by the table check further down.
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(text.find("\"" + order[i - 1] + "\": ["), text.find("\"" + order[i] + "\": [")) << order[i];

  auto pack = read_builtin();
  ASSERT_TRUE(pack) << pack.error().display();
  EXPECT_EQ(pack->version, "v0917");

  // 42 files: the samples and their thumbnails.
  std::set<std::string> expected_files = {"sample-dimensions.webp"};
  std::map<std::string, int> ext_counts;
  for (const auto& [name, digest] : pack->files) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    // Counts just the asset files; the thumbnails and sample-dimensions.webp have other prefixes.
    if (name.starts_with("asset-")) ++ext_counts[fs::path(name).extension().string()];
  }
  for (int n = 1; n <= 21; ++n) expected_files.insert(fmt::format("thumb-{:03}.jpg", n));
  EXPECT_EQ(ext_counts, (std::map<std::string, int>{{".jpg", 1}, {".png", 16}, {".webp", 3}}));
  // Adds the 1 + 16 + 3 = 20 asset files to the 21 thumbnails and the one sample, which makes 42.
  for (const auto& [name, digest] : pack->files)
    if (name.starts_with("asset-")) expected_files.insert(name);
  EXPECT_EQ(pack->files.size(), 42u);
  EXPECT_EQ(expected_files.size(), 42u);
  // The third asset uses sample-dimensions.webp in place of a numbered file, as its row confirms
  // below.
  EXPECT_FALSE(pack->files.contains("asset-003.webp"));

  // Gives the row count and the columns for each table. The two group tables must exist but hold
  // no rows, so their column lists stay empty.
  const std::map<std::string, std::pair<std::size_t, std::vector<std::string>>> shape = {
      {"project_canvases", {1, {"project_id", "draft_json", "created_at", "updated_at"}}},
      {"creative_threads", {14, {"id", "project_id", "title", "origin", "archived_at", "created_at", "updated_at"}}},
      {"canvas_nodes",
       {103, {"id", "project_id", "thread_id", "kind", "asset_id", "role", "payload_json", "x", "y", "width", "height",
              "z_index", "position_locked", "hidden_at", "created_at", "updated_at"}}},
      {"canvas_groups", {0, {}}},
      {"canvas_group_items", {0, {}}},
      {"canvas_edges",
       {81, {"id", "project_id", "thread_id", "from_node_id", "to_node_id", "kind", "ordinal", "created_at"}}},
      {"canvas_views",
       {1, {"project_id", "pan_x", "pan_y", "zoom", "source_panel_width", "active_node_id", "focused_thread_id",
            "view_mode", "timeline_scope", "updated_at"}}},
      {"project_assets", {21, {"project_id", "asset_id", "created_at"}}},
      {"assets",
       {21, {"id", "name", "ext", "origin_path", "store_path", "thumb_path", "size", "width", "height", "duration",
             "phash", "colors", "rating", "source", "source_url", "folder_id", "created_at", "file_mtime",
             "generation_session_id", "name_manual", "reference_count", "library_hidden"}}},
      {"analyses", {2, {"id", "asset_id", "kind", "payload", "provider", "created_at"}}},
      {"asset_colors", {62, {"asset_id", "bucket"}}},
  };
  ASSERT_EQ(pack->tables.size(), shape.size());
  // The project has no row with an id in these tables, so its placeholder is put in by hand. The
  // ids of the rows join it in the loop.
  std::set<std::string> row_ids = {"pack:project"};
  for (const auto& [table, expect] : shape) {
    ASSERT_TRUE(pack->tables.contains(table)) << table;
    const Rows& rows = pack->tables.at(table);
    EXPECT_EQ(rows.size(), expect.first) << table;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(columns_of(rows[i]), sorted(expect.second)) << table << " row " << i;
      if (const json::Value* id = rows[i].find("id")) {
        // Ids count from one in row order: the first node is pack:canvas_nodes:001 and the last
        // pack:canvas_nodes:103. Inserting a row in the middle renumbers those after it, along
        // with the references to them.
        EXPECT_EQ(id->as_string(), fmt::format("pack:{}:{:03}", table, i + 1));
        row_ids.insert(id->as_string());
      }
      if (const json::Value* p = rows[i].find("project_id")) {
        EXPECT_EQ(p->as_string(), "pack:project") << table;
      }
    }
  }

  // Every placeholder anywhere, JSON texts included, names a row.
  std::size_t inside_payloads = 0;
  // Needs a second pass, since row_ids must be complete first. The map runs alphabetically, so
  // analyses comes before the assets it refers to.
  for (const auto& [table, rows] : pack->tables) {
    for (const json::Object& row : rows) {
      std::vector<std::string> texts;
      for (const auto& m : row) {
        if (m.key == "payload_json" || m.key == "draft_json") {
          // These columns hold JSON as a string. Left unparsed, a whole payload would count as one
          // text containing "pack:" and match no row id.
          auto inner = json::parse(m.value.as_string());
          ASSERT_TRUE(inner) << m.value.as_string();
          EXPECT_EQ((*inner)["schema_version"], json::Value(1));
          std::vector<std::string> nested;
          texts_of(*inner, nested);
          for (const auto& t : nested) inside_payloads += t.starts_with("pack:");
          texts.insert(texts.end(), nested.begin(), nested.end());
        } else {
          texts_of(m.value, texts);
        }
      }
      // Searches for "pack:" at any position but looks up the whole text. A placeholder embedded
      // in a longer text fails, which matches remap_ids: it replaces whole texts and would leave
      // such a one behind.
      for (const auto& t : texts)
        if (t.find("pack:") != std::string::npos) {
          EXPECT_TRUE(row_ids.contains(t)) << table << ": " << t;
        }
    }
  }
  // Guards against a vacuous pass: if the nested texts were not collected, the loop above would
  // find nothing wrong with them.
  EXPECT_GT(inside_payloads, 20u);  // note members and image references

  // Node payloads read as their kind's record; edges join nodes of the pack.
  std::map<std::string, const json::Object*> nodes;
  for (const json::Object& n : pack->tables.at("canvas_nodes")) {
    // Stores pointers into the pack's own rows, so pack must stay alive and unchanged while the
    // map is in use.
    nodes[n.find("id")->as_string()] = &n;
    auto kind = records::enum_from_text<records::CanvasNodeKind>(n.find("kind")->as_string());
    ASSERT_TRUE(kind);
    auto parsed = records::parse_node_payload(*kind, n.find("payload_json")->as_string());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().fmt());
  }
  for (const json::Object& e : pack->tables.at("canvas_edges")) {
    EXPECT_TRUE(nodes.contains(e.find("from_node_id")->as_string()));
    EXPECT_TRUE(nodes.contains(e.find("to_node_id")->as_string()));
  }

  // Asset rows are what the import measures of the committed files.
  const Rows& assets = pack->tables.at("assets");
  EXPECT_EQ(assets[2].find("origin_path")->as_string(), "sample-dimensions.webp");
  std::map<std::string, std::vector<std::string>> buckets;
  // Buckets are gathered in row order and later compared as lists, so both order and repeats of
  // the colour rows matter.
  for (const json::Object& c : pack->tables.at("asset_colors"))
    buckets[c.find("asset_id")->as_string()].push_back(c.find("bucket")->as_string());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const json::Object& a = assets[i];
    const std::string file = a.find("origin_path")->as_string();
    EXPECT_EQ(a.find("store_path")->as_string(), file);
    // The thumbnail number follows the row's position: the row at index 0 must name thumb-001.jpg.
    EXPECT_EQ(a.find("thumb_path")->as_string(), fmt::format("thumb-{:03}.jpg", i + 1));
    EXPECT_EQ(a.find("source")->as_string(), "imported");
    EXPECT_TRUE(pack->files.contains(file));
    const std::string bytes = read_file(kCommitted / file);
    // The span borrows the string's memory without copying it, so bytes has to outlive the
    // decoding.
    auto img = media::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(img) << file;
    EXPECT_EQ(a.find("size")->as_unsigned(), bytes.size()) << file;
    EXPECT_EQ(a.find("width")->as_unsigned(), img->width) << file;
    EXPECT_EQ(a.find("height")->as_unsigned(), img->height) << file;
    EXPECT_LE(std::max(img->width, img->height), 256u) << file;
    EXPECT_EQ(a.find("phash")->as_string(), media::phash::dhash(*img)) << file;
    // The colours are compared as JSON text, the form the column stores. The same text is then the
    // input for the buckets, which ties the asset_colors rows to this column.
    const std::string colors = json::to_json_string(media::color::dominant_colors(*img));
    EXPECT_EQ(a.find("colors")->as_string(), colors) << file;
    // An asset without colour rows gets an empty list from operator[], so it is still compared and
    // not skipped.
    EXPECT_EQ(buckets[a.find("id")->as_string()], media::color::buckets_for_colors(colors)) << file;
  }
  for (const json::Object& c : pack->tables.at("analyses")) {
    EXPECT_EQ(c.find("kind")->as_string(), "caption");
    EXPECT_EQ(c.find("provider")->as_string(), "bundled-example");
  }
}

// ---- verify

class VerifyPack : public ::testing::Test {
 protected:
  // Gives each test its own copy, so edits do not reach the committed folder. The copy creates
  // folder_, which must not be made beforehand.
  void SetUp() override { fs::copy(kCommitted, folder_); }
  fs::path manifest() const { return folder_ / std::string(kManifestName); }

  // Must stay declared before folder_, whose initialiser calls tmp_.path(); members are
  // initialised in the order of declaration.
  TempDir tmp_;
  fs::path folder_ = tmp_.path() / "pack";
};

// Files and folders that the manifest does not list are no reason to refuse a pack.
TEST_F(VerifyPack, AcceptsTheCommittedPackWithExtraFiles) {
  write_file(folder_ / "notes.txt", "mine");
  fs::create_directory(folder_ / "more");
  auto pack = verify(folder_);
  ASSERT_TRUE(pack) << pack.error().display();
  EXPECT_EQ(pack->version, "v0917");
  EXPECT_EQ(pack->tables.at("canvas_nodes").size(), 103u);
}

TEST_F(VerifyPack, AnyOtherManifestTextIsAnotherVersion) {
  const std::string text(builtin_manifest());
  std::string reordered = text;
  const std::string version_line = "  \"version\": \"v0917\",\n", name_line = "  \"name\": \"初始引导v0917\",\n";
  // Removes both lines in one go and writes them back swapped. This relies on the name line
  // directly following the version line.
  reordered.replace(reordered.find(version_line), version_line.size() + name_line.size(), name_line + version_line);
  std::string spaced = text;
  // Doubles the blank after the first key's colon, which leaves the parsed data the same.
  spaced.replace(spaced.find("\": "), 3, "\":  ");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"white space", spaced},
      {"key order", reordered},
      {"no final newline", text.substr(0, text.size() - 1)},
      {"compact", json::to_string(*json::parse(text))},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    // Makes sure that the edit really changed the text; otherwise a refusal would be expected of
    // the valid manifest. Each case overwrites the one before, so nothing needs restoring.
    ASSERT_NE(bytes, text) << what;
    write_file(manifest(), bytes);
    auto r = verify(folder_);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().display(), kVersionMismatch) << what;
  }
}

TEST_F(VerifyPack, MissingAndChangedFiles) {
  {
    fs::remove(folder_ / "asset-002.png");
    auto r = verify(folder_);
    ASSERT_FALSE(r);
    // A missing file surfaces as the plain I/O error without its name, unlike a changed file,
    // whose name ends the message.
    EXPECT_EQ(r.error().display(), "io: No such file or directory (os error 2)");
    fs::copy_file(kCommitted / "asset-002.png", folder_ / "asset-002.png");
  }
  for (const std::string name : {"asset-010.webp", "thumb-007.jpg", "sample-dimensions.webp"}) {
    const std::string original = read_file(folder_ / name);
    std::string changed = original;
    // Flips the lowest bit of the middle byte. Name and size stay the same, so just a check of the
    // content can notice it.
    changed[changed.size() / 2] ^= 1;
    write_file(folder_ / name, changed);
    auto r = verify(folder_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), std::string(kFileDamaged) + name);
    // Restored before the next round, so that a single file is damaged at a time and the expected
    // name is unambiguous.
    write_file(folder_ / name, original);
  }
  // Confirms that the restores worked, so the failure that follows can come from nothing but the
  // removed manifest.
  EXPECT_TRUE(verify(folder_));
  fs::remove(manifest());
  auto none = verify(folder_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "io: No such file or directory (os error 2)");
}

// ---- remap_ids

TEST(RemapIds, ReplacesWholeTextsAtAnyDepthOnly) {
  const IdMap ids = {{"pack:project", "P1"}, {"pack:canvas_nodes:001", "N1"}, {"pack:assets:002", "A2"}};
  // The first member has a known id as both key and value, and just the value may change.
  // "pack:canvas_nodes:0011" begins with a known id but is longer, so it stays, as do texts with
  // an id inside, a leading blank or other letter case.
  auto value = json::parse(R"({
    "pack:project": "pack:project",
    "list": ["pack:canvas_nodes:001", ["pack:assets:002", 3, null, true, 1.5], "pack:canvas_nodes:0011"],
    "deep": {"a": {"b": [{"c": "pack:assets:002"}]}},
    "inside": "see pack:canvas_nodes:001",
    "padded": " pack:project",
    "case": "PACK:project"
  })");
  ASSERT_TRUE(value);
  remap_ids(*value, ids);
  auto expected = json::parse(R"({
    "pack:project": "P1",
    "list": ["N1", ["A2", 3, null, true, 1.5], "pack:canvas_nodes:0011"],
    "deep": {"a": {"b": [{"c": "A2"}]}},
    "inside": "see pack:canvas_nodes:001",
    "padded": " pack:project",
    "case": "PACK:project"
  })");
  // Comparing the written text also shows that numbers, null and true came through unchanged.
  EXPECT_EQ(json::to_string(*value), json::to_string(*expected));

  // The value passed in may itself be the text to replace, with no array or object around it; a
  // bare number is left alone.
  json::Value text("pack:project");
  remap_ids(text, ids);
  EXPECT_EQ(text, json::Value("P1"));
  json::Value number(7);
  remap_ids(number, ids);
  EXPECT_EQ(number, json::Value(7));
}

}  // namespace
}  // namespace lumenarch::core::onboarding_pack
