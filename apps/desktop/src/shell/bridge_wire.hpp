#pragma once
// The bridge's message forms, one JSON object per line:
//   call   {"id":7,"cmd":"ping","args":{…},"window":"main"}  or  …"bytes":"<base64>"
//          (a child webview's call adds "webview":"<label>")
//   reply  {"id":7,"ok":<value>}  /  {"id":7,"err":"<text>"}  /  {"id":7,"bytes":"<base64>"}
//   event  {"event":"<name>","payload":<value>}  (one window's: …,"window":"<label>")
//   second launch {"second_instance":["/path/prog","…"],"cwd":"/…"}
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace lumenarch::shell::wire {

struct Call {
  std::string id;  // the id as compact JSON, echoed in the reply
  std::string cmd;
  json::Value args;                  // {} when absent
  std::optional<std::string> bytes;  // decoded raw payload
  std::string window;
  std::optional<std::string> webview;  // absent: the window's own page
};

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

// A line that is not a valid message; `id` is the call's id when it could be
// read (else "null") so the sender still gets an answer.
struct Invalid {
  std::string id;
  std::string message;
};

using Message = std::variant<Call, SecondInstance, Invalid>;

Message parse_line(std::string_view line);
// The same message; an argument text of many megabytes is made of the
// line's own buffer instead of a copy of it.
Message parse_owned_line(std::string&& line);

// The id of a call from the start of its line, as compact JSON: the member
// must be whole (a comma after it); "null" when it is not there.
std::string leading_id(std::string_view start);

// `{"id":<id>,<body>}\n` where body is `"ok":…` or `"err":…`.
std::string reply_line(std::string_view id, std::string_view body);
std::string ok_body(const json::Value& v);
std::string ok_body_json(std::string_view compact);
std::string err_body(std::string_view text);
// A raw-bytes answer: `"bytes":"<base64>"`.
std::string bytes_body(std::string_view bytes);
std::string event_line(std::string_view event, const json::Value& payload);
// The same for a payload that is JSON text already; a window label marks an
// event meant for that window.
std::string event_line_json(std::string_view event, std::string_view payload_json,
                            std::optional<std::string_view> window = std::nullopt);
std::string second_instance_line(const std::vector<std::string>& args, std::string_view cwd);

// Strict base64 (standard alphabet, padding required, no whitespace).
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace lumenarch::shell::wire
