/*
 * Speaks the test side of a one-connection line protocol. Outgoing calls are built as text, and
 * each incoming line is sorted by read_one into one of three stores: events, replies or unreadable
 * lines. Whoever is reading, be it a call waiting for its reply or a test waiting for events,
 * files the lines meant for others, so nothing is lost by reading ahead. The stores, the receive
 * buffer and the id counter have no lock, so one client belongs to one thread at a time.
 */
#include "support/bridge_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::testing {

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short, so the path always ends in a null
  // byte.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Negative once the deadline has passed, and cut towards zero: 0.9 ms left gives 0, which the
// callers take as expired.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Leaves the object open so that callers can append members and must add the closing brace. The
// command goes in unescaped, so it must not hold quotes or backslashes.
std::string call_line(int id, std::string_view cmd) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\"";
}

}  // namespace

std::string args_of(json::Object members) { return json::to_string(json::Value(std::move(members))); }

std::string json_text(const std::filesystem::path& p) { return json::to_json_string(p.string()); }

// Each probe is a real connection that the program sees open and close. A zero time-out returns
// false without a try.
bool wait_until_connectable(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    int fd = connect_to(socket);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A failed connect leaves fd_ at -1, which connected() reports; nothing is thrown.
BridgeClient::BridgeClient(const std::filesystem::path& socket) : fd_(connect_to(socket)) {}

BridgeClient::~BridgeClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a closed peer
// into an error instead of a SIGPIPE that would end the test program. A failure is not reported
// here; a call notices it as a missing reply.
void BridgeClient::send_line(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void BridgeClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Bytes after the line feed stay in buf_ for the next call, and so does half a line at the
// time-out. A line already buffered is returned even with a zero time-out.
std::optional<std::string> BridgeClient::read_line(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  // A long line is looked through once, not again with every read.
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // With 70000 bytes buffered and no line feed among them, the next search starts at 70000.
    scanned = buf_.size();
    auto left = left_until(until);
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buf_.append(buf, static_cast<size_t>(n));
  }
}

// True means that a line was consumed, whichever store it went to, so callers must look in the
// store they care about.
bool BridgeClient::read_one(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return false;
  std::string_view l = *line;
  auto v = json::parse(l);
  // The payload is cut out of the text rather than written again from the parsed value, which
  // keeps its key order. That needs "event" as the first key; the search then starts at 9, the
  // length of {"event": itself.
  if (v && l.starts_with("{\"event\":") && (*v)["event"].is_string()) {
    constexpr std::string_view kPayload = ",\"payload\":";
    auto at = l.find(kPayload, 9);
    if (at != std::string_view::npos) {
      // The final 1 drops the object's closing brace.
      std::string_view payload = l.substr(at + kPayload.size(), l.size() - at - kPayload.size() - 1);
      std::optional<std::string> window;
      if (const json::Value* w = v->find("window"); w && w->is_string()) {
        window = w->as_string();
        // The window member is rebuilt as text and taken off the end. From
        // {"event":"x","payload":{"a":1},"window":"main"} the cut above leaves
        // {"a":1},"window":"main", and this reduces it to {"a":1}.
        std::string suffix = ",\"window\":";
        json::append_string(suffix, *window);
        if (payload.ends_with(suffix)) payload.remove_suffix(suffix.size());
      }
      events_.push_back(Event{(*v)["event"].as_string(), std::string(payload), std::move(window)});
      return true;
    }
  }
  if (!v || !(*v)["id"].is_integer()) {
    unreadable_.push_back(std::move(*line));
    return true;
  }
  replies_.emplace_back(static_cast<int>((*v)["id"].as_unsigned()), std::move(*line));
  return true;
}

// Looks through the stored replies before reading, since take_events or wait_events may already
// have read this one. Replies to other ids stay stored.
std::optional<std::string> BridgeClient::await_reply(int id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->first != id) continue;
      std::string reply = std::move(it->second);
      replies_.erase(it);
      return reply;
    }
    auto left = left_until(deadline);
    if (left.count() <= 0 || !read_one(left)) return std::nullopt;
  }
}

std::optional<std::string> BridgeClient::call(const std::string& cmd, const std::string& args_json,
                                              std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  send_line(call_line(id, cmd) + ",\"args\":" + args_json + "}");
  return await_reply(id, timeout);
}

// The line must carry the same id that is passed in, as only that id is waited for.
Answer BridgeClient::send_call(std::string line, int id, std::chrono::milliseconds timeout) {
  Answer a;
  send_line(line);
  auto reply = await_reply(id, timeout);
  if (!reply) {
    a.error = "<no reply>";
    return a;
  }
  // Taken before anything else is read, so later events are not counted.
  a.events_before = events_.size();
  // The reply must begin with exactly this text. For id 7, {"id":7,"ok":{"a":1}} becomes
  // "ok":{"a":1} once the prefix and the brace are gone, and json is then {"a":1}.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  std::string_view body = std::string_view(*reply).substr(prefix.size());
  body.remove_suffix(1);  // the closing brace
  if (body.starts_with("\"bytes\":")) {
    auto v = json::parse(body.substr(8));
    if (v && v->is_string())
      if (auto raw = base::base64::decode(v->as_string())) a.bytes = std::move(*raw);
    // Bytes that do not decode make a failed answer with the raw member as its error.
    a.ok = a.bytes.has_value();
    if (!a.ok) a.error = std::string(body);
  } else if (body.starts_with("\"ok\":")) {
    a.ok = true;
    a.json = std::string(body.substr(5));
    // The answer stays ok even if the text does not parse; value then keeps its default.
    auto v = json::parse(a.json);
    if (v) a.value = std::move(*v);
  } else {
    // The 6 is the length of "err": with its quotes and colon. An error that is not a string is
    // kept as its raw member text.
    auto v = json::parse(body.substr(6));
    a.error = v && v->is_string() ? v->as_string() : std::string(body);
  }
  return a;
}

Answer BridgeClient::request(std::string_view cmd, std::string_view args_json, std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  return send_call(call_line(id, cmd) + ",\"args\":" + std::string(args_json) + "}", id, timeout);
}

// The text is not checked, so a test can send malformed arguments on purpose.
Answer BridgeClient::request_raw_args(std::string_view cmd, std::string_view raw, std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  std::string line = call_line(id, cmd);
  if (!raw.empty()) line += ",\"args\":" + std::string(raw);
  return send_call(line + "}", id, timeout);
}

Answer BridgeClient::request_as(const Caller& caller, std::string_view cmd, std::string_view args_json,
                                std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  std::string line = call_line(id, cmd) + ",\"args\":" + std::string(args_json) + ",\"window\":";
  // append_string quotes and escapes the label, unlike the command name.
  json::append_string(line, caller.window);
  if (caller.webview) {
    line += ",\"webview\":";
    json::append_string(line, *caller.webview);
  }
  return send_call(line + "}", id, timeout);
}

Answer BridgeClient::request_bytes(std::string_view cmd, std::string_view base64, std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  return send_call(call_line(id, cmd) + ",\"bytes\":\"" + std::string(base64) + "\"}", id, timeout);
}

// Reads until 50 ms pass without a full line, and each line starts that wait anew. Replies met on
// the way are stored for await_reply.
std::vector<Event> BridgeClient::take_events() {
  while (connected() && read_one(50ms)) {
  }
  std::vector<Event> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

// Counts what is already queued, including events from before the call, and removes nothing. Call
// take_events first to count only new ones.
bool BridgeClient::wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t n = 0;
    for (auto& e : events_) n += e.name == name;
    if (n >= count) return true;
    auto left = left_until(deadline);
    if (left.count() <= 0 || !read_one(left)) return false;
  }
}

std::vector<std::string> BridgeClient::take_unreadable() { return std::exchange(unreadable_, {}); }

}  // namespace lumenarch::testing
