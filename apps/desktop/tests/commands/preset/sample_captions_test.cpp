// The built-in captions of the sample pictures: structured payloads in the
// stored compact form, their Markdown and dimensions the same sections.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/preset/preset.hpp"
#include "commands/preset/sample_captions.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::preset {
namespace {

// Two built-in captions are parsed, written back and compared with parts rebuilt from their own
// sections. The sections serve as the reference: the text field must equal the Markdown joined
// from them, and the five dimensions must equal the bodies of particular sections. kTitles fixes
// the section titles and their order. A second test ties each caption to its entry in
// sample_images.
const std::vector<std::string> kTitles = {"类型", "ratio", "构图", "光影", "色调", "主体动作",
                                          "材质 / 笔触", "背景", "氛围 / 情绪", "反推提示词", "负面提示词"};

TEST(SampleCaptions, AreStructuredPayloadsOfTheElevenSections) {
  struct Case {
    std::string_view text;
    std::size_t min_bytes, max_bytes;
    bool has_session;
  };
  // The bounds are in bytes, and a Chinese character takes three in UTF-8. Only the first caption
  // carries a session id; the second must hold an explicit null.
  const Case cases[] = {{preset_01_caption(), 10'000, 12'000, true}, {preset_02_caption(), 13'000, 15'000, false}};
  for (const Case& c : cases) {
    EXPECT_GE(c.text.size(), c.min_bytes);
    EXPECT_LE(c.text.size(), c.max_bytes);
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed);
    const json::Value& v = *parsed;
    // Parsing and writing back must reproduce the text exactly, so one added space or line break
    // fails.
    EXPECT_TRUE(json::to_string(v) == c.text);  // compact, as stored
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    // The whole list is compared, so an extra, missing or reordered key fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"dimensions", "instruction", "parse_status", "provider", "schema_version",
                                              "sections", "session_id", "text"}));
    EXPECT_EQ(v["parse_status"].as_string(), "structured");
    EXPECT_EQ(v["provider"].as_string(), "codex");
    EXPECT_EQ(v["schema_version"].as_unsigned(), 1u);
    EXPECT_EQ(v["session_id"].is_string(), c.has_session);
    EXPECT_EQ(v["session_id"].is_null(), !c.has_session);
    EXPECT_FALSE(v["instruction"].as_string().empty());

    std::vector<std::string> titles;
    std::string markdown;
    std::map<std::string, std::string> by_title;
    for (const json::Value& s : v["sections"].as_array()) {
      titles.push_back(s["title"].as_string());
      ASSERT_FALSE(s["body"].as_string().empty());
      by_title[s["title"].as_string()] = s["body"].as_string();
      // The blank line goes before every section but the first, so the rebuilt text has none at
      // its end.
      if (!markdown.empty()) markdown += "\n\n";
      markdown += "## " + s["title"].as_string() + "\n\n" + s["body"].as_string();
    }
    EXPECT_EQ(titles, kTitles);
    EXPECT_EQ(v["text"].as_string(), markdown);
    const std::map<std::string, std::string> dims = {{"action", "主体动作"}, {"composition", "构图"}, {"light", "光影"},
                                                     {"mood", "氛围 / 情绪"}, {"palette", "色调"}};
    // The loop below looks up only the expected keys; without this size check an extra dimension
    // would go unnoticed.
    ASSERT_EQ(v["dimensions"].as_object().size(), dims.size());
    for (const auto& [key, title] : dims) EXPECT_EQ(v["dimensions"][key].as_string(), by_title[title]) << key;
  }
}

TEST(SampleCaptions, BelongToTheirSamples) {
  const auto& samples = sample_images();
  // Position matters: entry 0 must pair the first picture with the first caption, and entry 1 the
  // second with the second.
  EXPECT_EQ(samples[0].file, "preset-01.webp");
  EXPECT_EQ(samples[0].name, "示例 · 护发产品");
  EXPECT_TRUE(samples[0].caption == preset_01_caption());
  EXPECT_EQ(samples[1].file, "preset-02.webp");
  EXPECT_EQ(samples[1].name, "示例 · 蓝色配色参考");
  EXPECT_TRUE(samples[1].caption == preset_02_caption());
}

}  // namespace
}  // namespace lumenarch::commands::preset
