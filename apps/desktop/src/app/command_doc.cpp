#include "app/command_doc.hpp"

namespace lumenarch::app::answer_detail {

std::vector<std::string> object_keys(std::string_view json) {
  std::vector<std::string> keys;
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      std::string text;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;  // keys are plain words; an escape only needs skipping
        else text += json[i];
      }
      if (depth == 1 && i + 1 < json.size() && json[i + 1] == ':') keys.push_back(std::move(text));
    }
  }
  return keys;
}

std::string short_type_name(std::string_view pretty_function) {
  // "... [with T = lumenarch::records::AssetRecord; ...]"
  const auto at = pretty_function.find("T = ");
  if (at == std::string_view::npos) return std::string(pretty_function);
  std::string_view name = pretty_function.substr(at + 4);
  name = name.substr(0, name.find_first_of(";]"));
  int angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>') --angle;
    else if (angle == 0 && name[i] == ':') start = i + 1;
  }
  return std::string(name.substr(start));
}

}  // namespace lumenarch::app::answer_detail
