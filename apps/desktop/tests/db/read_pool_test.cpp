#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"

namespace lumenarch::testing {
namespace {

using namespace std::chrono_literals;

// A bound for a read that should not be kept waiting, never a pause.
constexpr auto kNoWait = 10s;

std::int64_t read_x(db::DbState& state) {
  auto conn = db::read(state);
  auto v = conn->query_row("SELECT x FROM t", [](db::Row r) { return r.get_i64(0); });
  return v ? *v : -1;
}

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  }
  TestDb db;
};

TEST_F(ReadPoolTest, ReadsGoPastAHeldWriterAndSeeItsCommits) {
  db::enable_read_pool(db.handle(), db.path(), 2);
  db::DbState& state = db.state();
  {
    auto writer = state.lock();
    ASSERT_TRUE(writer->execute("UPDATE t SET x = 2"));
    auto tx = db::Transaction::begin(*writer, db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(writer->execute("UPDATE t SET x = 3"));
    // The writer's lock and an open write transaction: a reader of the
    // pool answers with the last commit.
    auto reader = std::async(std::launch::async, [&] { return read_x(state); });
    ASSERT_EQ(reader.wait_for(kNoWait), std::future_status::ready);
    EXPECT_EQ(reader.get(), 2);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(read_x(state), 3);
}

TEST_F(ReadPoolTest, WithoutAPoolReadsTakeTheWriter) {
  db::DbState& state = db.state();
  std::optional<std::future<std::int64_t>> reader;
  {
    auto writer = state.lock();
    reader = std::async(std::launch::async, [&] { return read_x(state); });
    // The read waits for the lock, so it sees the change.
    ASSERT_TRUE(writer->execute("UPDATE t SET x = 5"));
  }
  ASSERT_EQ(reader->wait_for(kNoWait), std::future_status::ready);
  EXPECT_EQ(reader->get(), 5);
}

TEST_F(ReadPoolTest, AFullPoolLendsTheNextConnectionGivenBack) {
  db::enable_read_pool(db.handle(), db.path(), 1);
  db::DbState& state = db.state();
  std::optional<std::future<std::int64_t>> second;
  {
    auto first = db::read(state);
    auto tx = db::Transaction::begin(*first);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(first->query_row("SELECT x FROM t", [](db::Row r) { return r.get_i64(0); }));
    second = std::async(std::launch::async, [&] { return read_x(state); });
    EXPECT_EQ(second->wait_for(0s), std::future_status::timeout);
    // Committed while the only reader is lent out: the next lease sees it.
    auto writer = state.lock();
    ASSERT_TRUE(writer->execute("UPDATE t SET x = 7"));
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_EQ(second->wait_for(kNoWait), std::future_status::ready);
  EXPECT_EQ(second->get(), 7);
}

TEST_F(ReadPoolTest, ReadConnectionsRefuseWritesAndASecondPoolIsDropped) {
  db::enable_read_pool(db.handle(), db.path(), 2);
  db::ReadPool* pool = db.state().read_pool();
  ASSERT_NE(pool, nullptr);
  db::enable_read_pool(db.handle(), db.path(), 8);
  EXPECT_EQ(db.state().read_pool(), pool);
  auto conn = db::read(db.state());
  auto write = conn->execute("UPDATE t SET x = 9");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().db_error()->extended, 8);  // SQLITE_READONLY
  EXPECT_EQ(db.count("SELECT x FROM t"), 1);
}

}  // namespace
}  // namespace lumenarch::testing
