#pragma once
// A client of the command bridge: newline-delimited JSON over a Unix socket.
// Lines can be sent and read raw; calls are matched to their replies by id,
// and the events that arrive meanwhile are queued in arrival order.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace lumenarch::testing {

using namespace std::chrono_literals;

// A reply: the ok value as the program wrote it, or the error text.
struct Answer {
  bool ok = false;
  std::string json;   // the ok value's text exactly as sent (key order kept)
  std::string error;  // the err string, unescaped
  // A raw-bytes answer ({"id":N,"bytes":"<base64>"}), decoded; ok is true.
  std::optional<std::string> bytes;
  json::Value value;  // the ok value parsed
  // Events queued (not yet taken) when the reply arrived: what the program
  // sent before its answer.
  std::size_t events_before = 0;

  bool operator==(const Answer&) const = default;
};

struct Event {
  std::string name;
  std::string payload;  // compact text as sent
  // The window the event is meant for; none: a broadcast.
  std::optional<std::string> window;
};

// Who makes a call: a window's page, or a child webview of it.
struct Caller {
  std::string window = "main";
  std::optional<std::string> webview = {};
};

class BridgeClient {
 public:
  explicit BridgeClient(const std::filesystem::path& socket);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;
  bool connected() const { return fd_ >= 0; }

  void send_line(const std::string& line);
  // Ends this side's sending; answers can still be read.
  void shutdown_send();
  // The next line (without its line feed), or none at the time-out or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s);

  // Sends {"id":N,"cmd":…,"args":…} and returns the reply line for that id
  // as sent; events that arrive first are queued.
  std::optional<std::string> call(const std::string& cmd, const std::string& args_json = "{}",
                                  std::chrono::milliseconds timeout = 20s);
  // The same call, its reply decoded; a missing reply is an error answer
  // "<no reply>".
  Answer request(std::string_view cmd, std::string_view args_json = "{}", std::chrono::milliseconds timeout = 30s);
  // A call whose "args" member is `raw` verbatim (any JSON), or absent when empty.
  Answer request_raw_args(std::string_view cmd, std::string_view raw, std::chrono::milliseconds timeout = 30s);
  // The same call made by another window's page (or its child webview).
  Answer request_as(const Caller& caller, std::string_view cmd, std::string_view args_json = "{}",
                    std::chrono::milliseconds timeout = 30s);
  // A call with a raw-bytes payload instead of arguments.
  Answer request_bytes(std::string_view cmd, std::string_view base64, std::chrono::milliseconds timeout = 30s);

  // Events received so far, removed from the queue; what is already on the
  // wire is read first.
  std::vector<Event> take_events();
  // Reads until `count` events named `name` are queued (or the time-out).
  bool wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout = 20s);
  // Lines read so far that were neither an event nor a reply with a numeric
  // id, removed from the list.
  std::vector<std::string> take_unreadable();

 private:
  // Reads one line into the queues; false at the time-out or EOF.
  bool read_one(std::chrono::milliseconds timeout);
  std::optional<std::string> await_reply(int id, std::chrono::milliseconds timeout);
  Answer send_call(std::string line, int id, std::chrono::milliseconds timeout);

  int fd_ = -1;
  int next_id_ = 1;
  std::string buf_;
  std::deque<Event> events_;
  std::vector<std::pair<int, std::string>> replies_;  // read ahead of their caller
  std::vector<std::string> unreadable_;
};

// Argument texts for calls: an object's compact JSON, a path as a JSON string.
std::string args_of(json::Object members);
std::string json_text(const std::filesystem::path& p);

// The bridge answers connections on `socket` within the time-out.
bool wait_until_connectable(const std::filesystem::path& socket, std::chrono::milliseconds timeout = 20s);

}  // namespace lumenarch::testing
