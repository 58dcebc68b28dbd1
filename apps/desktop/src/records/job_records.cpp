/*
 * Writes the JSON of generation jobs, agent cards and cloud run requests, and reads a few of the
 * records back. Most functions add one key with its value to an object the caller has open on a
 * json::Writer, so larger payloads are put together by calling them in the wanted order. Lists go
 * through array_of, which also serves the writer's shaping mode, where a sample item stands for
 * the real ones. The write_launch_* and *_to_json functions build json::Value objects instead, for
 * input that is passed on as a value.
 */
#include "records/job_records.hpp"

namespace lumenarch::records {

namespace {

// `one` writes a single element. While shaping, the items are not looked at and `one` may get a
// default-constructed T, so it must cope with empty members and T must be default constructible.
template <class T, class F>
void array_of(json::Writer& w, std::span<const T> items, F&& one) {
  w.begin_array();
  // One item gives the array's type; a record by its name.
  if (w.shaping()) {
    // Must be `if constexpr`: the branch not chosen is discarded at compile time, so typed<T> is
    // not instantiated for types that can't write themselves.
    if constexpr (json::SelfWriting<T>) w.typed<T>();
    else one(T{});
  } else
    for (const auto& item : items) one(item);
  w.end_array();
}

void rule_list(json::Writer& w, std::span<const VisualRuleValue> rules) {
  array_of(w, rules, [&](const VisualRuleValue& r) {
    w.begin_object();
    w.field("category", r.category);
    w.field("value", r.value);
    w.field("polarity", r.polarity);
    w.end_object();
  });
}

// An empty id still takes up an element, so later ids keep their positions.
void node_id_list(json::Writer& w, std::span<const std::optional<std::string>> ids) {
  array_of(w, ids, [&](const std::optional<std::string>& id) { w.write(id); });
}

// The json::Value twin of VisualProfileRefV1::to_json, needed where the reference goes into a
// json::Object; the keys of both must match.
json::Value visual_profile_ref_value(const VisualProfileRefV1& ref) {
  json::Object o;
  o.insert_or_assign("profile_id", ref.profile_id);
  // std::int64_t is long on some platforms and long long on others; the cast gives json::Value the
  // same type on each.
  o.insert_or_assign("version", json::Value(static_cast<long long>(ref.version)));
  o.insert_or_assign("hash", ref.hash);
  return json::Value(std::move(o));
}

}  // namespace

std::string_view creative_relation_text(CreativeRelation r) {
  switch (r) {
    case CreativeRelation::Continued:
      return "continued";
    case CreativeRelation::Retry:
      return "retry";
    case CreativeRelation::Branch:
      return "branch";
  }
  // Reached only by a value outside the three enumerators; the result is then an empty view. With
  // no default case, compilers can warn when a new enumerator isn't handled.
  return {};
}

void VisualRuleValue::write_list_entry(json::Writer& w, std::string_view key, std::span<const VisualRuleValue> rules) {
  w.key(key);
  rule_list(w, rules);
}

// Writes the same ten keys as the json_record table below, all of them required there. Leaving one
// out would make the capsule unreadable, while an extra one would be skipped on reading.
void VisualProfileCapsule::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("schemaVersion", schema_version);
  w.field("profileId", profile_id);
  w.field("version", version);
  w.field("sourceScopeHash", source_scope_hash);
  w.field("summary", summary);
  VisualRuleValue::write_list_entry(w, "must", must);
  VisualRuleValue::write_list_entry(w, "prefer", prefer);
  VisualRuleValue::write_list_entry(w, "avoid", avoid);
  w.field("contentThemes", content_themes);
  w.field("hash", hash);
  w.end_object();
}

// The same capsule goes under `visualProfileCapsule` here and under `visual_profile` in
// write_visual_profile; the payload being built determines which to call.
void VisualProfileCapsule::write_entry(json::Writer& w, const std::optional<VisualProfileCapsule>& capsule) {
  w.field("visualProfileCapsule", capsule);
}

void write_video_options(json::Writer& w, const std::optional<json::Value>& video_options) {
  w.field("video_options", video_options);
}

// The key is written in both cases, with null for no relation.
void write_creative_relation(json::Writer& w, std::optional<CreativeRelation> relation) {
  w.key("creative_relation");
  if (relation)
    w.string(creative_relation_text(*relation));
  else
    w.null();
}

void write_visual_profile(json::Writer& w, const std::optional<VisualProfileCapsule>& capsule) {
  w.field("visual_profile", capsule);
}

void write_reference_node_ids(json::Writer& w, std::span<const std::optional<std::string>> ids) {
  w.key("reference_node_ids");
  node_id_list(w, ids);
}

// Keys go out in the order of these calls. Several come from the entry writers above, so a change
// to one of those also changes the stored turn.
void GenerationTurn::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("submit_id", submit_id);
  w.field("project_id", project_id);
  w.field("provider", provider);
  write_reference_node_ids(w, reference_node_ids);
  w.field("prompt", prompt);
  w.field("media", media);
  write_video_options(w, video_options);
  w.field("ratio", ratio);
  w.field("turn_key", turn_key);
  w.field("applied_prompt", applied_prompt);
  w.field("prompt_raw", prompt_raw);
  w.field("images", images);
  w.field_if_not_empty("references", references);
  // Leaves the key out altogether for an empty list, as field_if_not_empty does for `references`;
  // readers must accept turns without either key.
  if (!ref_assets.empty()) PromptedAssetRecord::write_entry(w, "ref_assets", ref_assets);
  w.end_object();
}

void GenerationTurn::write_turns_entry(json::Writer& w, std::span<const GenerationTurn> turns) {
  w.key("turns");
  array_of(w, turns, [&](const GenerationTurn& t) { t.to_json(w); });
}

// Gives the options as a value, the form in which write_video_options takes them. The keys repeat
// those of VideoOptions::to_json and must change with them.
json::Value video_options_to_json(const VideoOptions& o) {
  json::Object v;
  v.insert_or_assign("kind", o.kind);
  v.insert_or_assign("model_version", o.model_version);
  v.insert_or_assign("duration", json::Value(static_cast<unsigned long long>(o.duration)));
  v.insert_or_assign("video_resolution", o.video_resolution);
  return json::Value(std::move(v));
}

// Uses the key `visual_profile`, as write_visual_profile does for a whole capsule, so one object
// should get only one of the two.
void write_visual_profile_ref_entry(json::Writer& w, const std::optional<VisualProfileRefV1>& ref) {
  w.field("visual_profile", ref);
}

// The names differ from those HtmlLayoutOptions is read with: `viewportWidth` comes in and
// `widthCssPx` goes out, so this object can't be read back as the options.
void write_viewport(json::Writer& w, const HtmlLayoutOptions& o) {
  w.key("viewport");
  w.begin_object();
  w.field("widthCssPx", o.viewport_width);
  w.field("heightCssPx", o.viewport_height);
  w.field("deviceScaleFactor", o.device_scale_factor);
  w.end_object();
}

void write_capture(json::Writer& w, const HtmlLayoutOptions& o) {
  w.key("capture");
  w.begin_object();
  w.field("mode", o.capture_mode);
  // Slice height and overlap are the optional settings, hence field_if where the mode uses field.
  w.field_if("sliceHeightCssPx", o.slice_height);
  w.field_if("overlapCssPx", o.overlap);
  w.end_object();
}

// With no references the key still appears, with an empty array. The order is that of `refs`; the
// ordinal is copied from each item, not counted here.
void write_references_entry(json::Writer& w, std::span<const CloudAgentUploadedReference> refs) {
  w.key("references");
  array_of(w, refs, [&](const CloudAgentUploadedReference& r) {
    w.begin_object();
    w.field("artifactId", r.artifact_id);
    w.field("token", r.token);
    w.field("ordinal", r.ordinal);
    w.field("mime", r.mime);
    w.field("bytes", r.bytes);
    w.field("sha256", r.sha256);
    w.end_object();
  });
}

void write_request_entry(json::Writer& w, std::string_view key, std::span<const PreferenceFact> facts) {
  w.key(key);
  array_of(w, facts, [&](const PreferenceFact& f) {
    w.begin_object();
    w.field("category", f.category);
    w.field("value", f.value);
    // The member is called is_explicit because `explicit` is a C++ keyword; the JSON key has no
    // such limit.
    w.field("confidence", f.confidence);
    w.field("evidenceCount", f.evidence_count);
    w.field("explicit", f.is_explicit);
    w.end_object();
  });
}

void write_images_entry(json::Writer& w, std::span<const AgentCardImage> images) {
  w.key("images");
  array_of(w, images, [&](const AgentCardImage& i) {
    w.begin_object();
    w.field("path", i.path);
    w.field("name", i.name);
    w.end_object();
  });
}

// No delivery is written as an explicit null, and the early return keeps the empty optional from
// being dereferenced.
void write_delivery_entry(json::Writer& w, const std::optional<AgentCardDelivery>& delivery) {
  w.key("delivery");
  if (!delivery) {
    w.null();
    return;
  }
  w.begin_object();
  w.field("sessionId", delivery->session_id);
  w.field("delivered", delivery->delivered);
  w.field("notice", delivery->notice);
  w.end_object();
}

// insert_or_assign replaces any `visualProfile` already in the input, and an empty reference
// stores null, so an old value can't linger.
void write_launch_visual_profile(json::Object& input, const std::optional<VisualProfileRefV1>& ref) {
  input.insert_or_assign("visualProfile", ref ? visual_profile_ref_value(*ref) : json::Value());
}

void write_launch_reference_node_ids(json::Object& input, std::span<const std::optional<std::string>> ids) {
  json::Array list;
  list.reserve(ids.size());
  // Empty ids become null instead of being skipped: "n1", none, "n3" gives ["n1", null, "n3"], so
  // positions still match the caller's list.
  for (const auto& id : ids) list.push_back(id ? json::Value(*id) : json::Value());
  input.insert_or_assign("referenceNodeIds", json::Value(std::move(list)));
}

// A missing ratio is written as null, which json_record accepts because `ratio` is optional there.
json::Value WorkflowGenerationRequest::to_json() const {
  json::Object o;
  o.insert_or_assign("id", id);
  o.insert_or_assign("prompt", prompt);
  json::Array imgs(images.begin(), images.end());
  o.insert_or_assign("images", json::Value(std::move(imgs)));
  o.insert_or_assign("ratio", ratio ? json::Value(*ratio) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace lumenarch::records

namespace lumenarch::records {

const json::RecordInfo& WorkflowGenerationRequest::json_record() {
  using R = WorkflowGenerationRequest;
  // The table is closed, so to_json may write only these four keys if its result is to be read
  // back.
  static const auto info = json::record<R>("WorkflowGenerationRequest", json::Unknown::Reject, {
      json::required<&R::id>("id"),
      json::required<&R::prompt>("prompt"),
      json::required_path<&R::images>("images"),
      json::optional<&R::ratio>("ratio"),
  });
  return info;
}

const json::RecordInfo& VisualRuleValue::json_record() {
  using R = VisualRuleValue;
  // These are the keys rule_list writes for each rule; rename them in both places.
  static const auto info = json::record<R>("VisualRuleValue", json::Unknown::Ignore, {
      json::required<&R::category>("category"),
      json::required<&R::value>("value"),
      json::required<&R::polarity>("polarity"),
  });
  return info;
}

const json::RecordInfo& VisualProfileCapsule::json_record() {
  using R = VisualProfileCapsule;
  // The three rule lists are required even when empty: a capsule without `avoid` is an error, one
  // with an empty array is not.
  static const auto info = json::record<R>("VisualProfileCapsule", json::Unknown::Ignore, {
      json::required<&R::schema_version>("schemaVersion"),
      json::required<&R::profile_id>("profileId"),
      json::required<&R::version>("version"),
      json::required<&R::source_scope_hash>("sourceScopeHash"),
      json::required<&R::summary>("summary"),
      json::required<&R::must>("must"),
      json::required<&R::prefer>("prefer"),
      json::required<&R::avoid>("avoid"),
      json::required<&R::content_themes>("contentThemes"),
      json::required<&R::hash>("hash"),
  });
  return info;
}

}  // namespace lumenarch::records
