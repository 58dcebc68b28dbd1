// The built-in samples: their content, stem matching and what they write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/captions/caption.hpp"
#include "core/library/assets.hpp"
#include "core/library/sample_presets.hpp"
#include "json/parse.hpp"
#include "support/test_library.hpp"

using namespace lumenarch;
namespace lt = lumenarch::testing;
namespace library = lumenarch::core::library;

// Checks the table of built-in samples and how a file's path leads to one of them. The first test
// walks the rows by index, because the index fixes both the number in a row's key and whether the
// row carries a caption or generation data. The second looks paths up and expects a pointer into
// that same table. The last applies a sample to an asset in a scratch library, then compares the
// changed record with what the database holds.
TEST(BuiltinPresetTest, SampleContentHasTheStoredForms) {
  const auto& rows = library::builtin_presets();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(std::string(r.key));
    // Rows 0 to 10 hold captions under preset-01.webp to preset-11.webp; from row 11 on, starting
    // with preset-12.png, they hold generation data instead.
    if (i < 11) {
      EXPECT_EQ(r.key, fmt::format("preset-{:02}.webp", i + 1));
      EXPECT_EQ(r.source, "extension");
      EXPECT_FALSE(r.session);
      EXPECT_EQ(r.name.find("~tplv-"), 32u);
      // '~' is thus the first character outside lowercase hex, so the 32 before it are all hex
      // digits.
      EXPECT_EQ(r.name.find_first_not_of("0123456789abcdef"), 32u);
      ASSERT_TRUE(r.caption);
      EXPECT_FALSE(r.generation);
      auto view = core::captions::read_caption_payload(*r.caption);
      EXPECT_EQ(view.parse_status, "structured");
      ASSERT_TRUE(view.sections && view.dimensions);
      EXPECT_EQ(view.sections->size(), 5u);
      EXPECT_EQ(view.dimensions->size(), 5u);
      auto v = json::parse(*r.caption);
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["schema_version"], json::Value(1));
      EXPECT_TRUE((*v)["session_id"].is_null());
      EXPECT_TRUE((*v)["text"].as_string().starts_with("- **构图**："));
      EXPECT_FALSE((*v)["instruction"].as_string().empty());
    } else {
      EXPECT_EQ(r.key, fmt::format("preset-{:02}.png", i + 1));
      ASSERT_TRUE(r.session && r.generation);
      EXPECT_FALSE(r.caption);
      EXPECT_EQ(r.session->size(), 36u);
      auto v = json::parse(*r.generation);
      ASSERT_TRUE(v);
      // The payload repeats the row's session and source, and the two copies must agree.
      EXPECT_EQ((*v)["session_id"].as_string(), *r.session);
      EXPECT_EQ((*v)["provider"].as_string(), r.source);
      EXPECT_TRUE((*v)["references"].is_array());
      EXPECT_FALSE((*v)["prompt"].as_string().empty());
    }
  }
  EXPECT_EQ(rows[11].name, "月下荔影");
  EXPECT_EQ(rows[12].name, "阶前倩影");
  EXPECT_EQ(rows[13].name, "罂粟夜宴");
  EXPECT_EQ(rows[11].source, "lumenarch-cloud");
}

// The extension is dropped and the rest must match whole, case included: preset-03.png finds row 2
// although its key ends in .webp, while preset-03.webp.bak has the stem preset-03.webp and finds
// nothing.
TEST(BuiltinPresetTest, OnlyTheStemIsComparedExactly) {
  struct Case {
    const char* path;
    int row;  // -1: no match
  } cases[] = {
      {"/x/preset-03.webp", 2}, {"/x/preset-03.png", 2}, {"/x/preset-03", 2},     {"/x/Preset-03.webp", -1},
      {"/x/preset-3.webp", -1}, {"/x/preset-03 copy.webp", -1}, {"/x/preset-03.webp.bak", -1},
      {"/x/.preset-03", -1},    {"/x/preset-14.jpeg", 13}, {"/x/", -1},
  };
  for (const auto& c : cases) {
    const auto* row = library::find_builtin_preset(c.path);
    // Addresses are compared, so the result must point into the shared table and not at a copy.
    if (c.row < 0) EXPECT_EQ(row, nullptr) << c.path;
    else EXPECT_EQ(row, &library::builtin_presets()[c.row]) << c.path;
  }
}

TEST(BuiltinPresetTest, ApplyWritesMetadataAndReplacesTheSampleKindOnly) {
  lt::TestLibrary l;
  l.add_asset("a", ", generation_session_id, source", ", 'old-session', 'imported'");
  // Two captions must shrink to the sample's one, while the generation_meta row has to survive.
  l.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('c1','a','caption','{}',1), "
         "('c2','a','caption','{}',2), ('g1','a','generation_meta','{}',3)");
  auto asset = core::library::get_asset(l.db(), "a");
  ASSERT_TRUE(asset && *asset);
  auto rec = **asset;
  ASSERT_TRUE(library::apply_builtin_preset(l.db(), "/drop/preset-03.webp", rec));
  EXPECT_EQ(rec.name, library::builtin_presets()[2].name);
  EXPECT_EQ(rec.source, "extension");
  // Row 2 has no session, so applying it clears the asset's old one.
  EXPECT_FALSE(rec.generation_session_id);
  EXPECT_EQ(rec.origin_path, "/drop/preset-03.webp");
  // The record is updated in place as well as in the database, and both must agree.
  auto stored = core::library::get_asset(l.db(), "a");
  EXPECT_EQ(**stored, rec);
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM analyses WHERE kind = 'caption'"), 1);
  EXPECT_EQ(l.scalar("SELECT provider FROM analyses WHERE kind = 'caption'"), "extension");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta'"), 1);

  // A path matching no sample still counts as success and leaves the record as it was.
  auto before = rec;
  ASSERT_TRUE(library::apply_builtin_preset(l.db(), "/drop/unrelated.png", rec));
  EXPECT_EQ(rec, before);
}
