// Understanding text split into sections and classified, the stored caption
// payload as written, and the payload reader's refusals.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "core/captions/caption.hpp"

namespace lumenarch::core::captions {
namespace {

using Titled = std::vector<std::pair<std::string, std::string>>;  // title, body

// Leaves out the section ids, which the parser supplies and the tables cannot foresee; their form
// is checked separately.
Titled titled(const StructuredCaption& c) {
  Titled out;
  for (const auto& s : c.sections) out.emplace_back(s.title, s.body);
  return out;
}

TEST(CaptionText, HeadingTestAndTitleCleaning) {
  struct Case {
    const char* name;
    std::string text;
    bool heading;
  };
  // Marks and blanks are removed before the text is measured, and text with nothing left is no
  // heading. The limit of 16 counts characters, not bytes: the sixteen numerals that pass take 48
  // bytes in UTF-8.
  const Case cases[] = {
      {"plain", "构图", true},
      {"marks and blanks only count after removal", " 【构 图】： ", true},
      {"a digit", "第1步", false},
      {"empty after normalizing", "（）*", false},
      {"sixteen characters", std::string("一二三四五六七八九十一二三四五六"), true},
      {"seventeen characters", std::string("一二三四五六七八九十一二三四五六七"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_heading(c.text), c.heading) << c.name;

  // The results fit one pass over asterisks followed by one over backticks, with blanks trimmed.
  // Asterisks around backticks therefore both go, while asterisks inside backticks stay: `**x**`
  // becomes **x**.
  const std::pair<const char*, const char*> titles[] = {
      {" **光影** ", "光影"}, {"`色调`", "色调"}, {"**`氛围`**", "氛围"}, {"`**x**`", "**x**"}, {"* a *", "a"}};
  for (auto [in, out] : titles) EXPECT_EQ(clean_title(in), out) << in;
}

TEST(CaptionText, LinesBecomeSections) {
  struct Case {
    const char* name;
    std::string text;
    Titled sections;
  };
  // Three characters of title and colon plus 27 x make 30, the longest line still split at its
  // colon. In bytes it is 36, so this limit counts characters too.
  const std::string col30 = "标题：" + std::string(27 * 1, 'x');  // 30 characters
  const std::string col31 = "标题：" + std::string(28 * 1, 'x');  // 31 characters
  // A line either opens a section or joins the body of the open one; before the first heading it
  // is dropped. Bullets and numbering are looked past only to find a heading, so a line that turns
  // out to be body text keeps them, as "- 冷色点缀" does. In "第1步：准备: x" the full-width colon is tried
  // first, "第1步" fails for its digit, and the ASCII colon is not tried, so the line stays whole.
  const Case cases[] = {
      {"markdown headings", "## 构图\n居中构图\n## 光影\n柔和侧光", {{"构图", "居中构图"}, {"光影", "柔和侧光"}}},
      {"carriage returns dropped", "## 构图\r\n居中\r\n", {{"构图", "居中"}}},
      {"bold heading with a colon", "**光影**：柔和侧光", {{"光影", "柔和侧光"}}},
      {"bold heading with a dash", "**光影** — 柔和", {{"光影", "柔和"}}},
      {"bold heading alone", "**光影**\n柔和", {{"光影", "柔和"}}},
      {"bullet and numbering", "- 1. 色调：暖色为主", {{"色调", "暖色为主"}}},
      {"round bullet", "• 光影：柔和", {{"光影", "柔和"}}},
      {"numbering without digits", "、色调：暖", {{"色调", "暖"}}},
      {"full-width numbering", "2）色调：暖", {{"色调", "暖"}}},
      {"digits alone are no numbering", "## 构图\n12", {{"构图", "12"}}},
      {"a body line keeps its marks", "## 色调\n暖色\n- 冷色点缀", {{"色调", "暖色\n- 冷色点缀"}}},
      {"lines before the first heading dropped", "开场白\n## 构图\n居中", {{"构图", "居中"}}},
      {"only body lines", "一行\n又一行", {}},
      {"fences skipped, their lines read", "```\n## 构图\n居中\n```", {{"构图", "居中"}}},
      {"a heading with a digit is a body line", "## 构图\n居中\n## 1 构图", {{"构图", "居中\n## 1 构图"}}},
      {"a digit heading first is dropped", "## 1 构图\n## 光影\n柔和", {{"光影", "柔和"}}},
      {"colon heading with digits after", "参数：1080P", {{"参数", "1080P"}}},
      {"a digit before the colon", "## 步骤\n第1步：准备", {{"步骤", "第1步：准备"}}},
      {"a full-width colon that fails stops the ASCII one", "## 说明\n第1步：准备: x", {{"说明", "第1步：准备: x"}}},
      {"ASCII colon", "Mood: calm", {{"Mood", "calm"}}},
      {"colon line of 30 characters", col30, {{"标题", std::string(27, 'x')}}},
      {"colon line of 31 characters", "## 头\n" + col31, {{"头", col31}}},
      {"a heading without body is dropped", "## 构图\n## 光影\n柔和", {{"光影", "柔和"}}},
      {"a colon heading opens its own body", "色调：\n暖色", {{"色调", "暖色"}}},
  };
  for (const auto& c : cases) {
    const StructuredCaption s = parse_caption_text(c.text);
    EXPECT_EQ(titled(s), c.sections) << c.name;
    // The id is optional, so its presence is tested before its form.
    for (const auto& sec : s.sections) EXPECT_TRUE(sec.id && base::ids::is_ulid(*sec.id)) << c.name;
  }
}

TEST(CaptionText, Classification) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> dimensions;
    const char* status;
  };
  // A title is matched against aliases, and the first section to match a dimension supplies it.
  // Five dimensions give "structured", fewer "partial" and none "raw_fallback". "构图与画面比例" has 5
  // characters after the alias 构图 and matches; the longer title has 10 and does not, although at
  // 12 characters it still passes as a heading. Light, Palette and Composition match nothing, even
  // though dimensions bear those names.
  const Case cases[] = {
      {"two of five", "## 构图\n居中构图\n## 光影\n柔和侧光", {{"composition", "居中构图"}, {"light", "柔和侧光"}}, "partial"},
      {"all five", "构图：居中\n光线：顶光\n配色：暖\n姿态：站立\n氛围：安静",
       {{"action", "站立"}, {"composition", "居中"}, {"light", "顶光"}, {"mood", "安静"}, {"palette", "暖"}},
       "structured"},
      {"the first section keeps its key", "灯光：顶光\n光影：侧光", {{"light", "顶光"}}, "partial"},
      {"English aliases, not the keys", "Lighting: soft\nMood: calm\nLight: x\nPalette: y\nComposition: z",
       {{"light", "soft"}, {"mood", "calm"}}, "partial"},
      {"an alias plus up to 8 characters", "构图与画面比例：居中", {{"composition", "居中"}}, "partial"},
      {"an alias plus more than 8", "## 构图与画面的明暗关系分析\n居中", {}, "raw_fallback"},
      {"empty text", "", {}, "raw_fallback"},
  };
  for (const auto& c : cases) {
    const StructuredCaption s = parse_caption_text(c.text);
    EXPECT_EQ(s.dimensions, c.dimensions) << c.name;
    EXPECT_EQ(s.parse_status, c.status) << c.name;
  }
  // A section that supplied nothing still stands in the list.
  EXPECT_EQ(parse_caption_text("灯光：顶光\n光影：侧光").sections.size(), 2u);
}

TEST(CaptionText, ThePayloadAsStored) {
  StructuredCaption c;
  // The second section has no id, and its id member is left out of the JSON. A missing session_id
  // is treated differently: it is written as null.
  c.sections = {{"光影", "柔和\n侧光", std::string("01ARZ3NDEKTSV4RRFFQ69G5FAV")}, {"标注", "a", std::nullopt}};
  // Filled out of order on purpose: the stored text has the keys sorted, action before light
  // before palette.
  c.dimensions = {{"palette", "暖"}, {"light", "柔和\n侧光"}, {"action", "跑"}};
  c.parse_status = "partial";
  // The payload is compared as text, so member order, spacing and escapes all count. Inside the
  // raw strings \n is the two-character JSON escape, not a line break.
  EXPECT_EQ(caption_payload_json("原文 \"引号\"", "请描述这张图片", std::nullopt, "codex", c),
            R"({"dimensions":{"action":"跑","light":"柔和\n侧光","palette":"暖"},"instruction":"请描述这张图片",)"
            R"("parse_status":"partial","provider":"codex","schema_version":1,"sections":[{"body":"柔和\n侧光",)"
            R"("id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","title":"光影"},{"body":"a","title":"标注"}],"session_id":null,)"
            R"("text":"原文 \"引号\""})");
  // Without sections or dimensions both members are still written, as [] and {}.
  EXPECT_EQ(caption_payload_json("", "i", std::string("th-1"), "lumenarch-cloud", parse_caption_text("")),
            R"({"dimensions":{},"instruction":"i","parse_status":"raw_fallback","provider":"lumenarch-cloud",)"
            R"("schema_version":1,"sections":[],"session_id":"th-1","text":""})");

  // What is written reads back.
  const CaptionPayload back = read_caption_payload(caption_payload_json("t", "i", std::nullopt, "codex", c));
  // Equality with c.sections also shows that the section stored without an id comes back without
  // one.
  ASSERT_TRUE(back.sections);
  EXPECT_EQ(*back.sections, c.sections);
  EXPECT_EQ(back.dimensions, c.dimensions);
  EXPECT_EQ(back.parse_status, "partial");
}

TEST(CaptionText, APayloadWithARepeatedKeyReadsAsEmpty) {
  // The repeat may sit at the top level or inside a section; either way nothing is kept, not even
  // values read before it. The last entry repeats no key but has text after the closing brace,
  // with the same result.
  const char* unreadable[] = {
      R"({"parse_status":"partial","parse_status":"structured"})",
      R"({"sections":[{"title":"a","body":"b"}],"sections":[]})",
      R"({"sections":[{"title":"a","body":"b","body":"c"}]})",
      R"({"parse_status":"partial"} x)",
  };
  for (const char* p : unreadable) {
    const CaptionPayload v = read_caption_payload(std::string(p));
    EXPECT_FALSE(v.sections || v.dimensions || v.parse_status) << p;
  }
  // Keys outside the view are not looked at, repeated or not.
  EXPECT_EQ(read_caption_payload(std::string(R"({"parse_status":"partial","other":1,"other":2})")).parse_status,
            "partial");
  // A null in a member outside the view does not spoil the rest.
  EXPECT_EQ(read_caption_payload(std::string(R"({"parse_status":"partial","text":null})")).parse_status, "partial");
}

}  // namespace
}  // namespace lumenarch::core::captions
