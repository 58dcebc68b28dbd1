/*
 * Turns configured text and model replies into asset names, descriptions and prompts, with no
 * state kept between calls. On the way out, auto_name_prompt picks the prompt for describing an
 * asset, and text_naming_request builds the one that names it from existing text. On the way back,
 * split_name_reply hands the first line to clean_name and keeps the rest as the description. It
 * leaves a category marker where it is, so a caller that wants it gone runs cut_category_marker
 * first.
 */
#include "core/naming/naming.hpp"

#include <array>

#include "base/utf8.hpp"
#include "core/settings/settings.hpp"

namespace lumenarch::core::naming {

namespace utf8 = base::utf8;

namespace {

constexpr std::array<std::string_view, 7> kNamePrefixes = {"命名：", "名称：", "名字：", "标题：",
                                                           "Name:", "Name：", "name:"};

bool is_edge(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'「': case U'」': case U'『': case U'』': case U'《': case U'》':
    case U'`': case U'*': case U'#': case U'-': case U'•': case U'·':
      return true;
    default:
      return false;
  }
}

bool is_trailing_punctuation(char32_t c) {
  switch (c) {
    case U'。': case U'.': case U'！': case U'!': case U'？': case U'?': case U'，': case U',': case U'、':
      return true;
    default:
      return false;
  }
}

std::string without_white_space(std::string_view s) {
  std::u32string kept;
  for (char32_t c : utf8::to_u32(s))
    if (!utf8::is_white_space(c)) kept.push_back(c);
  return utf8::from_u32(kept);
}

std::string remove_all(std::string text, std::string_view what) {
  // The search resumes at the cut, where the following text has moved up. `what` must not be
  // empty: an empty match erases nothing and the loop would never end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

std::string auto_name_prompt(std::string_view configured) {
  std::string_view p = utf8::trim(configured);
  const std::string_view fallback = settings::default_auto_analyze_prompt();
  if (p.empty()) p = fallback;
  // Comparing without blanks still recognizes the category prompt when its spacing or line breaks
  // were changed.
  if (without_white_space(p) == without_white_space(kCategoryPrompt)) return std::string(fallback);
  return remove_all(std::string(p), kVocabPlaceholder);
}

std::string cut_category_marker(std::string_view reply) {
  const std::size_t open = reply.find(kMarkerOpen);
  if (open != std::string_view::npos) {
    // Searching from behind the opener keeps an earlier "]]" in the reply from being taken as the
    // end.
    const std::size_t close = reply.find(kMarkerClose, open + kMarkerOpen.size());
    if (close != std::string_view::npos) {
      std::string joined(reply.substr(0, open));
      joined += reply.substr(close + kMarkerClose.size());
      return std::string(utf8::trim(joined));
    }
  }
  return std::string(utf8::trim(reply));
}

NameReply split_name_reply(std::string_view reply) {
  const std::string_view t = utf8::trim(reply);
  const std::size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return NameReply{clean_name(t), {}};
  return NameReply{clean_name(t.substr(0, nl)), std::string(utf8::trim(t.substr(nl + 1)))};
}

std::optional<std::string> clean_name(std::string_view line) {
  std::string_view t = utf8::trim(line);
  for (std::string_view prefix : kNamePrefixes) {
    if (t.starts_with(prefix)) {
      t.remove_prefix(prefix.size());
      break;
    }
  }
  std::u32string cs = utf8::to_u32(utf8::trim(t));
  // The half-open range [b, e) shrinks from both ends, edge characters before punctuation:
  // "**日落。**" loses its asterisks first, which brings the full stop to the end where the last loop
  // removes it.
  std::size_t b = 0, e = cs.size();
  while (b < e && is_edge(cs[b])) ++b;
  while (e > b && is_edge(cs[e - 1])) --e;
  while (e > b && is_trailing_punctuation(cs[e - 1])) --e;
  // The limit counts code points, not bytes, so no Chinese character is split. A cut right after a
  // space leaves that space last, hence the second trim.
  std::u32string kept = cs.substr(b, std::min(e - b, kMaxNameChars));
  std::string name(utf8::trim(utf8::from_u32(kept)));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string text_naming_request(std::string_view source) {
  std::string out(kTextNamingPrompt);
  out += "\n\n";
  out += utf8::take_chars(utf8::trim(source), kMaxSourceChars);
  return out;
}

}  // namespace lumenarch::core::naming
