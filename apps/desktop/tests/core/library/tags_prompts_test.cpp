// Tag reads, prompts, prompt links and generation conversations.
#include <gtest/gtest.h>

#include "core/library/prompt_store.hpp"
#include "core/library/prompts.hpp"
#include "core/library/tags.hpp"
#include "json/write.hpp"
#include "support/test_library.hpp"

using namespace lumenarch;
namespace lt = lumenarch::testing;
using lt::ok;
namespace lib = lumenarch::core::library;

namespace {

// Runs the tag, prompt and conversation calls against scratch libraries and checks both what they
// return and what they leave in the tables. Rows are mostly inserted with plain SQL, so that
// counts, times and hidden flags are known exactly before a listing is read. Tag counts are
// flattened into one string such as "sky=2 cat=1 ", which lets a single comparison cover names,
// counts and order. The prompt tests write links through the library's own call, then read them
// back by SQL or through the listing.
std::string names(const std::vector<lib::TagCount>& v) {
  std::string out;
  for (auto& t : v) out += t.name + "=" + std::to_string(t.count) + " ";
  return out;
}

}  // namespace

TEST(TagsTest, CountsOnlyVisibleAssetsBySourceAndProject) {
  lt::TestLibrary l;
  // The lists below are compared whole, so no other tag may be present.
  l.exec("DELETE FROM tags");
  l.add_asset("v1");
  l.add_asset("v2");
  l.add_asset("h", ", library_hidden", ", 1");
  l.exec("INSERT INTO tags (id, name, source) VALUES ('t-sky','sky','auto'), ('t-cat','cat','auto'), "
         "('t-dog','dog','auto'), ('t-mine','mine','manual'), ('t-unused','unused','manual'), "
         "('t-hidden','hidden only','auto')");
  l.exec("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('v1','t-sky','local'), ('v2','t-sky','local'), "
         "('v1','t-cat','local'), ('h','t-cat','local'), ('v2','t-dog','manual'), ('v1','t-mine','manual'), "
         "('h','t-hidden','local')");
  // Without a source only auto tags in use are listed. cat is on v1 and the hidden h, so it counts
  // 1, and the tag found only on h is left out. dog stays in although its link has a manual
  // origin, because the tag's own source decides.
  EXPECT_EQ(names(ok(lib::list_tags(l.db(), std::nullopt, std::nullopt))), "sky=2 cat=1 dog=1 ");
  EXPECT_EQ(names(ok(lib::list_tags(l.db(), std::string("manual"), std::nullopt))), "mine=1 ");
  // "all" adds the tags that no visible asset has, with a count of 0. Higher counts come first and
  // equal counts go by name.
  EXPECT_EQ(names(ok(lib::list_tags(l.db(), std::string("all"), std::nullopt))),
            "sky=2 cat=1 dog=1 mine=1 hidden only=0 unused=0 ");

  l.add_project("p");
  l.add_member("p", "v1");
  l.add_member("p", "h");
  // Within a project even "all" drops the unused tags. sky falls from 2 to 1 because v2 is no
  // member, and h is a member but stays uncounted as hidden.
  EXPECT_EQ(names(ok(lib::list_tags(l.db(), std::string("all"), std::string("p")))), "cat=1 mine=1 sky=1 ");
  auto first = ok(lib::list_tags(l.db(), std::nullopt, std::nullopt)).front();
  EXPECT_EQ(json::to_json_string(first), R"({"id":"t-sky","name":"sky","count":2})");

  auto of_v1 = ok(lib::list_asset_tags(l.db(), "v1"));
  // By name alone mine would stand between cat and sky; the auto tags come before the manual one.
  EXPECT_EQ(of_v1, (std::vector<lib::AssetTagEntry>{{"cat", "auto", "local"}, {"sky", "auto", "local"},
                                                    {"mine", "manual", "manual"}}));
  EXPECT_EQ(json::to_json_string(of_v1[2]), R"({"name":"mine","source":"manual","origin":"manual"})");
  // An unknown asset gives an empty list, not an error.
  EXPECT_TRUE(ok(lib::list_asset_tags(l.db(), "ghost")).empty());
}

TEST(PromptsTest, CreateLinkAndConversations) {
  lt::TestLibrary l;
  l.add_asset("a");
  ok(lib::create_prompt(l.db(), "p1", std::nullopt, "夜景，霓虹", std::nullopt, std::nullopt));
  EXPECT_EQ(l.scalar("SELECT kind FROM prompts WHERE id = 'p1'"), "NULL");
  // SQL equality yields 1 only if both times are set and the same; two NULLs would not pass.
  EXPECT_EQ(l.count("SELECT created_at = updated_at FROM prompts WHERE id = 'p1'"), 1);
  ok(lib::create_prompt(l.db(), "p2", std::string("标题"), "body", std::string("generated"), std::string("codex")));
  EXPECT_EQ(l.scalar("SELECT source_model FROM prompts WHERE id = 'p2'"), "codex");
  // An id already in use is refused.
  EXPECT_FALSE(lib::create_prompt(l.db(), "p2", std::nullopt, "again", std::nullopt, std::nullopt));

  ok(lib::link_prompt(l.db(), "a", "p1", "ref"));
  // Linking the same pair again changes its role instead of adding a row, so three calls leave two
  // links.
  ok(lib::link_prompt(l.db(), "a", "p1", "main"));
  ok(lib::link_prompt(l.db(), "a", "p2", "main"));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_prompts"), 2);
  EXPECT_EQ(l.scalar("SELECT role FROM asset_prompts WHERE prompt_id = 'p1'"), "main");
  // Both ends of a link must exist.
  EXPECT_FALSE(lib::link_prompt(l.db(), "ghost", "p1", "ref"));
  EXPECT_FALSE(lib::link_prompt(l.db(), "a", "ghost", "ref"));
  // Deleting either end removes its links: the prompt takes one of the two, the asset the other.
  l.exec("DELETE FROM prompts WHERE id = 'p2'");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_prompts"), 1);
  l.exec("DELETE FROM assets WHERE id = 'a'");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM asset_prompts"), 0);

  ok(lib::upsert_generation_conversation(l.db(), "S", "A"));
  // A recognisable time shows whether the second upsert keeps the first creation time while
  // replacing the conversation id.
  l.exec("UPDATE generation_conversations SET created_at = 7");
  ok(lib::upsert_generation_conversation(l.db(), "S", "B"));
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM generation_conversations"), 1);
  EXPECT_EQ(l.scalar("SELECT conversation_id FROM generation_conversations WHERE session_id = 'S'"), "B");
  EXPECT_EQ(l.count("SELECT created_at FROM generation_conversations WHERE session_id = 'S'"), 7);
}

// The prompt library lists every prompt, linked or not, in two reads.
TEST(PromptsTest, ListingGivesEveryPromptWithItsLinksLatestChangeFirst) {
  lt::TestLibrary l;
  l.exec("DELETE FROM prompts");
  l.add_asset("a");
  l.add_asset("b");
  // tie-b is inserted before tie-a with the same time, so insertion order cannot pass for the id
  // order expected of ties.
  l.exec("INSERT INTO prompts (id, title, body, kind, created_at, updated_at) VALUES "
         "('old', NULL, '旧的', 'manual', 1, 10), ('new', '新', '新的', 'manual', 1, 30), "
         "('tie-b', NULL, 'b', NULL, 1, 20), ('tie-a', NULL, 'a', NULL, 1, 20), ('undated', NULL, 'u', NULL, NULL, NULL)");
  // b is linked before a, so sorting the links by asset id would fail the check below.
  ok(lib::link_prompt(l.db(), "b", "new", "ref"));
  ok(lib::link_prompt(l.db(), "a", "new", "main"));
  ok(lib::link_prompt(l.db(), "a", "old", "desc"));
  const auto listed = ok(lib::list_prompts(l.db()));
  std::string order;
  for (const auto& p : listed) order += p.prompt.id + " ";
  // Change times run 30, 20, 20, 10, and the prompt without one comes last.
  EXPECT_EQ(order, "new tie-a tie-b old undated ");
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].links, (std::vector<lib::PromptLinkRef>{{"b", "ref"}, {"a", "main"}})) << "oldest link first";
  EXPECT_TRUE(listed[1].links.empty()) << "a prompt without links is listed too";
  // Absent title and model are written as null, not left out.
  EXPECT_EQ(json::to_json_string(listed[3]),
            R"({"prompt":{"id":"old","title":null,"body":"旧的","kind":"manual","source_model":null,"created_at":1,)"
            R"("updated_at":10},"links":[{"asset_id":"a","role":"desc"}]})");
}
