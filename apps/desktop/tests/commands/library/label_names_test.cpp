// Tag names as the manual editor cleans them: white space (Unicode), then
// leading "#", then white space again; 1 to 40 characters, no controls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/classification/tags.hpp"

namespace lumenarch::core::classification {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LabelNames, CleanedOrRefusedWithTheLengthMessage) {
  struct Case {
    std::string raw;
    std::optional<std::string> cleaned;  // none: refused
  };
  const std::vector<Case> cases = {
      {"  #Cat ", "Cat"},
      {"#  Cat", "Cat"},
      {" # # x", "# x"},  // only the leading run of "#" goes
      {"x#", "x#"},
      {"\u3000标签\u00A0", "标签"},
      {"\u0085nel\u0085", "nel"},  // NEL is white space, trimmed
      {repeat("字", 40), repeat("字", 40)},
      {repeat("字", 41), std::nullopt},
      {fmt::format("#{}", repeat("a", 40)), repeat("a", 40)},
      {"", std::nullopt},
      {"###", std::nullopt},
      {" # ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0080b", std::nullopt},
      {"a\u007Fb", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalize_label_name(c.raw);
    ASSERT_EQ(r.has_value(), c.cleaned.has_value()) << c.raw;
    if (r) EXPECT_EQ(*r, *c.cleaned) << c.raw;
    else EXPECT_EQ(r.error().display(), "标签需为 1–40 个字符，不能包含换行") << c.raw;
  }
}

}  // namespace
}  // namespace lumenarch::core::classification
