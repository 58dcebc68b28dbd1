#pragma once
// One interface command call as the shell hands it to the dispatcher, and
// the reply handle that settles the caller's request.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace lumenarch::shell {

class App;

// Where an answer goes: one pending request of one bridge client.
class ReplyTarget {
 public:
  virtual ~ReplyTarget() = default;
  // `body` is `"ok":<json>`, `"err":<json>` or `"bytes":"<base64>"`
  // without braces.
  virtual void deliver(std::string body) = 0;
};

// Settles one request exactly once; later answers are ignored. Move-only.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplyTarget> target) : target_(std::move(target)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void ok(const json::Value& value);
  // A value already written as compact JSON.
  void ok_json(std::string_view compact);
  void ok_null();
  // A raw-bytes answer: the bridge sends it base64-encoded under "bytes".
  void ok_bytes(std::string_view bytes);
  // The error's text, sent as a JSON string.
  void err(std::string_view text);

  bool pending() const { return target_ != nullptr; }

 private:
  void deliver(std::string body);
  std::shared_ptr<ReplyTarget> target_;
};

struct CommandCall {
  std::string cmd;
  // The argument object (null when the call carried raw bytes).
  json::Value args;
  // A raw-bytes payload in place of the argument object.
  std::optional<std::string> bytes;
  // The label of the calling window.
  std::string window = "main";
  // The calling child webview of that window; none: the window's own page.
  std::optional<std::string> webview;
  Reply reply;
  App* app = nullptr;
};

}  // namespace lumenarch::shell
