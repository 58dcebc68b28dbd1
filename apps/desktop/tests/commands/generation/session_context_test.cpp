// What a session's earlier turns leave for the next one, read from real
// "generation_meta" records with a damaged record among them.
#include "commands/generation/session_context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_library.hpp"

namespace lumenarch::commands::generation {
namespace {

using lumenarch::testing::sql_text;
using lumenarch::testing::TestLibrary;
using Strings = std::vector<std::string>;

class SessionContextOf : public ::testing::Test {
 protected:
  void SetUp() override {
    // Damaged payloads must not blank any session.
    lib_.add_asset("bad");
    lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES "
              "('m-bad', 'bad', 'generation_meta', '{\"session_id\":\"S\",', 5), "
              "('m-bad2', 'bad', 'generation_meta', 'not json', 999)");
  }

  // One output of a turn; a null `store_path` is a record without a file.
  void output(const std::string& session, const std::string& turn, const std::string& provider,
              const std::optional<std::string>& store_path, std::int64_t at, const std::string& extra = "") {
    const std::string id = fmt::format("a{}", ++n_);
    lib_.add_asset(id, ", store_path", ", " + (store_path ? sql_text(*store_path) : std::string("NULL")));
    const std::string payload = fmt::format(R"({{"session_id":"{}","provider":"{}","prompt":"p-{}","turn_key":"{}"{}}})",
                                            session, provider, turn, turn, extra);
    lib_.exec(fmt::format("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('m{}', '{}', "
                          "'generation_meta', {}, {})",
                          n_, id, sql_text(payload), at));
  }

  TestLibrary lib_;
  int n_ = 0;
};

TEST_F(SessionContextOf, ProvidersOutputsAndThread) {
  // S: two outputs from Dreamina, then a Codex turn that left no file.
  output("S", "t1", "jimeng", "/lib/o1.png", 10);
  output("S", "t1", "jimeng", "/lib/o2.png", 11);
  output("S", "t2", "codex", std::nullopt, 20, R"(,"codex_thread":"th-9")");
  // L: one turn of twelve outputs, after an older thread.
  output("L", "t0", "codex", "/lib/old.png", 1, R"(,"codex_thread":"th-1")");
  Strings twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back(fmt::format("/lib/l{:02}.png", i));
    output("L", "t1", "lumenarch-cloud", twelve.back(), 100 + i);
  }
  struct Case {
    std::string session;
    std::optional<std::string> first, last;
    Strings outputs;
    std::optional<std::string> thread;
  };
  const Case cases[] = {
      {"S", "jimeng", "codex", {"/lib/o1.png", "/lib/o2.png"}, "th-9"},
      {"L", "codex", "lumenarch-cloud", Strings(twelve.begin(), twelve.begin() + 10), "th-1"},
      {"none", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const SessionContext got = session_context(lib_.db(), c.session);
    EXPECT_EQ(got.first_provider, c.first);
    EXPECT_EQ(got.last_provider, c.last);
    EXPECT_EQ(got.previous_outputs, c.outputs);
    EXPECT_EQ(got.codex_thread, c.thread);
  }
}

}  // namespace
}  // namespace lumenarch::commands::generation
