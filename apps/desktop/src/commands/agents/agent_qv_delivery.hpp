#pragma once
// The record of a prompt handed to an agent (a workflow card or a chat
// message) and the notice a delivery answers. The record is what agents
// read from the inbox, so its keys keep their order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"

namespace lumenarch::commands::agent_qv {

inline constexpr std::string_view kDeliveryKind = "lumenarch-agent-qv-delivery";

struct AgentQvImage {
  std::string path;                 // absolute path of the file
  std::optional<std::string> name;  // its label
  void to_json(json::Writer& w) const;
};

struct AgentQvDeliveryState {
  std::optional<std::string> session_id;
  bool delivered = false;
  std::optional<std::string> notice;
  void to_json(json::Writer& w) const;
};

struct AgentQvDelivery {
  std::uint64_t version = 1;
  std::string kind = std::string(kDeliveryKind);
  std::string created_at;
  std::optional<std::string> visual_profile_id;
  std::string message;  // what the service transport sends
  std::string text;     // what the Codex transport feeds the tool
  std::vector<AgentQvImage> images;
  std::optional<AgentQvDeliveryState> delivery;
  std::optional<std::string> target_session_id;  // left out when none
  void to_json(json::Writer& w) const;
};

// A delivery record without a session: names beyond the images are ignored,
// a missing or blank name is none, the others trimmed.
AgentQvDelivery new_delivery(std::string message, std::string text, const std::vector<std::string>& images,
                             const std::vector<std::string>& image_names, std::optional<std::string> visual_profile_id,
                             std::string created_at);

// What a delivery to the service came to.
struct DeliveryOutcome {
  bool delivered = false;
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  std::optional<std::string> failure;  // set when not delivered
};

struct AgentQvDeliveryNotice {
  std::string path;
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  bool auto_delivered = false;
  std::optional<std::string> notice;
  void to_json(json::Writer& w) const;
};

// The record's delivery state and the command's notice for an outcome.
AgentQvDeliveryState delivery_state(const DeliveryOutcome& outcome);
AgentQvDeliveryNotice delivery_notice(std::string path, const DeliveryOutcome& outcome);

// The current local time with its offset, RFC 3339 with milliseconds.
std::string local_time_text();

}  // namespace lumenarch::commands::agent_qv
