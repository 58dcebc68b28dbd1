/*
 * Turns cloud run JSON into typed records and decides which image artifacts of a run are shown.
 * The *_from_cloud_json readers take their members through bounded_text, signed_integer and
 * capped_unsigned, and give up on an element only when a member they need yields nothing.
 * visible_artifacts folds latest_result_event over the events, then tries the event's id list, the
 * manifest outputs and the artifact roles in that order; the first source that applies decides.
 * The pointers passed between the helpers lead into the caller's JSON, so that JSON must stay
 * alive and unchanged meanwhile.
 */
#include "records/cloud_run_records.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace lumenarch::records {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// The match is exact, with no trimming or case folding: "image/png" passes, "Image/png" does not.
// A missing or non-string mime counts as no image.
bool starts_with_image(const json::Value* mime) {
  return mime && mime->is_string() && mime->as_string().starts_with("image/");
}

// `user_visible` is anything but the boolean false.
bool not_hidden(const json::Value& element) {
  const json::Value* uv = member(element, "user_visible");
  return !(uv && uv->is_bool() && !uv->as_bool());
}

// The result points at the string held inside `v`, not at a copy, so callers copy it into an
// ArtifactPair before they return.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

// Only a null pointer counts as missing; a JSON null is a value and goes through to_string like a
// number does. The number 7 gives "7", a string of blanks gives none.
std::optional<std::string> bounded_text(const json::Value* value, std::size_t n) {
  if (!value) return std::nullopt;
  std::string text;
  if (value->is_string())
    text = std::string(base::utf8::trim(value->as_string()));
  else
    text = json::to_string(*value);
  if (text.empty()) return std::nullopt;
  // `n` counts characters while resize counts bytes, so byte_offset converts first; cutting at
  // byte `n` could split a multi-byte character. Trimming came earlier, so a cut text can end in a
  // space: "ab cd" with n = 3 gives "ab ".
  text.resize(base::utf8::byte_offset(text, n));
  return text;
}

std::optional<std::int64_t> signed_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_negative()) return value->as_negative();
  // Non-negative numbers are held unsigned, so the upper bound is tested before the cast.
  // 9223372036854775808, one above the i64 maximum, gives none instead of wrapping to a negative
  // number.
  if (value->is_unsigned() &&
      value->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_unsigned());
  return std::nullopt;
}

// A value above the cap is lowered to it, but one of the wrong kind is dropped: with cap 100, 250
// gives 100 and -1 gives none, not 0.
std::optional<std::uint64_t> capped_unsigned(const json::Value* value, std::uint64_t cap) {
  if (!value || !value->is_unsigned()) return std::nullopt;
  return std::min(value->as_unsigned(), cap);
}

// `seq` and `type` are required; without either there is no event. Step, progress and summary just
// stay unset when unusable.
std::optional<AgentGroupEventV1> event_from_cloud_json(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  AgentGroupEventV1 e;
  auto seq = signed_integer(member(element, "seq"));
  if (!seq) return std::nullopt;
  e.seq = *seq;
  auto type = bounded_text(member(element, "type"), 80);
  if (!type) return std::nullopt;
  e.event_type = std::move(*type);
  e.step = bounded_text(member(element, "step"), 120);
  // The cap has to come before the narrowing: 300 becomes 100 here, whereas a bare cast to uint8_t
  // would make it 44.
  if (auto p = capped_unsigned(member(element, "progress"), 100)) e.progress = static_cast<std::uint8_t>(*p);
  if (const json::Value* dp = member(element, "display_payload"); dp && dp->is_object()) {
    // The order of the keys is their priority. bounded_text gives none for a blank string, so a
    // blank `summary` lets `message` supply the text.
    for (std::string_view key : {"summary", "message", "title", "goal", "rationale"}) {
      if (auto s = bounded_text(dp->find(key), 240)) {
        e.summary = std::move(s);
        break;
      }
    }
  }
  return e;
}

// Id, kind and status are read into locals and checked before anything is stored; lacking one of
// them rejects the approval. The remaining members fall back to defaults, so a reader of the
// record can't tell a missing hash from an empty one, or a missing count from 0.
std::optional<AgentGroupApprovalV1> approval_from_cloud_json(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  AgentGroupApprovalV1 a;
  auto id = bounded_text(member(element, "id"), 160);
  if (!id) return std::nullopt;
  auto kind = bounded_text(member(element, "kind"), 80);
  if (!kind) return std::nullopt;
  auto status = bounded_text(member(element, "status"), 40);
  if (!status) return std::nullopt;
  a.id = std::move(*id);
  a.kind = std::move(*kind);
  a.status = std::move(*status);
  a.proposal_hash = bounded_text(member(element, "proposal_hash"), 160).value_or(std::string());
  // Capping at the uint32_t maximum keeps the cast from wrapping: 5000000000 is stored as
  // 4294967295.
  a.planned_tool_count = static_cast<std::uint32_t>(
      capped_unsigned(member(element, "planned_tool_count"), std::numeric_limits<std::uint32_t>::max()).value_or(0));
  // Read as signed, so a negative estimate is kept. One outside the i64 range becomes 0.
  a.estimated_additional_credits = signed_integer(member(element, "estimated_additional_credits")).value_or(0);
  if (const json::Value* proposal = member(element, "proposal"); proposal && proposal->is_object()) {
    a.title = bounded_text(proposal->find("title"), 160);
    a.summary = bounded_text(proposal->find("summary"), 320);
  }
  return a;
}

std::optional<AgentGroupClarificationV1> clarification_from_cloud_json(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  AgentGroupClarificationV1 c;
  auto id = bounded_text(member(element, "id"), 160);
  if (!id) return std::nullopt;
  auto status = bounded_text(member(element, "status"), 40);
  if (!status) return std::nullopt;
  c.id = std::move(*id);
  c.status = std::move(*status);
  // The outer `question` is an object that holds the text under a second `question` key. If the
  // outer one is a plain string, both texts stay unset and the record is still returned.
  if (const json::Value* q = member(element, "question"); q && q->is_object()) {
    c.question = bounded_text(q->find("question"), 400);
    c.recommended_answer = bounded_text(q->find("recommendedAnswer"), 320);
  }
  return c;
}

std::optional<AgentGroupArtifactV1> artifact_from_cloud_json(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  AgentGroupArtifactV1 a;
  auto id = bounded_text(member(element, "id"), 160);
  if (!id) return std::nullopt;
  auto role = bounded_text(member(element, "role"), 80);
  if (!role) return std::nullopt;
  // The step is optional: unlike id, role and mime, its absence doesn't reject the artifact.
  auto step = bounded_text(member(element, "step_id"), 160);
  auto mime = bounded_text(member(element, "mime"), 120);
  if (!mime) return std::nullopt;
  a.artifact_id = std::move(*id);
  a.role = std::move(*role);
  a.step_id = std::move(step);
  a.mime = std::move(*mime);
  const json::Value* uv = member(element, "user_visible");
  // Stricter than not_hidden: only the boolean true sets the flag, so a missing `user_visible`
  // gives false here but passes the filters below.
  a.user_visible = uv && uv->is_bool() && uv->as_bool();
  return a;
}

ImageArtifactIndex build_image_artifact_index(const json::Value& artifacts) {
  ImageArtifactIndex index;
  if (!artifacts.is_array()) return index;
  for (const auto& el : artifacts.as_array()) {
    if (!el.is_object()) continue;
    const std::string* id = string_member(el, "id");
    const std::string* role = string_member(el, "role");
    // Filtering comes before the insert, so an unfit element never displaces an earlier fit one
    // with its id. A visible image "a1" followed by a hidden "a1" stays in the index.
    if (!id || !role || !not_hidden(el) || !starts_with_image(member(el, "mime"))) continue;
    index.insert_or_assign(*id, *role);
  }
  return index;
}

// Searches the raw array instead of the index because duplicates are settled differently: here the
// first object with the id wins, in the index the last qualifying one.
std::optional<ArtifactPair> collect_image_artifacts(const json::Value* artifacts, const json::Value& id) {
  if (!id.is_string() || !artifacts || !artifacts->is_array()) return std::nullopt;
  for (const auto& el : artifacts->as_array()) {
    if (!el.is_object()) continue;
    const std::string* el_id = string_member(el, "id");
    if (!el_id || *el_id != id.as_string()) continue;
    // The first element with the id decides.
    const std::string* role = string_member(el, "role");
    if (!not_hidden(el) || !starts_with_image(member(el, "mime")) || !role) return std::nullopt;
    return ArtifactPair{*el_id, *role};
  }
  return std::nullopt;
}

std::optional<ArtifactPair> collect_image_artifacts_by_role(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string* id = string_member(element, "id");
  const std::string* role = string_member(element, "role");
  if (!id || !role) return std::nullopt;
  if (*role != "stage_result" && *role != "final_result" && *role != "control_reference") return std::nullopt;
  if (!not_hidden(element) || !starts_with_image(member(element, "mime"))) return std::nullopt;
  return ArtifactPair{*id, *role};
}

// The role acts as a cross-check: if the index maps "a1" to "final_result", an output naming "a1"
// as "stage_result" is dropped.
std::optional<ArtifactPair> artifact_role_from_json(const ImageArtifactIndex& index, const json::Value& output) {
  if (!output.is_object()) return std::nullopt;
  const std::string* id = string_member(output, "artifactId");
  const std::string* role = string_member(output, "role");
  if (!id || !role) return std::nullopt;
  auto it = index.find(*id);
  if (it == index.end() || it->second != *role) return std::nullopt;
  return ArtifactPair{*id, *role};
}

std::vector<ArtifactPair> collect_artifact_roles(const json::Value* outputs, const ImageArtifactIndex& index) {
  std::vector<ArtifactPair> out;
  if (!outputs || !outputs->is_array()) return out;
  for (const auto& o : outputs->as_array())
    if (auto p = artifact_role_from_json(index, o)) out.push_back(std::move(*p));
  return out;
}

// Written as a fold step: the caller starts with an empty ResultEvent and feeds the events in
// array order, passing each result back in.
ResultEvent latest_result_event(ResultEvent best, const json::Value& candidate) {
  if (!candidate.is_object()) return best;
  const std::string* type = string_member(candidate, "type");
  if (!type || *type != "result.ready") return best;
  const json::Value* dp = member(candidate, "display_payload");
  const json::Value* version = dp ? dp->find("selectionVersion") : nullptr;
  if (!version || !version->is_unsigned() || version->as_unsigned() != 1) return best;
  const json::Value* seq_value = member(candidate, "seq");
  const std::uint64_t seq = seq_value && seq_value->is_unsigned() ? seq_value->as_unsigned() : 0;
  // Only a strictly lower `seq` loses, so on a tie the later event wins: with 5, 3, 5 the third is
  // chosen.
  if (best.event && seq < best.seq) return best;
  // Keeps the candidate's address, so callers must pass an element of a lasting array, not a
  // temporary.
  return ResultEvent{&candidate, seq};
}

const json::Value* render_manifest_outputs_array(const json::Value& snapshot) {
  const json::Value* manifest = snapshot.find("renderManifest");
  const json::Value* outputs = manifest ? manifest->find("outputs") : nullptr;
  return outputs && outputs->is_array() ? outputs : nullptr;
}

// An empty outputs array is enough to make a layout run, since only its presence is tested.
bool is_layout_run(const CloudAgentRun& run) {
  return run.skill_id == HTML_LAYOUT_SKILL_ID || render_manifest_outputs_array(run.snapshot) != nullptr;
}

std::vector<VisibleArtifact> visible_artifacts(const CloudAgentRun& run) {
  const json::Value& snapshot = run.snapshot;
  std::vector<VisibleArtifact> out;
  auto keep = [&out](std::optional<ArtifactPair> pair) {
    if (pair) out.push_back(VisibleArtifact{std::move(pair->first), std::move(pair->second)});
  };
  const json::Value* artifacts = snapshot.find("artifacts");

  if (const json::Value* events = snapshot.find("events"); events && events->is_array()) {
    ResultEvent latest;
    for (const auto& e : events->as_array()) latest = latest_result_event(latest, e);
    if (latest.event) {
      const json::Value* dp = latest.event->find("display_payload");
      const json::Value* ids = dp ? dp->find("visibleArtifactIds") : nullptr;
      // An empty id array also ends the search, with nothing visible. Only when the member is
      // missing or no array do the rules below get their turn.
      if (ids && ids->is_array()) {
        // The selection decides alone, even when nothing of it qualifies.
        for (const auto& id : ids->as_array()) keep(collect_image_artifacts(artifacts, id));
        return out;
      }
    }
  }

  // Layout runs return here even with an empty result, so the choice by role is never a fallback
  // for them. With the skill id but no outputs array, collect_artifact_roles receives nullptr and
  // gives an empty list.
  if (is_layout_run(run)) {
    const ImageArtifactIndex index = artifacts ? build_image_artifact_index(*artifacts) : ImageArtifactIndex{};
    for (auto& pair : collect_artifact_roles(render_manifest_outputs_array(snapshot), index))
      out.push_back(VisibleArtifact{std::move(pair.first), std::move(pair.second)});
    return out;
  }

  if (artifacts && artifacts->is_array())
    for (const auto& el : artifacts->as_array()) keep(collect_image_artifacts_by_role(el));
  return out;
}

// Writes a key and its value only, so the caller must have an object open.
void write_progress_entry(json::Writer& w, std::optional<std::uint8_t> progress) {
  w.key("progress");
  if (progress)
    w.unsigned_integer(*progress);
  else
    w.null();
}

void write_artifacts_entry(json::Writer& w, std::span<const AgentGroupArtifactV1> artifacts) {
  w.key("artifacts");
  w.begin_array();
  for (const auto& a : artifacts) {
    w.begin_object();
    w.key("artifact_id");
    w.string(a.artifact_id);
    w.key("role");
    w.string(a.role);
    // The key is written even without a step, as null, so each artifact object has the same five
    // keys.
    w.key("step_id");
    if (a.step_id)
      w.string(*a.step_id);
    else
      w.null();
    w.key("mime");
    w.string(a.mime);
    w.key("user_visible");
    w.boolean(a.user_visible);
    w.end_object();
  }
  w.end_array();
}

}  // namespace lumenarch::records
