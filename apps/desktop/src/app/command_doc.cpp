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

namespace {

// The type's full name inside a shape id: "... [with T = a::b::Name; ...]".
std::string_view full_type_name(std::string_view id) {
  const auto at = id.find("T = ");
  if (at == std::string_view::npos) return id;
  std::string_view name = id.substr(at + 4);
  int angle = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>') --angle;
    else if (angle == 0 && (name[i] == ';' || name[i] == ']')) return name.substr(0, i);
  }
  return name;
}

}  // namespace

std::string ShapeCollector::record(std::string_view type_id, void (*write_default)(json::Writer&)) {
  const std::string_view full = full_type_name(type_id);
  std::string name = short_type_name(type_id);
  // Two types of one short name: the later one is known by its whole name,
  // which the front end cannot use, so the generator's test shows it.
  if (auto it = types_.find(name); it != types_.end()) {
    if (it->second == full) return name;
    name = std::string(full);
  }
  types_.emplace(name, std::string(full));
  const std::size_t at = records.size();
  records.emplace_back(name, "unknown");  // a record that names itself refers to this entry
  std::string out;
  json::Writer w(out, *this);
  write_default(w);
  records[at].second = std::move(out);
  return name;
}

}  // namespace lumenarch::app::answer_detail

namespace lumenarch::app {

const AnswerInfo& answer_never() {
  static const AnswerInfo info{.ts = "never"};
  return info;
}

const AnswerInfo& answer_bytes() {
  static const AnswerInfo info{.before = "raw bytes", .ts = "ArrayBuffer"};
  return info;
}

}  // namespace lumenarch::app
