// Prompts through the bridge: create, edit, link and list, and the prompt
// pack with its separator, its placeholder and its references.
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// Pasted unescaped into the expected JSON below, so it must hold no quote, backslash or control
// character, and the answer must carry the Chinese text as plain UTF-8.
const std::string kPlaceholder = "（暂无主提示词 —— 在提示词编辑器中给所选图片绑定 role=main 的提示词）";

// Returns the new prompt's id. A function with a return value cannot use ASSERT_*, so a failed
// create is recorded, yields an empty id and lets the test run on.
std::string create(LibraryApp& app, const std::string& args) {
  auto r = app.call("create_prompt", args);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_string() && base::ids::is_ulid(r.value.as_string())) << r.json;
  return r.value.is_string() ? r.value.as_string() : std::string();
}

// The ids and the role go into the JSON as they are, so they must need no escaping. A failed
// ASSERT here leaves only this helper, not the calling test.
void link(LibraryApp& app, const std::string& asset, const std::string& prompt, const std::string& role) {
  auto r = app.call("link_prompt", R"({"assetId":")" + asset + R"(","promptId":")" + prompt + R"(","role":")" + role + "\"}");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.json, "null");
}

// One library serves the whole test and each block builds on the links and rows left by the ones
// before, so moving a step changes the later expected values.
TEST(PromptCommandsE2E, PromptsLinksAndPacks) {
  LibraryApp app;
  ASSERT_TRUE(app.started());
  app.add_asset({.id = "i1", .name = "one", .created_at = 1});
  app.add_asset({.id = "i2", .name = "two", .created_at = 2});
  app.add_asset({.id = "i3", .name = "refs only", .created_at = 3});
  // Without a stored path i3 adds nothing to a pack's references, until a path is set further
  // down.
  app.sql("UPDATE assets SET store_path = NULL WHERE id = 'i3'");

  // Empty selection: the placeholder, no references, no ids.
  auto empty = app.call("assemble_pack", R"({"assetIds":[]})");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.json, R"({"prompt":")" + kPlaceholder + R"(","references":[],"asset_ids":[]})");

  // Inside the raw string \n is a JSON escape, so the stored body has a real line break, which the
  // listing escapes again.
  const std::string shared = create(app, R"({"body":"a red kite\nover hills","title":"kite","kind":"manual"})");
  const std::string bare = create(app, R"({"body":""})");
  const std::string second = create(app, R"({"body":"golden hour","title":null})");
  // A second prompt with its own id but the same body, so the pack has to drop repeats by text,
  // not by prompt id.
  const std::string same_text = create(app, R"({"body":"a red kite\nover hills"})");
  const std::string cased = create(app, R"({"body":"Main only by case"})");
  const std::string ref = create(app, R"({"body":"reference text"})");

  link(app, "i1", shared, "main");
  link(app, "i1", second, "main");
  link(app, "i2", same_text, "main");  // the same text again: taken once
  link(app, "i2", cased, "Main");      // not a main prompt
  link(app, "i2", bare, "main");       // an empty text is taken like any other
  link(app, "i3", ref, "ref");

  // A prompt created without title and kind lists both as null.
  auto listed = app.call("list_prompts_by_asset", R"({"assetId":"i2"})");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.as_array().size(), 3u);
  const auto& first = listed.value.as_array()[0];
  // The times come from the answer itself, as the clock cannot be predicted; the comparison fixes
  // their keys and place, not their values.
  const std::string times = R"(,"created_at":)" + std::to_string(first["prompt"]["created_at"].as_unsigned()) +
                            R"(,"updated_at":)" + std::to_string(first["prompt"]["updated_at"].as_unsigned());
  EXPECT_TRUE(listed.json.starts_with(R"([{"prompt":{"id":")" + same_text +
                                      R"(","title":null,"body":"a red kite\nover hills","kind":null,"source_model":null)" +
                                      times + R"(},"role":"main"},)"))
      << listed.json;

  // The ids come back exactly as sent, repeats and unknown ones included. References follow the
  // same order, one for each occurrence with a stored path: i1, i2, then i1 again.
  auto pack = app.call("assemble_pack", R"({"assetIds":["i1","i2","missing","i3","i1"]})");
  ASSERT_TRUE(pack.ok) << pack.error;
  const json::Value& p = pack.value;
  // Main texts of i1 in statement order (no order is imposed), then i2's new one.
  const std::string text = p["prompt"].as_string();
  // Three texts remain: the kite, the golden hour and the empty body of i2. The empty one is
  // joined last, which is why the text ends in a separator.
  EXPECT_TRUE(text == "a red kite\nover hills\n\n---\n\ngolden hour\n\n---\n\n" ||
              text == "golden hour\n\n---\n\na red kite\nover hills\n\n---\n\n")
      << text;
  EXPECT_EQ(pack.json.substr(pack.json.find(R"(,"references")")),
            R"(,"references":["/nowhere/i1.png","/nowhere/i2.png","/nowhere/i1.png"],)"
            R"("asset_ids":["i1","i2","missing","i3","i1"]})");

  // No main prompt among the selection: the placeholder although references exist.
  pack = app.call("assemble_pack", R"({"assetIds":["i3","i2x"]})");
  EXPECT_EQ(pack.json, R"({"prompt":")" + kPlaceholder + R"(","references":[],"asset_ids":["i3","i2x"]})");
  // With a path i3 gives a reference, though its only prompt has the role "ref" and the text stays
  // the placeholder.
  app.sql("UPDATE assets SET store_path = '/s/i3.png' WHERE id = 'i3'");
  pack = app.call("assemble_pack", R"({"assetIds":["i3"]})");
  EXPECT_EQ(pack.json, R"({"prompt":")" + kPlaceholder + R"(","references":["/s/i3.png"],"asset_ids":["i3"]})");

  // Re-linking takes the new role and moves the link last; unlink and delete.
  link(app, "i1", shared, "ref");
  // The pair i1 and shared keeps a single link, so there are still two entries, with second now
  // ahead.
  listed = app.call("list_prompts_by_asset", R"({"assetId":"i1"})");
  ASSERT_EQ(listed.value.as_array().size(), 2u);
  EXPECT_EQ(listed.value.as_array()[0]["prompt"]["id"].as_string(), second);
  EXPECT_EQ(listed.value.as_array()[1]["prompt"]["id"].as_string(), shared);
  EXPECT_EQ(listed.value.as_array()[1]["role"].as_string(), "ref");
  // The kite is no longer a main prompt of i1, and a single text gets no separator.
  pack = app.call("assemble_pack", R"({"assetIds":["i1"]})");
  EXPECT_EQ(pack.value["prompt"].as_string(), "golden hour");

  // Update without title clears it and keeps created_at.
  EXPECT_EQ(app.call("update_prompt", R"({"id":")" + shared + R"(","body":"new body"})").json, "null");
  listed = app.call("list_prompts_by_asset", R"({"assetId":"i1"})");
  EXPECT_TRUE(listed.value.as_array()[1]["prompt"]["title"].is_null());
  EXPECT_EQ(listed.value.as_array()[1]["prompt"]["body"].as_string(), "new body");
  // Unlike the title, the kind survives an update that leaves it out.
  EXPECT_EQ(listed.value.as_array()[1]["prompt"]["kind"].as_string(), "manual");

  EXPECT_EQ(app.call("unlink_prompt", R"({"assetId":"i1","promptId":"nothing"})").json, "null");
  EXPECT_EQ(app.call("unlink_prompt", R"({"assetId":"i1","promptId":")" + shared + "\"}").json, "null");
  // Deleting the prompt also takes it off i1's list, which is empty below because shared was
  // unlinked just before.
  EXPECT_EQ(app.call("delete_prompt", R"({"id":")" + second + "\"}").json, "null");
  EXPECT_EQ(app.call("delete_prompt", R"({"id":"unknown"})").json, "null");
  EXPECT_EQ(app.call("list_prompts_by_asset", R"({"assetId":"i1"})").json, "[]");
  EXPECT_EQ(app.call("update_prompt", R"({"id":"unknown","body":"x"})").json, "null");

  // Failures.
  const std::vector<ErrorCase> failures = {
      {"link_prompt", R"({"assetId":"nope","promptId":")" + ref + R"(","role":"main"})", "db: FOREIGN KEY constraint failed"},
      {"create_prompt", R"({"title":"t"})", "invalid args `body` for command `create_prompt`: command create_prompt missing required key body"},
      {"assemble_pack", R"({"assetIds":"i1"})",
       "invalid args `assetIds` for command `assemble_pack`: invalid type: string \"i1\", expected a sequence"},
      {"link_prompt", R"({"assetId":"i1","promptId":"x"})", "invalid args `role` for command `link_prompt`: command link_prompt missing required key role"},
  };
  // The prompt ref still exists here, so the foreign key failure comes from the unknown asset
  // alone.
  expect_errors(app, failures);
  // The queue was not drained earlier, so this covers every prompt command in the test, successful
  // or failed.
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
