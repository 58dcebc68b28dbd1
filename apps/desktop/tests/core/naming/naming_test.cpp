// The text side of automatic naming: names cleaned from a reply's first
// line, the reply split, the category marker cut, the prompt chosen and the
// request built from a generated asset's text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "core/naming/naming.hpp"
#include "core/settings/settings.hpp"

namespace lumenarch::core::naming {
namespace {

TEST(Naming, CleanName) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  // The order of the steps shows in the second case. The prefix goes first, then the edge marks: 《
  // is cut in front, but 。 ends the text and shields 》. Dropping 。 afterwards exposes 》, which
  // stays. The length limit is eight characters, blanks included: "Misty vi" is eight, and seven
  // numerals plus a blank lose that blank after the cut.
  const Case cases[] = {
      {"plain", "晨雾小镇", "晨雾小镇"},
      {"edges before trailing punctuation", "名称：《山间晨雾》。", "山间晨雾》"},
      {"book brackets", "《山间晨雾》", "山间晨雾"},
      {"English prefix, eight characters", "Name: Misty village at dawn", "Misty vi"},
      {"full-width colon after Name", "Name：雾", "雾"},
      {"lower-case prefix", "name: fog", "fog"},
      {"only one prefix removed", "命名：标题：雾", "标题：雾"},
      {"the cut leaves a blank", "一二三四五六七 八九", "一二三四五六七"},
      {"nine characters", "一二三四五六七八九", "一二三四五六七八"},
      {"markdown marks", "**# 雾中 ·**", "雾中"},
      {"all punctuation trailing", "雾！？。,", "雾"},
      {"nothing left", " 「」 ", std::nullopt},
      {"only a prefix", "命名：", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.line), c.want) << c.name;
}

TEST(Naming, SplitReplyAndCategoryMarker) {
  struct Case {
    const char* name;
    std::string reply;
    NameReply want;
  };
  // A name that cleans to nothing becomes nullopt, yet the lines after it still count as the
  // description. A reply with one line gives an empty description, not a missing one.
  const Case cases[] = {
      {"name and description", "晨雾小镇\n清晨的小镇笼罩在薄雾中", {"晨雾小镇", "清晨的小镇笼罩在薄雾中"}},
      {"one line", "  晨雾小镇  ", {"晨雾小镇", ""}},
      {"first line empty after trimming the whole", "\n\n描述", {"描述", ""}},
      {"first line cleans to nothing", "「」\n描述一\n描述二", {std::nullopt, "描述一\n描述二"}},
      {"marker line cut", cut_category_marker("晨雾小镇\n清晨的薄雾\n[[CAT: 风景, 人像]]"), {"晨雾小镇", "清晨的薄雾"}},
      {"unclosed marker stays", cut_category_marker("晨雾\n描述 [[CAT: 风景"), {"晨雾", "描述 [[CAT: 风景"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_name_reply(c.reply), c.want) << c.name;
  // One call cuts the first closed marker and leaves a second one standing.
  EXPECT_EQ(cut_category_marker("a[[CAT:x]]b [[CAT:y]]"), "ab [[CAT:y]]");
  // A "]]" in front of the opening marker does not close it, so the text comes back unchanged.
  EXPECT_EQ(cut_category_marker("]] a [[CAT: x"), "]] a [[CAT: x");
}

TEST(Naming, ThePromptSent) {
  const std::string fallback(settings::default_auto_analyze_prompt());
  // The size is in UTF-8 bytes, not characters. Editing the default prompt means updating this
  // number.
  EXPECT_EQ(fallback.size(), 189u);
  struct Case {
    const char* name;
    std::string configured;
    std::string sent;
  };
  // Puts a line break and a blank after each full-width colon. Decoding to code points lets the
  // colon, several bytes in UTF-8, be compared as one character. The result must still be
  // recognised as the category prompt and replaced by the default.
  std::string spaced_category;
  for (char32_t c : base::utf8::to_u32(kCategoryPrompt)) {
    base::utf8::append(spaced_category, c);
    if (c == U'：') spaced_category += "\n ";
  }
  const Case cases[] = {
      {"blank", " \n ", fallback},
      {"the category prompt with other blanks", spaced_category, fallback},
      {"custom with the placeholder", "  描述{vocab}并取名{vocab}  ", "描述并取名"},
      {"custom", "取个名", "取个名"},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_name_prompt(c.configured), c.sent) << c.name;
}

TEST(Naming, TheTextRequestKeepsTwoThousandCharacters) {
  const std::string prefix = std::string(kTextNamingPrompt) + "\n\n";
  EXPECT_EQ(kTextNamingPrompt.size(), 234u);
  std::string long_text;
  // Alternates one-byte and three-byte characters, so a limit counted in bytes would show: 2000
  // characters here are 1000 + 3000 = 4000 bytes. The blanks added around the text must go before
  // counting, or they would use up part of the 2000.
  for (int i = 0; i < 2500; ++i) long_text += (i % 2 ? "雾" : "a");
  const std::string sent = text_naming_request("  " + long_text + "  ");
  ASSERT_TRUE(sent.starts_with(prefix));
  EXPECT_EQ(sent.substr(prefix.size()), std::string(base::utf8::take_chars(long_text, 2000)));
  EXPECT_EQ(text_naming_request(" 猫 "), prefix + "猫");
}

}  // namespace
}  // namespace lumenarch::core::naming
