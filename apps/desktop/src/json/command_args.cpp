/*
 * Looks up a command's arguments by key and words the errors; a null args_ stands for a call that
 * came with a bytes payload.
 */
#include "json/command_args.hpp"

namespace lumenarch::json {

const Value* CommandArgs::find(std::string_view key) const {
  if (args_ == nullptr) return nullptr;
  return args_->find(key);
}

std::expected<void, std::string> CommandArgs::lookup(std::string_view key, const Value** out) const {
  // Only a bytes payload fails here. The result of the lookup goes to out as it is, so callers
  // must test the pointer; on failure out is left untouched.
  if (args_ == nullptr) return std::unexpected(invalid(key, bytes_payload_text(key)));
  *out = args_->find(key);
  return {};
}

std::string CommandArgs::invalid(std::string_view key, std::string_view message) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += message;
  return out;
}

std::string CommandArgs::missing_key_text(std::string_view key) const {
  std::string out = "command ";
  out += command_;
  out += " missing required key ";
  out += key;
  return out;
}

std::string CommandArgs::bytes_payload_text(std::string_view key) const {
  std::string out = "command ";
  out += command_;
  out += " expected a value for key ";
  out += key;
  out += " but the IPC call used a bytes payload";
  return out;
}

}  // namespace lumenarch::json
