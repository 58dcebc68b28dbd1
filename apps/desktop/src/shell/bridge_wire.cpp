#include "shell/bridge_wire.hpp"

#include <array>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::shell::wire {
namespace {

Invalid invalid(std::string id, std::string why) {
  return Invalid{std::move(id), "invalid bridge message: " + std::move(why)};
}

void append_string(std::string& out, std::string_view s) { json::append_string(out, s); }

}  // namespace

Message parse_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return invalid("null", parsed.error().display());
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
  call.id = json::to_string(*id);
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
  return call;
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
  out += compact;
  return out;
}

std::string err_body(std::string_view text) {
  std::string out = "\"err\":";
  append_string(out, text);
  return out;
}

std::string event_line(std::string_view event, const json::Value& payload) {
  std::string out = "{\"event\":";
  append_string(out, event);
  out += ",\"payload\":";
  out += json::to_string(payload);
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

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();
}  // namespace

std::optional<std::string> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last) pad = (s[i + 3] == '=') + (s[i + 2] == '=' && s[i + 3] == '=');
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      int d;
      if (c == '=') {
        if (!last || k < 4 - pad) return std::nullopt;
        d = 0;
      } else {
        d = kDecode[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    // Bits below the last encoded byte must be zero (canonical form).
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string base64_encode(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == b.size()) {
    uint32_t n = uint8_t(b[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t n = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace lumenarch::shell::wire
