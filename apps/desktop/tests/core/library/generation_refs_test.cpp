// Reference counts, reference names and the session look-ups of a turn on a
// real migrated library.
#include "core/library/generation_refs.hpp"

#include <gtest/gtest.h>

#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::library {
namespace {

using lumenarch::testing::ok;
using lumenarch::testing::sql_text;
using lumenarch::testing::TestLibrary;

// Checks the reference counters, the names found by store path and the provider and thread
// look-ups of a session. SetUp seeds three assets at known paths; meta attaches generation records
// to asset a with a chosen id and time, and count_of reads a counter straight from the table. The
// session look-ups depend on time and then id, so the rows are planted with deliberate ties, nulls
// and broken payloads.
class GenerationRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_named_asset("a", "猫", 1, "store_path", "'/lib/a.png'");
    lib_.add_named_asset("b", "狗", 1, "store_path", "'/lib/b.png'");
    lib_.add_named_asset("c", "鸟", 1, "store_path", "'/lib/c.png'");
  }
  void meta(const std::string& id, std::int64_t created_at, const std::string& payload) {
    lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text(id) +
              ", 'a', 'generation_meta', " + sql_text(payload) + ", " + std::to_string(created_at) + ")");
  }
  std::int64_t count_of(const std::string& id) {
    return lib_.count("SELECT reference_count FROM assets WHERE id = " + sql_text(id));
  }
  TestLibrary lib_;
};

TEST_F(GenerationRefs, CountsEachDistinctPathOnce) {
  // Holds a repeat, a blank, an empty string and a path with no asset, so a.png must count once
  // and the last three must do no harm.
  const std::vector<std::string> refs = {"/lib/a.png", "   ", "/lib/a.png", "/lib/b.png", "/lib/none.png", ""};
  bump_reference_counts(lib_.db(), refs);
  EXPECT_EQ(count_of("a"), 1);
  EXPECT_EQ(count_of("b"), 1);
  EXPECT_EQ(count_of("c"), 0);
  bump_reference_counts(lib_.db(), std::vector<std::string>{"/lib/b.png"});
  // Repeats are dropped only within one call; a second call counts again, from 1 to 2.
  EXPECT_EQ(count_of("b"), 2);
}

TEST_F(GenerationRefs, NamesByStorePath) {
  const std::vector<std::string> refs = {"/lib/b.png", "/lib/none.png", "/lib/a.png"};
  // The result runs parallel to the input, with an empty entry where no asset has the path.
  EXPECT_EQ(ok(asset_name_by_store_path(lib_.db(), refs)),
            (std::vector<std::optional<std::string>>{"狗", std::nullopt, "猫"}));
}

TEST_F(GenerationRefs, SessionLookupsSurviveAMalformedPayload) {
  // Broken rows are both the oldest and the newest, so a look-up from either end meets one first.
  meta("m0", 5, "{not json");
  meta("m1", 10, R"({"session_id":"S","provider":"jimeng"})");
  meta("m2", 20, R"({"session_id":"S","provider":"codex","codex_thread":"th-1"})");
  meta("m3", 20, R"({"session_id":"S","provider":"lumenarch-cloud","codex_thread":"th-2"})");
  // The newest row of S, but its thread is null, so the thread look-up passes it over and goes
  // back to time 20.
  meta("m4", 30, R"({"session_id":"S","provider":"jimeng","codex_thread":null})");
  meta("m5", 40, R"({"session_id":"other","provider":"codex","codex_thread":"th-9"})");
  meta("m6", 50, "[1,2");

  // The oldest readable row of S is m1 and the newest is m4. Both name the same provider, so the
  // two calls agree.
  EXPECT_EQ(session_provider(lib_.db(), "S", false), "jimeng");
  EXPECT_EQ(session_provider(lib_.db(), "S", true), "jimeng");
  // Equal times order by id: m3 is the newer of m2 and m3.
  EXPECT_EQ(session_codex_thread(lib_.db(), "S"), "th-2");
  EXPECT_EQ(session_codex_thread(lib_.db(), "other"), "th-9");

  EXPECT_EQ(session_provider(lib_.db(), "none", false), std::nullopt);
  EXPECT_EQ(session_provider(lib_.db(), "none", true), std::nullopt);
  EXPECT_EQ(session_codex_thread(lib_.db(), "none"), std::nullopt);

  // A record whose provider is null gives none, not the next record's.
  meta("m7", 1, R"({"session_id":"S","provider":null})");
  // Time 1 makes m7 the oldest row of S although it was inserted last, so it now decides the
  // answer in place of m1.
  EXPECT_EQ(session_provider(lib_.db(), "S", false), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::core::library
