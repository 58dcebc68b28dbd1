#pragma once
// Structured captions as the library stores and shows them: the split of
// understanding text into sections, their classification into the five
// dimensions, the stored payload's writer and its lenient reader, the
// annotation section, and the load of one asset with its caption and
// annotation.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::captions {

using records::CaptionSection;
using records::PromptedAssetRecord;

inline constexpr std::string_view kAnnotationTitle = "标注";
inline constexpr std::string_view kAnnotationJoin = "；";
inline constexpr std::string_view kAnnotationIdPrefix = "anno:";

// The `text` of an analyses row's payload, for a column of a query over
// `analyses`: null unless the payload is JSON whose `text` is a string, so
// one damaged caption cannot fail a whole listing (json_extract raises an
// error on malformed JSON, and a non-text value would not read as text).
inline constexpr std::string_view kCaptionTextSql =
    "CASE WHEN json_valid(payload) THEN CASE WHEN json_type(payload, '$.text') = 'text' THEN "
    "json_extract(payload, '$.text') END END";

struct StructuredCaption {
  std::vector<CaptionSection> sections;        // only sections with a body
  std::string parse_status;                    // "structured", "partial", "raw_fallback"
  std::map<std::string, std::string> dimensions;  // dimension key -> body
};

// What the library reads of a stored caption payload; all absent when the
// payload is absent or unreadable.
struct CaptionPayload {
  std::optional<std::vector<CaptionSection>> sections;
  std::optional<std::map<std::string, std::string>> dimensions;
  std::optional<std::string> parse_status;
};

// Trimmed, without white space and the bracket/colon/comma marks, lower-cased.
std::string normalize_heading(std::string_view text);
// Normalized: not empty, at most 16 characters, no ASCII digit.
bool is_heading(std::string_view text);
// Trimmed, without '*' and then '`' at either end, trimmed again.
std::string clean_title(std::string_view text);

// Splits understanding text into titled sections (Markdown, bold and colon
// headings), each with a fresh ULID, and classifies them. Lines before the
// first heading are dropped.
StructuredCaption parse_caption_text(std::string_view text);

StructuredCaption parse_structured_caption(const std::vector<CaptionSection>& sections);

// [{"body":…,"id":…,"title":…}, …]; `id` only when present.
json::Value sections_json(const std::vector<CaptionSection>& sections);

// A list of sections from a JSON value (objects with string title and body and
// an optional id, or [title, body, id] arrays); none when any is unreadable.
std::optional<std::vector<CaptionSection>> read_sections(const json::Value& value);

// The stored caption payload: compact, keys in byte order, schema_version 1,
// session_id null when absent.
std::string caption_payload_json(std::string_view text, std::string_view instruction,
                                 const std::optional<std::string>& session_id, std::string_view provider,
                                 const StructuredCaption& caption);

// Read from the text itself, so a key given twice makes the view unreadable.
CaptionPayload read_caption_payload(const std::optional<std::string>& payload);

// The section titled "标注" with the string tokens of the payload's shapes
// joined by "；"; none without any string token.
std::optional<CaptionSection> annotation_section(std::string_view annotation_payload, std::string section_id);

// Adds the annotation section: the only section when there are none, nothing
// when a section is already titled "标注", else appended.
void merge_annotation(std::optional<std::vector<CaptionSection>>& sections, CaptionSection annotation);

// One asset with its newest caption and annotation, on a connection the
// caller holds; none for an unknown id. Only the first query's failure is an
// error; the annotation is best effort.
Result<std::optional<PromptedAssetRecord>> load_prompted_asset(db::Connection& conn, std::string_view asset_id);
// The same, every error counting as no asset.
std::optional<PromptedAssetRecord> find_prompted_asset(db::Connection& conn, std::string_view asset_id);

}  // namespace lumenarch::core::captions
