#include "core/captions/caption.hpp"

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/library/assets.hpp"
#include "json/parse.hpp"

namespace lumenarch::core::captions {

namespace {

struct DimensionGroup {
  std::string_view key;
  std::vector<std::string_view> aliases;
};

const std::array<DimensionGroup, 5>& groups() {
  static const std::array<DimensionGroup, 5> g = {{
      {"composition", {"构图/ratio", "构图", "ratio", "比例", "画幅", "布局"}},
      {"light", {"光影", "光线", "lighting", "灯光", "照明"}},
      {"palette", {"色调", "色彩", "配色", "color", "颜色"}},
      {"action", {"主体动作", "人物动作", "动作", "姿态", "行为"}},
      {"mood", {"氛围", "情绪", "mood", "atmosphere", "感觉"}},
  }};
  return g;
}

bool is_stripped_mark(char32_t c) {
  switch (c) {
    case U'(': case U')': case U'*': case U',': case U'/': case U':': case U'[': case U']': case U'`':
    case U'、': case U'「': case U'」': case U'【': case U'】': case U'（': case U'）': case U'，': case U'：':
      return true;
    default:
      return false;
  }
}

std::optional<CaptionSection> read_section(const json::Value& v) {
  CaptionSection s;
  if (v.is_object()) {
    const auto* title = v.find("title");
    const auto* body = v.find("body");
    if (!title || !title->is_string() || !body || !body->is_string()) return std::nullopt;
    s.title = title->as_string();
    s.body = body->as_string();
    if (const auto* id = v.find("id"); id && !id->is_null()) {
      if (!id->is_string()) return std::nullopt;
      s.id = id->as_string();
    }
    return s;
  }
  if (v.is_array() && v.as_array().size() == 3) {
    const auto& a = v.as_array();
    if (!a[0].is_string() || !a[1].is_string()) return std::nullopt;
    if (!a[2].is_null() && !a[2].is_string()) return std::nullopt;
    s.title = a[0].as_string();
    s.body = a[1].as_string();
    if (a[2].is_string()) s.id = a[2].as_string();
    return s;
  }
  return std::nullopt;
}

// sections / dimensions / parse_status of a payload value; false when unreadable.
bool read_payload_fields(const json::Value* sections, const json::Value* dimensions,
                         const json::Value* status, CaptionPayload& out) {
  if (sections && !sections->is_null()) {
    auto list = read_sections(*sections);
    if (!list) return false;
    if (!list->empty()) out.sections = std::move(*list);
  }
  if (dimensions && !dimensions->is_null()) {
    if (!dimensions->is_object()) return false;
    std::map<std::string, std::string> map;
    for (const auto& m : dimensions->as_object()) {
      if (!m.value.is_string()) return false;
      map.emplace(m.key, m.value.as_string());
    }
    if (!map.empty()) out.dimensions = std::move(map);
  }
  if (status && !status->is_null()) {
    if (!status->is_string()) return false;
    out.parse_status = status->as_string();
  }
  return true;
}

}  // namespace

std::string normalize_heading(std::string_view text) {
  std::u32string kept;
  for (char32_t c : base::utf8::to_u32(base::utf8::trim(text))) {
    if (base::utf8::is_white_space(c) || is_stripped_mark(c)) continue;
    kept.push_back(c);
  }
  return base::utf8::to_lower(base::utf8::from_u32(kept));
}

StructuredCaption parse_structured_caption(const std::vector<CaptionSection>& sections) {
  StructuredCaption out;
  for (const auto& s : sections) {
    if (s.body.empty()) continue;
    out.sections.push_back(s);
    const std::string n = normalize_heading(s.title);
    const std::size_t n_chars = base::utf8::char_count(n);
    for (const auto& g : groups()) {
      bool hit = false;
      for (auto alias : g.aliases) {
        const std::string a = normalize_heading(alias);
        if (n == a || (n.starts_with(a) && n_chars <= base::utf8::char_count(a) + 8)) {
          hit = true;
          break;
        }
      }
      if (hit) {
        out.dimensions.emplace(std::string(g.key), s.body);  // an earlier section keeps the key
        break;
      }
    }
  }
  if (out.dimensions.empty()) out.parse_status = "raw_fallback";
  else if (out.dimensions.size() == groups().size()) out.parse_status = "structured";
  else out.parse_status = "partial";
  return out;
}

json::Value sections_json(const std::vector<CaptionSection>& sections) {
  json::Array arr;
  arr.reserve(sections.size());
  for (const auto& s : sections) {
    json::Object o;
    o.insert_or_assign("title", json::Value(s.title));
    o.insert_or_assign("body", json::Value(s.body));
    if (s.id) o.insert_or_assign("id", json::Value(*s.id));
    arr.emplace_back(std::move(o));
  }
  return json::Value(std::move(arr));
}

std::optional<std::vector<CaptionSection>> read_sections(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<CaptionSection> out;
  for (const auto& item : value.as_array()) {
    auto s = read_section(item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

CaptionPayload read_caption_payload(const std::optional<std::string>& payload) {
  if (!payload) return {};
  auto parsed = json::parse(*payload);
  if (!parsed) return {};
  CaptionPayload out;
  bool ok = false;
  if (parsed->is_object()) {
    ok = read_payload_fields(parsed->find("sections"), parsed->find("dimensions"), parsed->find("parse_status"), out);
  } else if (parsed->is_array() && parsed->as_array().size() == 3) {
    const auto& a = parsed->as_array();
    ok = read_payload_fields(&a[0], &a[1], &a[2], out);
  }
  return ok ? out : CaptionPayload{};
}

std::optional<CaptionSection> annotation_section(std::string_view annotation_payload, std::string section_id) {
  auto parsed = json::parse(annotation_payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* shapes = parsed->find("shapes");
  if (!shapes || !shapes->is_array()) return std::nullopt;
  std::string body;
  bool any = false;
  for (const auto& shape : shapes->as_array()) {
    if (!shape.is_object()) continue;
    const auto* token = shape.find("token");
    if (!token || !token->is_string()) continue;
    if (any) body += kAnnotationJoin;
    body += token->as_string();
    any = true;
  }
  if (!any) return std::nullopt;
  return CaptionSection{std::string(kAnnotationTitle), std::move(body), std::move(section_id)};
}

void merge_annotation(std::optional<std::vector<CaptionSection>>& sections, CaptionSection annotation) {
  if (!sections || sections->empty()) {
    sections = std::vector<CaptionSection>{std::move(annotation)};
    return;
  }
  for (const auto& s : *sections) {
    if (s.title == annotation.title) return;
  }
  sections->push_back(std::move(annotation));
}

Result<std::optional<PromptedAssetRecord>> load_prompted_asset(db::Connection& conn, std::string_view asset_id) {
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT {} FROM analyses WHERE asset_id = assets.id AND kind = 'caption' ORDER BY created_at "
      "DESC LIMIT 1) AS caption, (SELECT payload FROM analyses WHERE asset_id = assets.id AND kind = 'caption' "
      "ORDER BY created_at DESC LIMIT 1) AS caption_payload FROM assets WHERE id = ?1",
      library::ASSET_COLUMNS, kCaptionTextSql);
  PromptedAssetRecord rec;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
    TRY(st.bind_all(asset_id));
    TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) return std::optional<PromptedAssetRecord>{};
    db::Row row = st.row();
    const int n = row.column_count();
    std::optional<std::string> caption, payload;
    for (int i = 0; i < n; ++i) {
      const std::string name = row.column_name(i);
      if (name == "caption") { TRY_ASSIGN(caption, row.get_opt_text(i)); }
      else if (name == "caption_payload") { TRY_ASSIGN(payload, row.get_opt_text(i)); }
    }
    CaptionPayload view = read_caption_payload(payload);
    TRY_ASSIGN(rec.asset, library::asset_from_row(row));
    rec.caption = std::move(caption);
    rec.sections = std::move(view.sections);
    rec.dimensions = std::move(view.dimensions);
    rec.parse_status = std::move(view.parse_status);
  }
  auto annotation = [&]() -> Result<std::optional<std::pair<std::string, std::string>>> {
    TRY_ASSIGN(db::Statement st,
               conn.prepare_cached("SELECT id, payload FROM analyses WHERE asset_id = ?1 AND kind = 'annotation' "
                                   "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    TRY(st.bind_all(asset_id));
    TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) return std::optional<std::pair<std::string, std::string>>{};
    TRY_ASSIGN(std::string id, st.row().get_text(0));
    TRY_ASSIGN(std::string payload, st.row().get_text(1));
    return std::optional<std::pair<std::string, std::string>>(std::pair{std::move(id), std::move(payload)});
  }();
  if (annotation && *annotation) {
    auto& [id, payload] = **annotation;
    if (auto section = annotation_section(payload, std::string(kAnnotationIdPrefix) + id)) {
      merge_annotation(rec.sections, std::move(*section));
    }
  }
  return std::optional<PromptedAssetRecord>(std::move(rec));
}

}  // namespace lumenarch::core::captions
