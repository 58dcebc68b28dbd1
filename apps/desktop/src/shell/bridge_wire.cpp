#include "shell/bridge_wire.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/large_buffer.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::shell::wire {
namespace {

Invalid invalid(std::string id, std::string why) {
  return Invalid{std::move(id), "invalid bridge message: " + std::move(why)};
}

void append_string(std::string& out, std::string_view s) { json::append_string(out, s); }

// Scanning of a line already known to be valid JSON.
size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// `i` is at an opening quote; returns the index after the closing one. A
// quote closes the text unless an odd run of backslashes stands before it;
// a long text (a payload) is passed at the speed of memchr.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size();) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t slashes = 0;
    while (at - slashes > i && s[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    i = at + 1;
  }
  return s.size();
}

size_t skip_value(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\r' && s[i] != '\n')
    ++i;
  return i;
}

// The text of the top-level member `id` as the sender wrote it (the last one
// when repeated, as the parser keeps), so a number beyond what a number value
// holds comes back unchanged. With `whole_only`, only a member that a comma
// closes counts: the line may stop anywhere after it.
std::optional<std::string_view> written_id(std::string_view line, bool whole_only = false) {
  std::optional<std::string_view> found;
  size_t i = skip_space(line, 0);
  if (i >= line.size() || line[i] != '{') return found;
  i = skip_space(line, i + 1);
  while (i < line.size() && line[i] == '"') {
    const size_t key_end = skip_string(line, i);
    std::string_view key = line.substr(i, key_end - i);
    bool is_id = key == "\"id\"";
    if (!is_id && key.find('\\') != std::string_view::npos) {
      auto decoded = json::parse(key);
      is_id = decoded && decoded->is_string() && decoded->as_string() == "id";
    }
    i = skip_space(line, key_end);
    if (i >= line.size() || line[i] != ':') return found;
    i = skip_space(line, i + 1);
    const size_t value_end = skip_value(line, i);
    const std::string_view value = line.substr(i, value_end - i);
    i = skip_space(line, value_end);
    const bool closed = i < line.size() && line[i] == ',';
    if (is_id && (closed || !whole_only)) found = value;
    if (!closed) break;
    i = skip_space(line, i + 1);
  }
  return found;
}

// The id of a line the parser refused, when its member came whole before
// the fault (a deep value after it, a line cut short), so the sender learns
// which call failed.
std::string id_before_fault(std::string_view line, const json::Error& e) {
  if (!e.has_position()) return "null";
  size_t start = 0;
  for (size_t l = 1; l < e.line; ++l) {
    const size_t nl = line.find('\n', start);
    if (nl == std::string_view::npos) return "null";
    start = nl + 1;
  }
  // The column counts the byte at fault, so the bytes before it are valid.
  const size_t fault = std::min(line.size(), start + (e.column == 0 ? 0 : e.column - 1));
  const auto id = written_id(line.substr(0, fault), true);
  return id ? std::string(*id) : std::string("null");
}

// The key of a member as written, quotes and escapes read.
std::optional<std::string> key_text(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written.substr(1, written.size() - 2));
  auto decoded = json::parse(written);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->as_string();
}

struct Member {
  std::string_view key;  // as written, quotes included
  size_t value = 0;      // where its value starts and ends
  size_t value_end = 0;
};

// The members of the object whose '{' is at `i`, in order; none when it is
// not whole.
std::optional<std::vector<Member>> members_of(std::string_view s, size_t i) {
  std::vector<Member> out;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  while (i < s.size() && s[i] == '"') {
    const size_t key_end = skip_string(s, i);
    Member m{s.substr(i, key_end - i)};
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    m.value = skip_space(s, i + 1);
    m.value_end = skip_value(s, m.value);
    out.push_back(m);
    i = skip_space(s, m.value_end);
    if (i < s.size() && s[i] == '}') return out;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skip_space(s, i + 1);
  }
  return std::nullopt;
}

// Nothing in it needs reading: no escape, no control byte, only ASCII.
bool plain_text(std::string_view s) {
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

// The longest string of many megabytes among the members of the call's
// arguments, when its text is plain (so its value is the bytes between its
// quotes) and its key and "args" are each written once (so the parsed
// value holds this member).
struct LongArgText {
  std::string key;
  size_t from = 0;  // the text between the quotes
  size_t to = 0;
};

std::optional<LongArgText> long_arg_text(std::string_view line) {
  const size_t start = skip_space(line, 0);
  if (start >= line.size() || line[start] != '{') return std::nullopt;
  const auto top = members_of(line, start);
  if (!top) return std::nullopt;
  const Member* args = nullptr;
  for (const Member& m : *top) {
    const auto key = key_text(m.key);
    if (!key) return std::nullopt;
    if (*key != "args") continue;
    if (args != nullptr) return std::nullopt;
    args = &m;
  }
  if (args == nullptr || line[args->value] != '{') return std::nullopt;
  const auto inner = members_of(line, args->value);
  if (!inner) return std::nullopt;
  const Member* longest = nullptr;
  for (const Member& m : *inner)
    if (line[m.value] == '"' && m.value_end - m.value >= base::kLargeBuffer &&
        (longest == nullptr || m.value_end - m.value > longest->value_end - longest->value))
      longest = &m;
  if (longest == nullptr || line[longest->value_end - 1] != '"') return std::nullopt;
  const auto key = key_text(longest->key);
  if (!key) return std::nullopt;
  for (const Member& m : *inner) {
    if (&m == longest) continue;
    const auto other = key_text(m.key);
    if (!other || *other == *key) return std::nullopt;
  }
  LongArgText out{*key, longest->value + 1, longest->value_end - 1};
  if (!plain_text(line.substr(out.from, out.to - out.from))) return std::nullopt;
  return out;
}

}  // namespace

std::string leading_id(std::string_view start) {
  const auto id = written_id(start, true);
  // The start was never parsed: only a value that is JSON goes back.
  if (!id || !json::parse(*id)) return "null";
  return std::string(*id);
}

Message parse_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return invalid(id_before_fault(line, parsed.error()), parsed.error().display());
  json::Value& v = *parsed;
  if (!v.is_object()) return invalid("null", "expected a JSON object");

  if (const json::Value* si = v.find("second_instance")) {
    SecondInstance out;
    if (!si->is_array()) return invalid("null", "second_instance must be an array of texts");
    for (const auto& a : si->as_array()) {
      if (!a.is_string()) return invalid("null", "second_instance must be an array of texts");
      out.args.push_back(a.as_string());
    }
    if (const json::Value* cwd = v.find("cwd")) {
      if (!cwd->is_string()) return invalid("null", "cwd must be a text");
      out.cwd = cwd->as_string();
    }
    return out;
  }

  Call call;
  const json::Value* id = v.find("id");
  if (!id) return invalid("null", "missing id");
  const auto written = written_id(line);
  call.id = written ? std::string(*written) : json::to_string(*id);
  const json::Value* cmd = v.find("cmd");
  if (!cmd) return invalid(call.id, "missing cmd");
  if (!cmd->is_string()) return invalid(call.id, "cmd must be a text");
  call.cmd = cmd->as_string();
  json::Value* args = v.as_object().find("args");
  const json::Value* bytes = v.find("bytes");
  if (args && bytes) return invalid(call.id, "a call carries args or bytes, not both");
  if (bytes) {
    if (!bytes->is_string()) return invalid(call.id, "bytes must be a base64 text");
    call.bytes = base64_decode(bytes->as_string());
    if (!call.bytes) return invalid(call.id, "bytes is not valid base64");
    call.args = json::Value();
  } else {
    call.args = args ? std::move(*args) : json::Value::object();
  }
  call.window = "main";
  if (const json::Value* w = v.find("window")) {
    if (!w->is_string()) return invalid(call.id, "window must be a text");
    call.window = w->as_string();
  }
  if (const json::Value* wv = v.find("webview")) {
    if (!wv->is_string()) return invalid(call.id, "webview must be a text");
    call.webview = wv->as_string();
  }
  return call;
}

Message parse_owned_line(std::string&& line) {
  const auto text = long_arg_text(line);
  if (!text) return parse_line(std::string_view(line));
  // The line parsed with that text empty is the same message but for it.
  std::string rest;
  rest.reserve(line.size() - (text->to - text->from));
  rest.append(line, 0, text->from).append(line, text->to);
  Message msg = parse_line(std::string_view(rest));
  auto* call = std::get_if<Call>(&msg);
  json::Value* slot = call != nullptr && call->args.is_object() ? call->args.as_object().find(text->key) : nullptr;
  // Anything else (a refused line) is answered from the line as it came.
  if (slot == nullptr || !slot->is_string() || !slot->as_string().empty()) return parse_line(std::string_view(line));
  line.erase(text->to);
  line.erase(0, text->from);
  slot->as_string() = std::move(line);
  return msg;
}

std::string reply_line(std::string_view id, std::string_view body) {
  std::string out;
  out.reserve(id.size() + body.size() + 10);
  out += "{\"id\":";
  out += id;
  out += ',';
  out += body;
  out += "}\n";
  return out;
}

std::string ok_body(const json::Value& v) { return ok_body_json(json::to_string(v)); }

std::string ok_body_json(std::string_view compact) {
  std::string out = "\"ok\":";
  base::reserve_large(out, out.size() + compact.size());
  out += compact;
  return out;
}

std::string err_body(std::string_view text) {
  std::string out = "\"err\":";
  append_string(out, text);
  return out;
}

std::string bytes_body(std::string_view bytes) {
  std::string out = "\"bytes\":\"";
  out += base64_encode(bytes);
  out += '"';
  return out;
}

std::string event_line(std::string_view event, const json::Value& payload) {
  return event_line_json(event, json::to_string(payload));
}

std::string event_line_json(std::string_view event, std::string_view payload_json,
                            std::optional<std::string_view> window) {
  std::string out = "{\"event\":";
  append_string(out, event);
  out += ",\"payload\":";
  out += payload_json;
  if (window) {
    out += ",\"window\":";
    append_string(out, *window);
  }
  out += "}\n";
  return out;
}

std::string second_instance_line(const std::vector<std::string>& args, std::string_view cwd) {
  // JSON carries text only: bytes that are not UTF-8 arrive as U+FFFD
  // rather than spoiling the whole hand-over.
  std::string out = "{\"second_instance\":[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    append_string(out, base::utf8::from_lossy(args[i]));
  }
  out += "],\"cwd\":";
  append_string(out, base::utf8::from_lossy(cwd));
  out += "}\n";
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = base::base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string base64_encode(std::string_view bytes) { return base::base64::encode(bytes); }

}  // namespace lumenarch::shell::wire
