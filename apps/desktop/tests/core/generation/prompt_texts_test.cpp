// The texts around a turn's prompt and the pure rules of its plan.
#include "core/generation/prompt_texts.hpp"

#include <gtest/gtest.h>

#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::generation {
namespace {

using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;
using Names = std::vector<std::optional<std::string>>;
using Paths = std::vector<std::string>;

// Checks the text built around a prompt and the pure functions that pick a provider family, a
// merged reference list and a ratio for a turn. Expected strings are written out whole, so a
// change of wording, punctuation or line breaks fails here. Most cases pass literals straight in;
// the ratio test writes real picture files to a temporary folder, because there the ratio comes
// from the pictures. The helper below builds capsule rules whose third field is "must", even for
// rules later put in the prefer and avoid lists.
records::VisualRuleValue rule(std::string category, std::string value) { return {std::move(category), std::move(value), "must"}; }

TEST(PromptTexts, CapsuleRules) {
  records::VisualProfileCapsule c;
  c.version = 3;
  c.must = {rule("composition", "centered"), rule("palette", "warm")};
  EXPECT_EQ(capsule_prompt_text("一只猫", c),
            "一只猫\n\n【品牌视觉规范 v3】\n以下规则只补充本次任务未明确指定的部分；若与本次明确要求冲突，一律以本次要求为准。"
            "不得把常见内容主题自动加入画面。\n必须保持：构图：centered；色彩：warm");
  c.prefer = {rule("light", "soft")};
  c.avoid = {rule("text", "logo")};
  // The heading of a rule comes from the list that holds it, not from its third field, which is
  // "must" in all three lists here. The lists appear in the order must, prefer, avoid, one line
  // each. A category without a label keeps its key: "composition" turns into 构图, while "text"
  // stays "text".
  EXPECT_TRUE(capsule_prompt_text("p", c).ends_with("\n必须保持：构图：centered；色彩：warm\n尽量遵循：光线：soft\n必须避免：text：logo"));
  records::VisualProfileCapsule empty;
  empty.version = 9;
  // Without rules even the version heading is left out, so version 9 leaves no trace in the
  // prompt.
  EXPECT_EQ(capsule_prompt_text("一只猫", empty), "一只猫");
}

TEST(PromptTexts, ReferenceListAndWrappings) {
  // An unnamed reference keeps its place in the count, so B is still number 3 and the numbers
  // match the pictures sent.
  EXPECT_EQ(reference_list_text(Names{"A", std::nullopt, "B"}),
            "参考图按顺序：第 1 张 = A、第 2 张 = 未命名、第 3 张 = B（提示词中的 @名字 按此对应）");
  EXPECT_EQ(reference_list_text(Names{"A"}), std::nullopt);
  EXPECT_EQ(reference_list_text(Names{}), std::nullopt);

  EXPECT_EQ(codex_instruction("画猫", std::string("16:9"), std::nullopt),
            "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；提示词未指定张数时生成一张；画面比例为 "
            "16:9）。\n\n画猫");
  // Without a ratio its whole clause disappears, separator included. The reference list goes
  // between the closing bracket and the blank line before the prompt.
  EXPECT_EQ(codex_instruction("画猫", std::nullopt, std::string("参考图按顺序：X")),
            "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；提示词未指定张数时生成一张）。参考图按顺序"
            "：X。\n\n画猫");
  const auto list = reference_list_text(Names{"A", "B"});
  EXPECT_EQ(with_reference_suffix("画猫", list),
            "画猫\n\n（参考图按顺序：第 1 张 = A、第 2 张 = B（提示词中的 @名字 按此对应）。）");
  EXPECT_EQ(with_reference_suffix("画猫", std::nullopt), "画猫");
  EXPECT_EQ(ratio_hint(std::nullopt), "");
}

TEST(PromptTexts, ProviderFamilies) {
  using F = ContinuationFamily;
  struct Case {
    std::optional<std::string> id;
    bool codex_instruction;
    bool multi;
    F family;
  };
  // Ids are matched exactly and with case, so "Codex" belongs to no family. An absent id counts as
  // codex, and "codex-cli" shares that family without getting the instruction. The cloud id also
  // matches with a suffix such as "-fast".
  const std::vector<Case> cases = {
      {std::nullopt, true, false, F::codex},      {"codex", true, false, F::codex},
      {"default", true, false, F::codex},         {"codex-cli", false, false, F::codex},
      {"jimeng", false, true, F::merging},        {"dreamina", false, true, F::merging},
      {"lumenarch-cloud", false, true, F::merging}, {"lumenarch-cloud-fast", false, true, F::merging},
      {"Codex", false, false, F::none},           {"openai", false, false, F::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<absent>"));
    EXPECT_EQ(wants_codex_instruction(c.id, std::nullopt), c.codex_instruction);
    // A present second argument turns the instruction off for every id in the table, including
    // those that get it otherwise.
    EXPECT_FALSE(wants_codex_instruction(c.id, std::string("thread")));
    EXPECT_EQ(is_multi_image_provider(c.id), c.multi);
    EXPECT_EQ(continuation_family(c.id), c.family);
  }
}

TEST(PromptTexts, MergeAndNodeIds) {
  // The first list leads and the second adds only paths not yet seen, so the second Y is dropped
  // and Z goes last.
  EXPECT_EQ(merge_references(Paths{"X", "Y"}, Paths{"Y", "Z"}), (Paths{"X", "Y", "Z"}));
  Paths twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("p" + std::to_string(i));
  Paths first_ten(twelve.begin(), twelve.begin() + 10);
  // The result stops at ten: p0 to p2 are already there, p3 to p9 fill the rest, and p10 and p11
  // are lost.
  EXPECT_EQ(merge_references(Paths{"p0", "p1", "p2"}, twelve), first_ten);
  EXPECT_EQ(merge_references(Paths{}, Paths{"A", "A", "B"}), (Paths{"A", "B"}));

  // Merged X, Y, Z from references Y (node n1), Z (no node): X has none.
  EXPECT_EQ(node_ids_for(Paths{"X", "Y", "Z"}, Paths{"Y", "Z"}, Names{"n1", std::nullopt}),
            (Names{std::nullopt, "n1", std::nullopt}));
  // A later equal path with a node overwrites; a later null does not.
  EXPECT_EQ(node_ids_for(Paths{"A"}, Paths{"A", "A", "A"}, Names{"n1", "n2", std::nullopt}), (Names{"n2"}));
  // No node list at all: one null per reference.
  EXPECT_EQ(node_ids_for(Paths{"A", "B"}, Paths{"A", "B"}, Names{}), (Names{std::nullopt, std::nullopt}));
}

TEST(PromptTexts, RatioFromReferences) {
  TempDir dir;
  auto put = [&](const std::string& name, std::uint32_t w, std::uint32_t h) {
    const auto p = dir.path() / name;
    write_file(p, lumenarch::testing::images::png(lumenarch::testing::images::flat(w, h, 10, 20, 30)));
    return p.string();
  };
  const std::string square = put("square.png", 1000, 1000);
  const std::string wide = put("wide.png", 1920, 1080);
  const std::string tall = put("tall.png", 1080, 1920);
  const std::string broken = (dir.path() / "broken.png").string();
  write_file(broken, "not a picture");

  EXPECT_EQ(turn_ratio(std::nullopt, std::nullopt, Paths{square}), "1:1");
  // The first reference decides: 1920 by 1080 gives 16:9 although a square picture follows.
  EXPECT_EQ(turn_ratio(std::nullopt, std::nullopt, Paths{wide, square}), "16:9");
  EXPECT_EQ(turn_ratio(std::nullopt, std::nullopt, Paths{tall}), "9:16");
  EXPECT_EQ(turn_ratio(std::nullopt, std::nullopt, Paths{broken}), std::nullopt);
  EXPECT_EQ(turn_ratio(std::nullopt, std::nullopt, Paths{}), std::nullopt);
  EXPECT_EQ(turn_ratio(std::string("  4:3 "), std::nullopt, Paths{wide}), "4:3");
  // A requested ratio is trimmed first, so blanks alone count as no request and the reference
  // decides.
  EXPECT_EQ(turn_ratio(std::string("   "), std::nullopt, Paths{tall}), "9:16");

  records::VideoOptions video{"text2video", "seedance2.0", 5, "720p"};
  EXPECT_EQ(turn_ratio(std::nullopt, video, Paths{}), "16:9");
  EXPECT_EQ(turn_ratio(std::string(" 9:16 "), video, Paths{}), "9:16");
  // These two kinds give no ratio at all, even with an explicit 1:1 and a square reference.
  for (const char* kind : {"image2video", "frames2video"}) {
    video.kind = kind;
    EXPECT_EQ(turn_ratio(std::string("1:1"), video, Paths{square}), std::nullopt) << kind;
  }
  video.kind = "multimodal2video";
  // The square reference would give 1:1 for a picture turn; this video kind takes the 16:9 default
  // instead.
  EXPECT_EQ(turn_ratio(std::nullopt, video, Paths{square}), "16:9");

  // Equal distance keeps the earlier entry; a zero side gives none.
  EXPECT_EQ(nearest_ratio(4, 3), "4:3");
  EXPECT_EQ(nearest_ratio(0, 10), std::nullopt);
}

}  // namespace
}  // namespace lumenarch::core::generation
