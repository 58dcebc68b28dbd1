// The listings' shared steps: repeated generation results dropped from a page.
#include "commands/library/listing_support.hpp"

#include <gtest/gtest.h>

namespace lumenarch::commands::library {
namespace {

// Gives drop_repeated_sessions a mixed page of seven assets and checks by id which ones stay and
// in what order.
TEST(ListingSupport, DropRepeatedSessionsKeepsTheFirstOfEachAndAllWithout) {
  auto asset = [](std::string id, std::optional<std::string> session) {
    records::AssetRecord a;
    a.id = std::move(id);
    a.generation_session_id = std::move(session);
    return a;
  };
  // s1 and s2 interleave with other assets, so repeats must be found across the page, not just
  // between neighbours; b and e have no session and are not repeats of each other.
  std::vector<records::AssetRecord> page = {asset("a", "s1"), asset("b", std::nullopt), asset("c", "s1"),
                                            asset("d", "s2"),  asset("e", std::nullopt), asset("f", "s2"),
                                            asset("g", "s1")};
  drop_repeated_sessions(page);
  std::vector<std::string> ids;
  for (auto& a : page) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "e"}));
}

}  // namespace
}  // namespace lumenarch::commands::library
