/*
 * Turns a generation job into its JSON text and back, and sorts free-text job statuses into
 * coarser groups. to_json writes the keys one by one, while json_record describes the same keys
 * for reading, so a new field has to be added in both places. from_json_text refuses an array
 * before it hands the text to the record reader. The creative relation is the one key in the table
 * with a reader written here, read_relation. The two status functions look at the status text
 * alone and need no job.
 */
#include "core/generation/gen_job.hpp"

#include <array>

#include "json/display.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace lumenarch::core::generation {

namespace {

// Only the three texts or null; the reader kit's enum form would also take
// a one-key object.
json::ReadResult<std::optional<records::CreativeRelation>> read_relation(const json::Value& v) {
  using records::CreativeRelation;
  // Null is a successful read of "no relation", not an error.
  if (v.is_null()) return std::optional<CreativeRelation>();
  if (v.is_string()) {
    // The accepted spellings come from creative_relation_text, and the match is exact, so "Retry"
    // is refused.
    for (CreativeRelation r : {CreativeRelation::Continued, CreativeRelation::Retry, CreativeRelation::Branch}) {
      if (v.as_string() == records::creative_relation_text(r)) return std::optional<CreativeRelation>(r);
    }
    // These names only feed the error message. A new relation has to be added to the loop above as
    // well as here, or the message and the accepted texts drift apart.
    static constexpr std::array<std::string_view, 3> kNames = {"continued", "retry", "branch"};
    return json::read_error(json::unknown_variant(v.as_string(), kNames));
  }
  return json::read_error(json::invalid_type_of(v, "a string"));
}

}  // namespace

// The order of these calls is the order of the keys in the stored text and matches the table in
// json_record.
std::string GenJob::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("internal_agent", internal_agent);
  w.field("id", id);
  w.field("media", media);
  w.field("provider", provider);
  w.field("status", status);
  w.field("prompt", prompt);
  w.field("applied_prompt", applied_prompt);
  w.field("references", references);
  records::write_reference_node_ids(w, reference_node_ids);
  w.field("session_id", session_id);
  w.field("conversation_id", conversation_id);
  w.field("thread_id", thread_id);
  w.field("creative_session_id", creative_session_id);
  w.field("turn_key", turn_key);
  w.field("parent_node_id", parent_node_id);
  w.field("parent_asset_path", parent_asset_path);
  records::write_creative_relation(w, creative_relation);
  w.field("project_id", project_id);
  w.field("ratio", ratio);
  records::write_visual_profile(w, visual_profile);
  w.field("submit_id", submit_id);
  records::write_video_options(w, video_options);
  w.field("turns", turns);
  w.field("error", error);
  w.field("queue_idx", queue_idx);
  w.field("created_at", created_at);
  w.field("started_at", started_at);
  w.field("finished_at", finished_at);
  w.end_object();
  return out;
}

json::ReadResult<GenJob> GenJob::from_json_text(std::string_view text) {
  // The record kit also reads the array form of a record; a stored job is
  // an object only.
  json::TextReader r(text);
  // This reader only looks at the start; from_text below begins again with the whole text. When
  // the peek itself fails, the test is passed over and from_text reports the error.
  if (auto c = r.peek(); c && *c == '[') return std::unexpected(r.invalid_type("struct GenJob"));
  return json::from_text<GenJob>(text);
}

const json::RecordInfo& GenJob::json_record() {
  using R = GenJob;
  using json::Presence;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The required keys are id, provider, status, prompt and created_at. Making a newly
  // added key required would stop rows stored without it from being read.
  static const auto info = json::record<R>("GenJob", json::Unknown::Ignore, {
      json::defaulted<&R::internal_agent>("internal_agent"),
      json::required<&R::id>("id"),
      json::defaulted<&R::media>("media"),
      json::required<&R::provider>("provider"),
      json::required<&R::status>("status"),
      json::required<&R::prompt>("prompt"),
      json::optional<&R::applied_prompt>("applied_prompt"),
      json::defaulted<&R::references>("references"),
      json::defaulted<&R::reference_node_ids>("reference_node_ids"),
      json::optional<&R::session_id>("session_id"),
      json::optional<&R::conversation_id>("conversation_id"),
      json::optional<&R::thread_id>("thread_id"),
      json::optional<&R::creative_session_id>("creative_session_id"),
      json::optional<&R::turn_key>("turn_key"),
      json::optional<&R::parent_node_id>("parent_node_id"),
      json::optional<&R::parent_asset_path>("parent_asset_path"),
      json::custom<&R::creative_relation, &read_relation>("creative_relation", Presence::Optional),
      json::optional<&R::project_id>("project_id"),
      json::optional<&R::ratio>("ratio"),
      json::optional<&R::visual_profile>("visual_profile"),
      json::optional<&R::submit_id>("submit_id"),
      json::optional<&R::video_options>("video_options"),
      json::defaulted<&R::turns>("turns"),
      json::optional<&R::error>("error"),
      json::optional<&R::queue_idx>("queue_idx"),
      json::required<&R::created_at>("created_at"),
      json::optional<&R::started_at>("started_at"),
      json::optional<&R::finished_at>("finished_at"),
  });
  return info;
}

std::string_view row_status_for(std::string_view s) {
  if (s == "queued" || s == "submitting") return "queued";
  // Here the result is a view of the argument itself, not of a literal, so it must not outlive the
  // text passed in.
  if (s == "done" || s == "failed" || s == "cancelled") return s;
  if (s == "cancelled_local") return "cancelled";
  // Any other text lands here, be it "querying", "downloading" or a status this code does not
  // know.
  return "running";
}

// Differs from row_status_for in two ways: "queued" counts as running here although its row status
// is "queued", and an unknown text such as "paused" is not running here although its row status
// would be "running".
bool is_running_status(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kRunning = {"queued",   "submitting", "running",
                                                               "querying", "ingesting",  "downloading"};
  for (std::string_view r : kRunning)
    if (s == r) return true;
  return false;
}

}  // namespace lumenarch::core::generation
