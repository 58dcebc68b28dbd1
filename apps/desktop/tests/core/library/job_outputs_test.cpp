// The generation records read for recovery: a job turn's assets in filing
// order, and the submit ids the records name.
#include "core/library/job_outputs.hpp"

#include <gtest/gtest.h>

#include "support/results.hpp"
#include "support/test_library.hpp"

namespace lumenarch::core::library {
namespace {

using lumenarch::testing::ok;
using lumenarch::testing::sql_text;
using Ids = std::vector<std::string>;

class JobOutputs : public ::testing::Test {
 protected:
  void record(const std::string& id, const std::string& asset, const std::string& payload,
              const std::string& created_at, const std::string& kind = "generation_meta") {
    lib_.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (" + sql_text(id) + ", " +
              sql_text(asset) + ", " + sql_text(kind) + ", " + sql_text(payload) + ", " + created_at + ")");
  }
  lumenarch::testing::TestLibrary lib_;
};

TEST_F(JobOutputs, AssetsOfOneTurnInRecordOrderOnceEach) {
  for (const char* a : {"A1", "A2", "A3", "A4", "A5"}) lib_.add_asset(a);
  const std::string turn = R"({"job_id":"j","turn_key":"t"})";
  record("r1", "A1", turn, "20");
  record("r2", "A2", turn, "NULL");  // no time counts as 0: first
  record("r3", "A1", turn, "30");    // a second record of A1
  record("r4", "A3", turn, "20");    // same time as r1: after it by id
  record("r5", "A4", R"({"job_id":"j","turn_key":"other"})", "1");
  record("r6", "A5", turn, "1", "caption");
  record("r0", "A5", "not json", "1");
  EXPECT_EQ(ok(generation_output_asset_ids(lib_.db(), "j", "t")), (Ids{"A2", "A1", "A3"}));
  EXPECT_EQ(ok(generation_output_asset_ids(lib_.db(), "j", "none")), Ids{});
}

TEST_F(JobOutputs, SubmitIdsOfTheRecordsThatNameOne) {
  for (const char* a : {"A1", "A2", "A3", "A4"}) lib_.add_asset(a);
  record("r1", "A1", R"({"submit_id":"s-1"})", "1");
  record("r2", "A2", R"({"submit_id":null})", "1");
  record("r3", "A3", R"({"prompt":"p"})", "1");
  record("r4", "A4", "{broken", "1");
  record("r5", "A4", R"({"submit_id":"s-caption"})", "1", "caption");
  record("r6", "A4", R"({"submit_id":77})", "1");
  Ids ids = ok(generation_record_submit_ids(lib_.db()));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Ids{"77", "s-1"}));
}

}  // namespace
}  // namespace lumenarch::core::library
