/*
 * Turns library, project, caption and agent-run records into JSON, and describes how a few cloud
 * answers are read back. Rows go straight to a streaming writer, field by field, and the order of
 * the calls is the order of the keys. The writer can also be in a shaping pass, where it collects
 * types instead of values, so code that branches on data has to handle that pass separately.
 * Caption evidence is built as a JSON value tree instead. The readers at the end are tables that
 * tie keys to members, which the generic JSON reader follows.
 */
#include "records/library_rows_json.hpp"

namespace lumenarch::records {

namespace {

// Writes the fields without opening or closing an object, so that a plain asset and a captioned
// one can share them at the same level. The order matches ASSET_COLUMNS; a new column needs a line
// here and in that list.
void asset_fields(json::Writer& w, const AssetRecord& a) {
  w.field("id", a.id);
  w.field("name", a.name);
  w.field("ext", a.ext);
  w.field("origin_path", a.origin_path);
  w.field("store_path", a.store_path);
  w.field("thumb_path", a.thumb_path);
  w.field("size", a.size);
  w.field("width", a.width);
  w.field("height", a.height);
  w.field("duration", a.duration);
  w.field("phash", a.phash);
  w.field("colors", a.colors);
  w.field("rating", a.rating);
  w.field("source", a.source);
  w.field("source_url", a.source_url);
  w.field("folder_id", a.folder_id);
  w.field("created_at", a.created_at);
  w.field("file_mtime", a.file_mtime);
  w.field("generation_session_id", a.generation_session_id);
  w.field("reference_count", a.reference_count);
  w.field("library_hidden", a.library_hidden);
}

// Writes `items` as an array through `one`. In a shaping pass the items are ignored, since an
// empty list would reveal no element type: a type that writes itself is given by name, and for
// others `one` runs on a default-made T. `one` must therefore cope with an empty record.
template <class T, class F>
void array_of(json::Writer& w, std::span<const T> items, F&& one) {
  w.begin_array();
  // One item gives the array's type; a record by its name.
  if (w.shaping()) {
    if constexpr (json::SelfWriting<T>) w.typed<T>();
    else one(T{});
  } else
    for (const auto& item : items) one(item);
  w.end_array();
}

}  // namespace

void AssetRecord::to_json(json::Writer& w) const {
  w.begin_object();
  asset_fields(w, *this);
  w.end_object();
}

void AssetRecord::write_json_array(json::Writer& w, std::span<const AssetRecord> assets) {
  array_of(w, assets, [&](const AssetRecord& a) { a.to_json(w); });
}

// The asset's own keys and the caption keys sit side by side in one object, with no nested `asset`
// key. Absent sections are written as null, but a present, empty list is written as [], so a
// reader can tell the two apart.
void PromptedAssetRecord::to_json(json::Writer& w) const {
  w.begin_object();
  asset_fields(w, asset);
  w.field("caption", caption);
  w.key("sections");
  // The sections are written by hand; their type is the caption section's.
  if (w.shaping()) {
    // A shaping pass may run on a record whose sections are absent, and following the data would
    // then show only null. The type is spelled out as text here, so it has to be kept in step with
    // what the loop below writes.
    w.typed("Array<CaptionSection> | null");
  } else if (sections) {
    w.begin_array();
    for (const auto& s : *sections) {
      w.begin_object();
      w.field("title", s.title);
      w.field("body", s.body);
      w.field_if("id", s.id);
      w.end_object();
    }
    w.end_array();
  } else {
    w.null();
  }
  w.field("dimensions", dimensions);
  w.field("parse_status", parse_status);
  w.end_object();
}

void PromptedAssetRecord::write_json_array(json::Writer& w, std::span<const PromptedAssetRecord> records) {
  array_of(w, records, [&](const PromptedAssetRecord& r) { r.to_json(w); });
}

// The caller must have an object open. An empty list still writes the key, with [], so a caller
// that wants the key left out has to test for that before calling.
void PromptedAssetRecord::write_entry(json::Writer& w, std::string_view key,
                                      std::span<const PromptedAssetRecord> records) {
  w.key(key);
  write_json_array(w, records);
}

// Appends instead of returning, so that `write_json_array` can pass its own list and have each
// record built straight into it. What `out` already holds stays untouched.
void CaptionInputRecord::to_json(std::vector<json::Value>& out) const {
  json::Object o;
  o.insert_or_assign("assetId", asset_id);
  o.insert_or_assign("captionId", caption_id);
  o.insert_or_assign("captionHash", caption_hash);
  json::Array secs;
  secs.reserve(sections.size());
  for (const auto& s : sections) {
    json::Object so;
    so.insert_or_assign("title", s.title);
    so.insert_or_assign("body", s.body);
    secs.emplace_back(std::move(so));
  }
  o.insert_or_assign("sections", std::move(secs));
  json::Object dims;
  // Map keys are unique, so no entry replaces another here; a record without dimensions still gets
  // an empty object.
  for (const auto& [k, v] : dimensions) dims.insert_or_assign(k, v);
  o.insert_or_assign("dimensions", std::move(dims));
  if (text_fallback) o.insert_or_assign("textFallback", *text_fallback);
  o.insert_or_assign("parseStatus", parse_status);
  o.insert_or_assign("sourceClass", source_class);
  out.emplace_back(std::move(o));
}

json::Value CaptionInputRecord::write_json_array(std::span<const CaptionInputRecord> records) {
  json::Array list;
  list.reserve(records.size());
  for (const auto& r : records) r.to_json(list);
  return json::Value(std::move(list));
}

void Project::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("workspace_path", workspace_path);
  w.field("created_at", created_at);
  w.field("asset_count", asset_count);
  w.field("kind", kind);
  w.field("title_source", title_source);
  w.field("updated_at", updated_at);
  w.field("last_opened_at", last_opened_at);
  w.field("archived_at", archived_at);
  w.end_object();
}

void Project::write_json_array(json::Writer& w, std::span<const Project> projects) {
  array_of(w, projects, [&](const Project& p) { p.write_json(w); });
}

void ClassificationLabelItem::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("thumb_path", thumb_path);
  w.field("position", position);
  w.end_object();
}

// The snapshot is a JSON value already and goes in as nested JSON, not as a quoted string.
void CloudAgentRunRecord::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("runId", run_id);
  w.field("conversationId", conversation_id);
  w.field("skillId", skill_id);
  w.field("status", status);
  w.field("intentPrompt", intent_prompt);
  w.field("referenceAssetIds", reference_asset_ids);
  w.field("projectId", project_id);
  w.field("threadId", thread_id);
  w.field("creativeLaunchId", creative_launch_id);
  w.field("snapshot", snapshot);
  w.field("feedbackAction", feedback_action);
  w.field("finalAssetId", final_asset_id);
  w.field("createdAt", created_at);
  w.field("updatedAt", updated_at);
  w.end_object();
}

}  // namespace lumenarch::records

namespace lumenarch::records {

// The table is built on the first call and kept for the rest of the run, so the returned reference
// stays valid; C++ makes that first build safe across threads. The other `json_record` functions
// work the same way.
const json::RecordInfo& CloudJobError::json_record() {
  using R = CloudJobError;
  static const auto info = json::record<R>("CloudJobError", json::Unknown::Ignore, {
      json::defaulted<&R::message>("message"),
  });
  return info;
}

// An object without `message` still gives a present error with empty text, which keeps "no error"
// apart from "an error that says nothing".
json::ReadResult<std::optional<CloudJobError>> CloudJobError::from_slice(std::string_view text) {
  return json::from_text<std::optional<CloudJobError>>(text);
}

const json::RecordInfo& AuthUserMetadata::json_record() {
  using R = AuthUserMetadata;
  static const auto info = json::record<R>("AuthUserMetadata", json::Unknown::Ignore, {
      json::optional<&R::nickname>("nickname"),
      json::optional<&R::avatar_url>("avatar_url"),
  });
  return info;
}

// Only `id` must be there; a user without email or metadata still reads.
const json::RecordInfo& AuthUser::json_record() {
  using R = AuthUser;
  static const auto info = json::record<R>("AuthUser", json::Unknown::Ignore, {
      json::required<&R::id>("id"),
      json::optional<&R::email>("email"),
      json::optional<&R::user_metadata>("user_metadata"),
  });
  return info;
}

// Both tokens and the lifetime must be present or the whole read fails. `expires_at` and `user`
// may be missing, so callers have to test them before use.
const json::RecordInfo& TokenResponse::json_record() {
  using R = TokenResponse;
  static const auto info = json::record<R>("TokenResponse", json::Unknown::Ignore, {
      json::required<&R::access_token>("access_token"),
      json::required<&R::refresh_token>("refresh_token"),
      json::required<&R::expires_in>("expires_in"),
      json::optional<&R::expires_at>("expires_at"),
      json::optional<&R::user>("user"),
  });
  return info;
}

json::ReadResult<TokenResponse> TokenResponse::from_slice(std::string_view text) {
  return json::from_text<TokenResponse>(text);
}

}  // namespace lumenarch::records
