// The rule check, the JSON column readers and writers and the payload's
// asset ids and requirements.
#include "core/visual_profile/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/visual_profile/store.hpp"
#include "json/parse.hpp"
#include "support/results.hpp"

namespace lumenarch::core::visual_profile {
namespace {

using lumenarch::testing::error_text;

// Counts copies of s, not bytes, so a multi-byte character can be repeated to an exact character
// count.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Several rows break two rules at once, and the answer shows which check ran first: "lights" with
// "often" is answered for the category, so polarity was not reached.
TEST(VisualRuleCheck, CategoryThenPolarityThenTrimmedLength) {
  // One 光 takes three bytes in UTF-8, so this value is 600 bytes long. Its acceptance below shows
  // that the limit of 200 counts characters.
  const std::string han200 = repeat("光", 200);
  struct Case {
    std::string category, value, polarity, answer;
  };
  // Only the value is trimmed: " light" and "must " are refused and echoed with their spaces.
  // Trimming covers the ideographic space U+3000 too, so two of them count as empty, and the 204
  // characters of the padded row pass as 200.
  const Case cases[] = {
      {"Light", "dim", "must", "未知视觉类别：Light"},
      {" light", "dim", "must", "未知视觉类别： light"},
      {"lights", "dim", "often", "未知视觉类别：lights"},
      {"light", "dim", "Must", "未知规则强度：Must"},
      {"light", "dim", "must ", "未知规则强度：must "},
      {"light", "", "must", "规则内容需在 1–200 字之间"},
      {"light", "    ", "prefer", "规则内容需在 1–200 字之间"},
      {"light", "\u3000\u3000", "avoid", "规则内容需在 1–200 字之间"},
      {"palette", han200, "must", "<ok>"},
      {"palette", han200 + "光", "must", "规则内容需在 1–200 字之间"},
      {"palette", "  " + han200 + "\u3000 ", "must", "<ok>"},
      {"layout", "x", "avoid", "<ok>"},
  };
  // On failure the value is shown by its byte size, which keeps a 600-byte text out of the
  // message.
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_rule(c.category, c.value, c.polarity)), c.answer)
        << c.category << "/" << c.value.size() << "/" << c.polarity;
  // Ties the published category list to the check, so a category added to one but not the other
  // fails here.
  for (auto category : kCategories) EXPECT_EQ(error_text(validate_rule(category, "v", "prefer")), "<ok>");
}

// A column is read whole or not at all. In the third row the first theme is complete, but the
// second lacks coverage, and the result is zero themes, not one.
TEST(VisualProfileColumns, MalformedColumnsReadAsEmptyLists) {
  struct Case {
    std::string text;
    std::size_t themes;
  };
  // The first row also shows what is tolerated: an unknown key is skipped, and the integer 1
  // serves as a confidence.
  const Case themes[] = {
      {R"([{"value":"猫","supportingAssetIds":["a"],"coverage":0.5,"confidence":1,"extra":true}])", 1},
      {R"({"value":"猫","supportingAssetIds":[],"coverage":0.5,"confidence":1})", 0},
      {R"([{"value":"a","supportingAssetIds":[],"coverage":1,"confidence":1},)"
       R"({"value":"b","supportingAssetIds":[],"confidence":1}])", 0},
      {R"([{"value":"a","supportingAssetIds":[1],"coverage":1,"confidence":1}])", 0},
      {R"([{"value":"a","supportingAssetIds":[],"coverage":null,"confidence":1}])", 0},
      {"[", 0},
      {"", 0},
      {"[]", 0},
  };
  for (const auto& c : themes) EXPECT_EQ(read_content_themes(c.text).size(), c.themes) << c.text;

  auto t = read_content_themes(themes[0].text);
  // Stops the test here on a wrong size, since indexing an empty vector below would be undefined.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (ContentTheme{"猫", {"a"}, 0.5, 1.0}));

  EXPECT_EQ(read_conflicts(R"([{"description":"d","sideA":{"value":"x","assetIds":["a"]},)"
                           R"("sideB":{"value":"y","assetIds":[]}}])"),
            (std::vector<EvidenceConflict>{{"d", {"x", {"a"}}, {"y", {}}}}));
  // A conflict needs both sides; without sideB the list reads as empty.
  EXPECT_TRUE(read_conflicts(R"([{"description":"d","sideA":{"value":"x","assetIds":[]}}])").empty());
  EXPECT_EQ(read_candidate_directions(
                R"([{"label":"l","summary":"s","supportingAssetIds":["a"],"opposingAssetIds":["b"]}])"),
            (std::vector<CandidateDirection>{{"l", "s", {"a"}, {"b"}}}));
  EXPECT_TRUE(read_candidate_directions(R"([{"label":"l","summary":1,"supportingAssetIds":[],)"
                                        R"("opposingAssetIds":[]}])")
                  .empty());
  // Order and duplicates survive reading; the list is not treated as a set.
  EXPECT_EQ(read_asset_ids(R"(["a","b","a"])"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(read_asset_ids(R"(["a",1])").empty());
  EXPECT_TRUE(read_asset_ids(R"({"a":"b"})").empty());
}

// The expected texts are compared byte for byte, so key order, spacing and number form are part of
// the contract. A null written for a non-finite coverage does not read back: the reader answers an
// empty list for it.
TEST(VisualProfileColumns, WritersAreCompactInKeyOrderWithNonFiniteAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_content_themes({{"猫 \"a\"", {"x", "y"}, nan, 0.25}, {"t", {}, -inf, 1.0}}),
            R"([{"value":"猫 \"a\"","supportingAssetIds":["x","y"],"coverage":null,"confidence":0.25},)"
            R"({"value":"t","supportingAssetIds":[],"coverage":null,"confidence":1.0}])");
  EXPECT_EQ(write_conflicts({{"d", {"x", {"a"}}, {"y", {}}}}),
            R"([{"description":"d","sideA":{"value":"x","assetIds":["a"]},"sideB":{"value":"y","assetIds":[]}}])");
  EXPECT_EQ(write_candidate_directions({{"l", "s", {"a"}, {"b"}}}),
            R"([{"label":"l","summary":"s","supportingAssetIds":["a"],"opposingAssetIds":["b"]}])");
  EXPECT_EQ(write_content_themes({}), "[]");
  EXPECT_EQ(write_asset_ids({"a", "中"}), R"(["a","中"])");
  // Finite numbers come back exactly.
  std::vector<ContentTheme> themes{{"t", {"a"}, 0.1 + 0.2, 1.0 / 3.0}};
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so a writer that rounded to 0.3 would fail this
  // equality.
  EXPECT_EQ(read_content_themes(write_content_themes(themes)), themes);
}

// The extra text is spliced in before the closing brace, so it must start with its own comma.
// Passing "" yields a card without parseStatus, which the payload reader refuses.
std::string card(std::string_view asset_id, std::string_view extra = R"(,"parseStatus":"structured")") {
  return std::string(R"({"assetId":")") + std::string(asset_id) +
         R"(","captionId":"c","captionHash":"h","sections":[{"title":"t","body":"b"}],)"
         R"("dimensions":{"light":"dim"},"sourceClass":"library")" +
         std::string(extra) + "}";
}

TEST(VisualProfilePayload, AssetIdsOfEitherFormAndRequirements) {
  // The three cards cover textFallback being absent, null and a string, each beside a different
  // parseStatus.
  const std::string a = card("a"), b = card("b", R"(,"parseStatus":"partial","textFallback":null)"),
                    c = card("c", R"(,"parseStatus":"raw_fallback","textFallback":"plain")");
  struct Case {
    std::string payload;
    std::vector<std::string> ids;
    std::optional<std::string> requirements;
  };
  // One incomplete card empties the id list, even beside a valid one. A requirements value of the
  // wrong type reads as none but leaves the ids alone.
  const Case cases[] = {
      {"[" + a + "," + b + "," + c + "," + a + "]", {"a", "b", "c", "a"}, std::nullopt},
      {R"({"cards":[)" + c + "," + a + R"(],"requirements":"要 \"暖\" 色"})", {"c", "a"}, "要 \"暖\" 色"},
      {R"({"cards":[)" + a + R"(],"requirements":7})", {"a"}, std::nullopt},
      {R"({"requirements":"r"})", {}, "r"},
      {"[" + a + "," + card("x", "") + "]", {}, std::nullopt},
      {R"([{"assetId":"a"}])", {}, std::nullopt},
      {"not json", {}, std::nullopt},
      {"[]", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(payload_asset_ids(k.payload), k.ids) << k.payload;
    // The ids are read from the text, the requirements from a parsed value. Text that fails to
    // parse is passed on as a null pointer, which must answer no requirements.
    auto parsed = json::parse(k.payload);
    EXPECT_EQ(payload_requirements(parsed ? &*parsed : nullptr), k.requirements) << k.payload;
  }
  EXPECT_EQ(payload_requirements(nullptr), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::core::visual_profile
