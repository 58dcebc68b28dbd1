/*
 * Turns free text into titled sections and carries them to and from the stored payload.
 * parse_caption_text opens a section at each heading and passes the list to
 * parse_structured_caption, which matches titles against a table of aliases; caption_payload_json
 * writes the result. On the way back, load_prompted_asset reads the payload through
 * read_caption_payload and merges in the annotation section. Finding headings and matching aliases
 * both rest on normalize_heading, so a change there shifts both. Damaged JSON counts as absent
 * here and is not reported as an error.
 */
#include "core/captions/caption.hpp"

#include <array>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/library/assets.hpp"
#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace lumenarch::core::captions {

namespace {

struct DimensionGroup {
  std::string_view key;
  std::vector<std::string_view> aliases;
};

// The keys become the dimension keys of the payload. The number of groups also decides when a
// caption is "structured", so a sixth group would demand six matched dimensions.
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

// Marks that may surround or split a title without changing its meaning: "「光影」：" and "光影" compare
// equal. Other punctuation, such as '-' or '.', stays and counts as text.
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
    // A missing id and a null id both mean no id; an id of another type makes the section
    // unreadable.
    if (const auto* id = v.find("id"); id && !id->is_null()) {
      if (!id->is_string()) return std::nullopt;
      s.id = id->as_string();
    }
    return s;
  }
  // The array form needs all three places, so a section without an id is written with null as its
  // third element.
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

// The stored payload as the reading view takes it, read by the record kit.
struct SectionView {
  std::string title;
  std::string body;
  std::optional<std::string> id;
  static const json::RecordInfo& json_record() {
    using R = SectionView;
    static const auto info = json::record<R>("CaptionSection", json::Unknown::Ignore, {
        json::required<&R::title>("title"),
        json::required<&R::body>("body"),
        json::optional<&R::id>("id"),
    });
    return info;
  }
};

// The stored object also holds members this view does not list, such as text and provider; they
// are ignored, not treated as errors.
struct PayloadView {
  std::optional<std::vector<SectionView>> sections;
  std::optional<std::map<std::string, std::string>> dimensions;
  std::optional<std::string> parse_status;
  static const json::RecordInfo& json_record() {
    using R = PayloadView;
    static const auto info = json::record<R>("CaptionPayload", json::Unknown::Ignore, {
        json::optional<&R::sections>("sections"),
        json::optional<&R::dimensions>("dimensions"),
        json::optional<&R::parse_status>("parse_status"),
    });
    return info;
  }
};

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// No space is needed after the hashes. A line of hashes alone gives an empty view, which callers
// must expect.
std::string_view drop_leading_hashes(std::string_view t) {
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  return base::utf8::trim_start(t);
}

// "1." / "2)" / "3、" / "4）" and the bare marks; digits alone stay.
std::string_view drop_numbering(std::string_view u) {
  std::size_t i = 0;
  while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i;
  std::string_view rest = u.substr(i);
  // What follows the mark is returned untrimmed: "1. 光影" gives " 光影".
  for (std::string_view mark : {".", ")", "、", "）"})
    if (rest.starts_with(mark)) return rest.substr(mark.size());
  return u;
}

// Removes a whole run of mixed marks, each by its own byte length, and stops at the first other
// character, a space included: "：— 柔和" gives " 柔和".
std::string_view drop_leading_dashes(std::string_view s) {
  for (;;) {
    bool cut = false;
    for (std::string_view mark : {"：", ":", "-", "—", "–"}) {
      if (s.starts_with(mark)) {
        s.remove_prefix(mark.size());
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

struct OpenSection {
  std::string title;
  std::vector<std::string> lines;
};

}  // namespace

bool is_heading(std::string_view text) {
  // The length limit applies to the normalized characters, not to bytes, so spaces and brackets in
  // a title cost nothing.
  const std::string n = normalize_heading(text);
  if (n.empty() || base::utf8::char_count(n) > 16) return false;
  // The digit rule keeps values from passing as titles: in "比例 16:9" the part before the colon is
  // "比例 16", so the line stays body text.
  return n.find_first_of("0123456789") == std::string::npos;
}

std::string clean_title(std::string_view text) {
  std::string_view t = base::utf8::trim(text);
  while (!t.empty() && t.front() == '*') t.remove_prefix(1);
  while (!t.empty() && t.back() == '*') t.remove_suffix(1);
  while (!t.empty() && t.front() == '`') t.remove_prefix(1);
  while (!t.empty() && t.back() == '`') t.remove_suffix(1);
  return std::string(base::utf8::trim(t));
}

StructuredCaption parse_caption_text(std::string_view text) {
  std::vector<OpenSection> open;
  auto start = [&](std::string_view title, std::string_view first_line) {
    open.push_back(OpenSection{clean_title(title), {}});
    // A heading with nothing after it adds no line, so the body does not begin with a blank one.
    if (!first_line.empty()) open.back().lines.emplace_back(first_line);
  };
  std::string_view rest = text;
  bool more = true;
  while (more) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line has no newline after it; it is still handled once before the loop ends, as is
    // a text without any newline.
    more = nl != std::string_view::npos;
    if (more) rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view t = base::utf8::trim(line);
    // Only the fence line itself is skipped; the lines between two fences are read like the rest.
    // Blank lines are dropped, so bodies keep no paragraph gaps.
    if (t.empty() || t.starts_with("```")) continue;
    if (t.front() == '#') {
      const std::string_view h = drop_leading_hashes(t);
      if (!h.empty() && is_heading(h)) {
        start(h, {});
        continue;
      }
    }
    // From here u and v are stripped copies used to look for a heading; t keeps the line as
    // written for the body. For "- 1. 光影：柔和" the bullet goes first, then the number, which leaves
    // "光影：柔和" for the tests below.
    std::string_view u = t.front() == '#' ? drop_leading_hashes(t) : t;
    // The space after the bullet is required, so the stars of "**光影**" are not taken for one.
    if (starts_with_any(u, {"- ", "+ ", "* "})) u = base::utf8::trim_start(u.substr(1));
    else if (u.starts_with("• ")) u = base::utf8::trim_start(u.substr(std::string_view("•").size()));
    u = drop_numbering(u);
    const std::string_view v = base::utf8::trim(u);
    if (!v.empty()) {
      if (v.starts_with("**")) {
        const std::size_t close = v.find("**", 2);
        // The colon may stand inside the bold part: "**光影：**柔和" passes because normalizing removes
        // it, although the stored title keeps it. A bold part that is no heading falls through to
        // the colon test.
        if (close != std::string_view::npos && is_heading(v.substr(2, close - 2))) {
          std::string_view after = base::utf8::trim(v.substr(close + 2));
          start(v.substr(2, close - 2), base::utf8::trim(drop_leading_dashes(after)));
          continue;
        }
      }
      // Lines of 31 characters or more are taken as prose, whatever colon they contain.
      if (base::utf8::char_count(v) < 31) {
        // A full-width colon is preferred even when an ASCII one comes earlier. It takes more than
        // one byte in UTF-8, so width records how much to skip.
        std::size_t colon = v.find("：");
        std::size_t width = std::string_view("：").size();
        const bool full_width = colon != std::string_view::npos;
        if (!full_width) {
          colon = v.find(':');
          width = 1;
        }
        // A line that begins with its colon has an empty title, which is_heading refuses.
        if (colon != std::string_view::npos && is_heading(v.substr(0, colon))) {
          start(v.substr(0, colon), base::utf8::trim(v.substr(colon + width)));
          continue;
        }
      }
    }
    // Bullets and numbers stay in the body, since t is stored and not v.
    if (!open.empty()) open.back().lines.emplace_back(t);
  }

  std::vector<CaptionSection> sections;
  sections.reserve(open.size());
  for (OpenSection& o : open) {
    std::string body;
    for (std::size_t i = 0; i < o.lines.size(); ++i) {
      if (i) body += '\n';
      body += o.lines[i];
    }
    sections.push_back(CaptionSection{std::move(o.title), std::string(base::utf8::trim(body)),
                                      base::ids::new_ulid_string()});
  }
  return parse_structured_caption(sections);
}

std::string normalize_heading(std::string_view text) {
  std::u32string kept;
  // Works on code points because many of the marks take several bytes. White space goes
  // everywhere, not only at the ends.
  for (char32_t c : base::utf8::to_u32(base::utf8::trim(text))) {
    if (base::utf8::is_white_space(c) || is_stripped_mark(c)) continue;
    kept.push_back(c);
  }
  return base::utf8::to_lower(base::utf8::from_u32(kept));
}

StructuredCaption parse_structured_caption(const std::vector<CaptionSection>& sections) {
  StructuredCaption out;
  for (const auto& s : sections) {
    // Skipping here keeps an empty "光影" section from claiming the light key ahead of a later one
    // that has text.
    if (s.body.empty()) continue;
    out.sections.push_back(s);
    const std::string n = normalize_heading(s.title);
    const std::size_t n_chars = base::utf8::char_count(n);
    for (const auto& g : groups()) {
      bool hit = false;
      for (auto alias : g.aliases) {
        const std::string a = normalize_heading(alias);
        // An alias matches as a prefix with at most 8 further characters. "光影与氛围" has 5, within 2
        // + 8, and counts as light; "整体氛围" starts with no alias, so it remains a section without a
        // dimension.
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
  // Counts distinct keys, not sections: "光影", "光线" and "色调" fill only light and palette, which
  // gives "partial".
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

// An empty array is a valid, empty list, distinct from none.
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

std::string caption_payload_json(std::string_view text, std::string_view instruction,
                                 const std::optional<std::string>& session_id, std::string_view provider,
                                 const StructuredCaption& caption) {
  json::Object dims;
  for (const auto& [key, body] : caption.dimensions) dims.insert_or_assign(key, json::Value(body));
  json::Object o;
  o.insert_or_assign("dimensions", json::Value(std::move(dims)));
  o.insert_or_assign("instruction", json::Value(instruction));
  o.insert_or_assign("parse_status", json::Value(caption.parse_status));
  o.insert_or_assign("provider", json::Value(provider));
  o.insert_or_assign("schema_version", json::Value(std::uint64_t{1}));
  o.insert_or_assign("sections", sections_json(caption.sections));
  o.insert_or_assign("session_id", session_id ? json::Value(*session_id) : json::Value());
  // kCaptionTextSql finds this member by name, and PayloadView does the same for sections,
  // dimensions and parse_status. A key renamed on one side only would read as absent, without an
  // error.
  o.insert_or_assign("text", json::Value(text));
  return json::to_string(json::Value(std::move(o)));
}

CaptionPayload read_caption_payload(const std::optional<std::string>& payload) {
  if (!payload) return {};
  auto read = json::from_text<PayloadView>(*payload);
  // One field of the wrong type discards the whole view, not just the section that holds it.
  if (!read) return {};
  CaptionPayload out;
  // Empty lists and maps become absent, so callers meet a single form of "nothing stored".
  if (read->sections && !read->sections->empty()) {
    std::vector<CaptionSection> list;
    for (SectionView& s : *read->sections)
      list.push_back(CaptionSection{std::move(s.title), std::move(s.body), std::move(s.id)});
    out.sections = std::move(list);
  }
  if (read->dimensions && !read->dimensions->empty()) out.dimensions = std::move(read->dimensions);
  out.parse_status = std::move(read->parse_status);
  return out;
}

std::optional<CaptionSection> annotation_section(std::string_view annotation_payload, std::string section_id) {
  auto parsed = json::parse(annotation_payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* shapes = parsed->find("shapes");
  if (!shapes || !shapes->is_array()) return std::nullopt;
  std::string body;
  // Tracks whether a token was seen, which an empty body cannot tell because a token may be "".
  // Tokens "A", 3, "B" give "A；B": the skipped one leaves no separator.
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
    // Titles are compared exactly, without normalizing, so a caption section titled "标注：" does not
    // hold the annotation back.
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
    // The two extra columns are found by name, so a change to ASSET_COLUMNS does not shift them.
    for (int i = 0; i < n; ++i) {
      const std::string name = row.column_name(i);
      if (name == "caption") { TRY_ASSIGN(caption, row.get_opt_text(i)); }
      else if (name == "caption_payload") { TRY_ASSIGN(payload, row.get_opt_text(i)); }
    }
    CaptionPayload view = read_caption_payload(payload);
    // Must run inside this block, while the statement still stands on the row.
    TRY_ASSIGN(rec.asset, library::asset_from_row(row));
    rec.caption = std::move(caption);
    rec.sections = std::move(view.sections);
    rec.dimensions = std::move(view.dimensions);
    rec.parse_status = std::move(view.parse_status);
  }
  // TRY returns from the enclosing function, so the lambda confines a failed annotation query: the
  // error stays in this result and the asset is still returned.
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
  // The first test rules out an error, the second a missing row. Only rec.sections can change
  // below; dimensions and parse_status still describe the caption alone.
  if (annotation && *annotation) {
    auto& [id, payload] = **annotation;
    if (auto section = annotation_section(payload, std::string(kAnnotationIdPrefix) + id)) {
      merge_annotation(rec.sections, std::move(*section));
    }
  }
  return std::optional<PromptedAssetRecord>(std::move(rec));
}

// A caller that must tell a failed query from an unknown id needs load_prompted_asset instead.
std::optional<PromptedAssetRecord> find_prompted_asset(db::Connection& conn, std::string_view asset_id) {
  auto loaded = load_prompted_asset(conn, asset_id);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace lumenarch::core::captions
