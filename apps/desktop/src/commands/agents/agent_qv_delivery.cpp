/*
 * Builds the record of a prompt handed to an agent, turns the outcome of a delivery into the
 * record's state and the caller's notice, and writes these types as JSON. A new record starts
 * without a target session or delivery state. State and notice are derived from the same outcome,
 * so they agree on whether the prompt arrived. The order of the writer calls is the order of the
 * keys.
 */
#include "commands/agents/agent_qv_delivery.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace lumenarch::commands::agent_qv {

void AgentQvImage::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("name", name);
  w.end_object();
}

void AgentQvDeliveryState::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("sessionId", session_id);
  w.field("delivered", delivered);
  w.field("notice", notice);
  w.end_object();
}

void AgentQvDelivery::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("version", version);
  w.field("kind", kind);
  w.field("createdAt", created_at);
  w.field("visualProfileId", visual_profile_id);
  w.field("message", message);
  w.field("text", text);
  w.field("images", images);
  w.field("delivery", delivery);
  w.field_if("targetSessionId", target_session_id);
  w.end_object();
}

void AgentQvDeliveryNotice::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("path", path);
  w.field("sessionId", session_id);
  w.field("sessionTitle", session_title);
  w.field("autoDelivered", auto_delivered);
  w.field("notice", notice);
  w.end_object();
}

AgentQvDelivery new_delivery(std::string message, std::string text, const std::vector<std::string>& images,
                             const std::vector<std::string>& image_names, std::optional<std::string> visual_profile_id,
                             std::string created_at) {
  AgentQvDelivery d;
  d.created_at = std::move(created_at);
  d.visual_profile_id = std::move(visual_profile_id);
  d.message = std::move(message);
  d.text = std::move(text);
  d.images.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    AgentQvImage image{images[i], std::nullopt};
    // The name list may be shorter than the image list. With two images and the names {" Front "},
    // the first is labelled "Front" and the second has no name.
    if (i < image_names.size() && !base::utf8::is_blank(image_names[i]))
      image.name = std::string(base::utf8::trim(image_names[i]));
    d.images.push_back(std::move(image));
  }
  return d;
}

AgentQvDeliveryState delivery_state(const DeliveryOutcome& outcome) {
  // Just one side is filled: the session on success, the failure text otherwise. A session id in a
  // failed outcome is dropped.
  if (outcome.delivered) return {outcome.session_id, true, std::nullopt};
  return {std::nullopt, false, outcome.failure};
}

AgentQvDeliveryNotice delivery_notice(std::string path, const DeliveryOutcome& outcome) {
  AgentQvDeliveryNotice n;
  n.path = std::move(path);
  n.auto_delivered = outcome.delivered;
  if (outcome.delivered) {
    n.session_id = outcome.session_id;
    n.session_title = outcome.session_title;
  } else {
    n.notice = outcome.failure;
  }
  return n;
}

std::string local_time_text() {
  const std::int64_t millis = base::time::now_unix_millis();
  // Seconds and fraction come from one clock reading, so they belong together: 1700000000123 gives
  // 1700000000 and ".123".
  const std::int64_t seconds = millis / 1000;
  auto parts = base::time::local_parts(seconds);
  // A time the C library cannot place locally is still a time in UTC.
  if (!parts) return base::time::rfc3339_utc(millis, base::time::Fraction::Millis);
  const long offset = parts->utc_offset_seconds;
  // The sign is printed separately, so hours and minutes need the absolute value. An offset of
  // -12600 seconds gives 3 hours and 210 % 60 = 30 minutes, written "-03:30".
  const long off_abs = std::labs(offset);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", parts->year, parts->month, parts->day,
                     parts->hour, parts->minute, parts->second, millis % 1000, offset < 0 ? '-' : '+',
                     off_abs / 3600, off_abs / 60 % 60);
}

}  // namespace lumenarch::commands::agent_qv
