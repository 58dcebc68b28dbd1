#pragma once
// Decoding of interface-command arguments. A call carries one JSON object
// (or, for the few byte-taking commands, a raw bytes payload); each
// parameter is read from the member under its camelCase key with the
// record-reader kit. Failures are the bridge's texts, returned as the
// command's answer:
//   "invalid args `{key}` for command `{cmd}`: {reader message}"
// where a missing required key's reader message is
//   "command {cmd} missing required key {key}"
// and a keyed read of a bytes payload's is
//   "command {cmd} expected a value for key {key} but the IPC call used a bytes payload".
//
//   json::CommandArgs args("ping", call_args);
//   auto name = args.required<std::string>("name");   // std::expected<std::string, std::string>
//   auto limit = args.optional<std::int64_t>("limit"); // absent or null -> nullopt

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace lumenarch::json {

template <class T>
using ArgResult = std::expected<T, std::string>;

class CommandArgs {
 public:
  // Arguments given as a JSON value (normally an object; any other value
  // has no keys).
  CommandArgs(std::string_view command, const Value& args) : command_(command), args_(&args) {}
  // A call whose payload is raw bytes: every keyed read fails.
  static CommandArgs bytes_payload(std::string_view command) { return CommandArgs(command); }

  std::string_view command() const { return command_; }
  bool is_bytes_payload() const { return args_ == nullptr; }
  // The member under `key`, if the arguments are an object holding it.
  const Value* find(std::string_view key) const;

  template <class T>
  ArgResult<T> required(std::string_view key) const {
    const Value* v = nullptr;
    if (auto s = lookup(key, &v); !s) return std::unexpected(std::move(s).error());
    if (v == nullptr) return std::unexpected(invalid(key, missing_key_text(key)));
    auto r = from_value<T>(*v);
    if (!r) return std::unexpected(invalid(key, r.error().display()));
    return std::move(*r);
  }

  template <class T>
  ArgResult<std::optional<T>> optional(std::string_view key) const {
    const Value* v = nullptr;
    if (auto s = lookup(key, &v); !s) return std::unexpected(std::move(s).error());
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = from_value<T>(*v);
    if (!r) return std::unexpected(invalid(key, r.error().display()));
    return std::optional<T>(std::move(*r));
  }

  // "invalid args `{key}` for command `{cmd}`: {message}"
  std::string invalid(std::string_view key, std::string_view message) const;
  // "command {cmd} missing required key {key}"
  std::string missing_key_text(std::string_view key) const;
  // "command {cmd} expected a value for key {key} but the IPC call used a bytes payload"
  std::string bytes_payload_text(std::string_view key) const;

 private:
  explicit CommandArgs(std::string_view command) : command_(command), args_(nullptr) {}
  std::expected<void, std::string> lookup(std::string_view key, const Value** out) const;

  std::string_view command_;
  const Value* args_;
};

}  // namespace lumenarch::json
