// Tag names as every writer and look-up of local classification cleans them:
// white space (Unicode), then leading "#", then white space again; 1 to 40
// characters, no controls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/classification/store.hpp"
#include "support/results.hpp"

namespace lumenarch::core::classification {
namespace {

using lumenarch::testing::error_text;

// Counts copies, not bytes: 40 copies of "字" are 40 characters but 120 bytes, which is how the
// length cases tell the two apart.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The refusals below share this one text whichever rule was broken, so a change of wording has to
// be made here as well.
constexpr std::string_view kRefused = "标签需为 1–40 个字符，不能包含换行";

TEST(TagNames, CleanedOrRefusedWithTheLengthMessage) {
  struct Case {
    const char* what;
    std::string raw;
    std::optional<std::string> cleaned;  // none: refused
  };
  // The cleaning is one pass, not a loop. " # # x" loses its blanks, then the first "#", then the
  // blank behind it, and stops at "# x" with the second hash kept. The length is measured after
  // that, so "#" plus 40 letters still fits.
  const std::vector<Case> cases = {
      {"blanks and hash around", "  #猫  ", "猫"},
      {"hash then blanks", "#  Cat", "Cat"},
      {"only the leading run of hash goes", " # # x", "# x"},
      {"trailing hash stays", "x#", "x#"},
      {"ideographic and no-break spaces", "\u3000标签\u00A0", "标签"},
      {"next line at the ends is white space", "\u0085nel\u0085", "nel"},
      {"next line inside is a control", "a\u0085b", std::nullopt},
      {"40 Chinese characters (120 bytes)", repeat("字", 40), repeat("字", 40)},
      {"41 characters", repeat("字", 41), std::nullopt},
      {"40 after the hash goes", fmt::format("#{}", repeat("a", 40)), repeat("a", 40)},
      {"empty", "", std::nullopt},
      {"only hashes", "###", std::nullopt},
      {"hash between blanks", " # ", std::nullopt},
      {"line feed", "two\nlines", std::nullopt},
      {"tab", "a\tb", std::nullopt},
      {"C1 control", "a\u0080b", std::nullopt},
      {"delete", "a\u007Fb", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalize_tag_name(c.raw);
    if (c.cleaned) {
      // A refused name turns into "<refused>" here, so a wrong refusal shows up as a plain
      // mismatch.
      EXPECT_EQ(r.value_or("<refused>"), *c.cleaned) << c.what;
    } else {
      EXPECT_EQ(error_text(r), kRefused) << c.what;
    }
  }
}

TEST(TagNames, AListIsCleanedInOrderAndOneBadNameFailsIt) {
  const std::vector<std::string> good = {" #a", "b ", "a"};
  // Duplicates stay: " #a" and "a" both become "a", and both are returned.
  EXPECT_EQ(normalize_tag_names(good).value_or(std::vector<std::string>{}), (std::vector<std::string>{"a", "b", "a"}));
  const std::vector<std::string> bad = {"ok", "", "also\nbad"};
  EXPECT_EQ(error_text(normalize_tag_names(bad)), kRefused);
  // The fallback differs from the expected empty list, so an error cannot pass for an empty
  // success.
  EXPECT_EQ(normalize_tag_names(std::vector<std::string>{}).value_or(std::vector<std::string>{"x"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace lumenarch::core::classification
