// The cloud discovery instruction and the reading of its proposals.
#include "core/classification/discovery.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "support/results.hpp"

namespace lumenarch::core::classification {
namespace {

using lumenarch::testing::error_text;
using records::LocalLabel;
using records::NewLabel;

// The id is built before the name is moved away, because designated initialisers run in the order
// the members are declared. Reading the name after the move would leave the id without a
// dependable ending.
LocalLabel named_label(std::string name, std::string description = "") {
  return LocalLabel{.id = "id-" + name, .name = std::move(name), .description = std::move(description)};
}

TEST(DiscoveryInstruction, TwentyTwoFixedLinesThenTheLabels) {
  const std::string empty = *discovery_instruction({});
  // The 22 lines with an empty list, byte for byte.
  EXPECT_EQ(base::sha256_hex(empty), "3f0a47b1d24ef7a3c62bf2c1afed74f7c839b5851e8d2f4636f80c5b9d503019");
  // The last line break stands just before the list, so the JSON array is what follows the 22nd
  // break and the text itself has no closing one.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 22);
  EXPECT_TRUE(empty.ends_with("已有标签及说明（JSON）：\n[]"));

  const std::vector<LocalLabel> labels = {named_label("人像", "以\"人\"为主"), named_label("Logo")};
  // Cutting two bytes takes off the "[]" of the empty form, and the filled array must follow at
  // that very place. Each entry carries the definition before the name, a missing description
  // stays as an empty string, quotes are escaped and the id is not sent.
  EXPECT_EQ(*discovery_instruction(labels),
            empty.substr(0, empty.size() - 2) +
                R"([{"definition":"以\"人\"为主","name":"人像"},{"definition":"","name":"Logo"}])");
}

TEST(DiscoveryInstruction, TwentyThousandUtf16UnitsAtMost) {
  // Measured with a label whose description is empty, so the braces, keys and quotes of one entry
  // are already counted and only the description can still grow.
  const std::size_t base = base::utf8::utf16_length(*discovery_instruction(std::vector{named_label("n")}));
  // The emoji counts two units.
  const std::string fits = std::string(20000 - base - 2, 'a') + "😀";
  // The padding takes 20000 - base - 2 units and the emoji two, which makes exactly 20000. A count
  // of code points would see 19999 here and let the longer text below pass as well.
  EXPECT_EQ(error_text(discovery_instruction(std::vector{named_label("n", fits)})), "<ok>");
  EXPECT_EQ(error_text(discovery_instruction(std::vector{named_label("n", fits + "a")})),
            "已有标签及说明过长，超出 Cloud 分类指令限制；请精简标签说明后重试");
}

// Accepted proposals and a refusal share one text form, so a single column in the table can hold
// either. An accepted but empty list reads as "".
std::string proposals_text(const Result<std::vector<NewLabel>>& r) {
  if (!r) return r.error().display();
  std::string s;
  for (const auto& p : *r) s += p.name + "=" + p.definition + ";";
  return s;
}

TEST(ParseTagProposals, StrictJsonBoundedAndDeduplicated) {
  const std::vector<LocalLabel> labels = {named_label("Logo"), named_label("人像")};
  const std::string invalid = "Cloud 分类未返回有效标签 JSON";
  struct Case {
    const char* what;
    std::string reply;
    std::string outcome;
  };
  // The count and the definitions are checked before names are dropped. Of the four entries three
  // would go as existing labels, yet the reply is refused, and a blank definition fails even under
  // the known name "Logo". Definitions are trimmed, and of two spellings the first one keeps its
  // own definition, so "Flat" and "FLAT" give "Flat=1;".
  const std::vector<Case> cases = {
      {"plain", R"({"tags":[{"name":"梦幻柔光","definition":" 柔和光晕 "}]})", "梦幻柔光=柔和光晕;"},
      {"json fence", "  ```json\n{\"tags\":[{\"name\":\"a\",\"definition\":\"d\"}]}\n```  ", "a=d;"},
      {"bare fence", "```\n{\"tags\":[]}\n```", ""},
      {"fence never closed", "```json\n{\"tags\":[]}", invalid},
      {"empty list", R"({"tags":[]})", ""},
      {"extra member", R"({"tags":[],"note":"x"})", invalid},
      {"extra entry member", R"({"tags":[{"name":"a","definition":"d","why":"w"}]})", invalid},
      {"definition missing", R"({"tags":[{"name":"a"}]})", invalid},
      {"trailing text", R"({"tags":[]} thanks)", invalid},
      {"four even if three drop",
       R"({"tags":[{"name":"logo","definition":"d"},{"name":"LOGO","definition":"d"},)"
       R"({"name":"人像","definition":"d"},{"name":"x","definition":"d"}]})",
       "Cloud 分类返回超过 3 个新标签，此图未写入结果"},
      {"blank definition of a dropped name", R"({"tags":[{"name":"Logo","definition":"  "}]})",
       "Cloud 分类标签说明为空或超过 600 字"},
      {"definition of 601 characters",
       R"({"tags":[{"name":"a","definition":")" + std::string(601, 'x') + R"("}]})",
       "Cloud 分类标签说明为空或超过 600 字"},
      {"reserved name dropped", R"({"tags":[{"name":"无已有匹配标签","definition":"d"}]})", ""},
      {"existing names in ASCII case dropped",
       R"({"tags":[{"name":"#LOGO","definition":"d"},{"name":"人像","definition":"d"},{"name":"新","definition":"e"}]})",
       "新=e;"},
      {"duplicates keep the first spelling",
       R"({"tags":[{"name":"Flat","definition":"1"},{"name":"FLAT","definition":"2"}]})", "Flat=1;"},
      {"invalid name", R"({"tags":[{"name":"a\nb","definition":"d"}]})", "标签需为 1–40 个字符，不能包含换行"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposals_text(parse_tag_proposals(c.reply, labels)), c.outcome) << c.what;
}

}  // namespace
}  // namespace lumenarch::core::classification
