#pragma once
// The text side of automatic naming: the prompt a new asset is described
// with, the category marker cut from a reply, the split of a reply into a
// name and a description, and the request that names an asset from its
// generation prompt or caption.
#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::core::naming {

// The prompt that once asked for categories from a word list; a configured
// prompt equal to it (blanks aside) sends the default prompt instead.
inline constexpr std::string_view kCategoryPrompt =
    "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；第二行起回复图片的描述；"
    "最后一行单独用 [[CAT: 类别1, 类别2]] 标注主类（最多 2 个，必须从词表里选，只回类别名）。词表：{vocab}。";
inline constexpr std::string_view kVocabPlaceholder = "{vocab}";
inline constexpr std::string_view kMarkerOpen = "[[CAT:";
inline constexpr std::string_view kMarkerClose = "]]";
inline constexpr std::size_t kMaxNameChars = 8;

// Sent before a generated asset's text.
inline constexpr std::string_view kTextNamingPrompt =
    "下面是这张图片的相关文本（生成参数或反推描述，含【维度】信息）。请据此给图片取一个不超过 8 个字的中文名字。"
    "只回复名字本身，不要标点符号、不要描述、不要解释。";
inline constexpr std::size_t kMaxSourceChars = 2000;

struct NameReply {
  std::optional<std::string> name;
  std::string description;
  bool operator==(const NameReply&) const = default;
};

// The prompt an asset is described with, from the setting auto_analyze_prompt.
std::string auto_name_prompt(std::string_view configured);

// The reply with its first "[[CAT:" … "]]" cut out, trimmed; an unclosed
// marker stays.
std::string cut_category_marker(std::string_view reply);

// The first line's cleaned name and the rest, trimmed.
NameReply split_name_reply(std::string_view reply);

// Without a name prefix, edge characters and trailing punctuation, at most
// eight characters; none when nothing is left.
std::optional<std::string> clean_name(std::string_view line);

// The naming prompt, two line feeds and the first 2000 characters of the
// trimmed source.
std::string text_naming_request(std::string_view source);

}  // namespace lumenarch::core::naming
