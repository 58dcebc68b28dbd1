// The auxiliary structures' life across opens: made and filled once, kept
// while intact, made again when damaged or of another version; never a
// migration.
#include <gtest/gtest.h>

#include <string>

#include "db/aux.hpp"
#include "db/migrate.hpp"
#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

constexpr const char* kText = "lumenarch_aux_text";

struct Reopen {
  const char* name;
  const char* damage;  // run between the first fill and the next open
  bool ready_after_open;
  bool remade;  // dropped and made again, which changes the schema
};

void PrintTo(const Reopen& c, std::ostream* os) { *os << case_label(c.name); }

const Reopen kReopens[] = {
    {"intact", "", true, false},
    {"trigger dropped", "DROP TRIGGER lumenarch_aux_text_assets_ai", false, true},
    {"table dropped", "DROP TABLE lumenarch_aux_text", false, true},
    {"older version", "UPDATE lumenarch_aux_registry SET version = 0 WHERE name = 'lumenarch_aux_text'", false, true},
    // Resumed, not restarted: a long fill cut short by quitting goes on.
    {"fill not finished", "UPDATE lumenarch_aux_registry SET filled = 0 WHERE name = 'lumenarch_aux_text'", false,
     false},
};

class AuxReopen : public ::testing::TestWithParam<Reopen> {};

TEST_P(AuxReopen, KeepsOrRebuildsTheStructure) {
  TestDb db;
  db.migrate_to(db::kLatestVersion);
  db.exec("INSERT INTO assets (id, name) VALUES ('a1', 'old sunset')");
  ASSERT_TRUE(db::aux::install(db.state()));
  EXPECT_FALSE(db::aux::ready(db.state(), kText));
  EXPECT_TRUE(db::aux::fill_pending(db.state()));
  ASSERT_TRUE(db::aux::fill(db.state()));
  EXPECT_TRUE(db::aux::ready(db.state(), kText));
  EXPECT_FALSE(db::aux::fill_pending(db.state()));

  if (*GetParam().damage) db.exec(GetParam().damage);
  db.reopen();
  const std::int64_t schema = db.count("PRAGMA schema_version");
  ASSERT_TRUE(db::aux::install(db.state()));
  EXPECT_EQ(db::aux::ready(db.state(), kText), GetParam().ready_after_open);
  EXPECT_EQ(db.count("PRAGMA schema_version") != schema, GetParam().remade);
  ASSERT_TRUE(db::aux::fill(db.state()));
  // Whichever way, the text is indexed once, and the stored format is as
  // the migrations left it.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM lumenarch_aux_text WHERE lumenarch_aux_text MATCH '\"sunset\"'"), 1);
  EXPECT_EQ(db.user_version(), db::kLatestVersion);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'lumenarch_aux_text%'"),
            12);
}

INSTANTIATE_TEST_SUITE_P(Opens, AuxReopen, ::testing::ValuesIn(kReopens));

// The schema is made at open, whole: the fill after it writes rows only, so
// no connection that read the schema meanwhile meets a change of it. What
// has nothing to fill is ready from the open on.
TEST(AuxInstall, MakesEverySchemaObjectAtOpenAndTheFillChangesNone) {
  TestDb db;
  db.migrate_to(db::kLatestVersion);
  db.exec("INSERT INTO assets (id, name) VALUES ('a1', 'old sunset')");
  ASSERT_TRUE(db::aux::install(db.state()));
  const std::int64_t schema = db.count("PRAGMA schema_version");
  for (const db::aux::Structure& s : db::aux::structures()) {
    for (const std::string& object : s.objects)
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + object + "'"), 1) << object;
    EXPECT_EQ(db::aux::ready(db.state(), s.name), s.passes.empty()) << s.name;
  }
  ASSERT_TRUE(db::aux::fill(db.state()));
  EXPECT_EQ(db.count("PRAGMA schema_version"), schema);
  for (const db::aux::Structure& s : db::aux::structures()) EXPECT_TRUE(db::aux::ready(db.state(), s.name)) << s.name;
  // A second open of the filled library changes nothing either.
  db.reopen();
  ASSERT_TRUE(db::aux::install(db.state()));
  EXPECT_EQ(db.count("PRAGMA schema_version"), schema);
  EXPECT_FALSE(db::aux::fill_pending(db.state()));
}

}  // namespace
}  // namespace lumenarch::testing
