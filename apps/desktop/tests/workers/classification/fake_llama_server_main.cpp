// A stand-in for llama-server in tests, on the harness's loopback server.
// Every launch appends {"program":argv0,"argv":[...],"pid":N} to
// "$FAKE_LLAMA_SERVER_STATE/log"
// and follows the scenario "$FAKE_LLAMA_SERVER_STATE/N" (N: the launch, from
// 1) or ".../each", a JSON object (every member optional):
//   "stderr"  text written to standard error first (default "launch N\n")
//   "exit"    exit with this code right after
//   "hang"    true: neither listen nor exit
//   "stdout"  with --list-devices: the listing (default one CUDA0 line)
//   "health"  statuses of GET /health in turn, the last repeated (default [200])
//   "chat"    answers of POST /v1/chat/completions in turn, the last repeated:
//             {"content": text, "finish_reason": text} makes the usual reply,
//             or {"status": n, "body": text}; "delay_ms", "chunks" (texts
//             sent one by one, each counted in ".../sent") and
//             "chunk_delay_ms" shape the delivery; "endless" (a text) sends
//             it over and over, a body without end
// Every request is appended to ".../requests" as {"method","path",
// "authorization","body"}. Chat requests without "Bearer <--api-key>" get 401.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"

namespace {

namespace json = lumenarch::json;
using lumenarch::testing::HttpRequest;
using lumenarch::testing::HttpResponse;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t line_count(const std::string& path) {
  const std::string t = read_all(path);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

// Hands out the entries of an array in turn, repeating the last.
struct Turns {
  json::Array items;
  std::size_t next = 0;
  const json::Value& take() {
    static const json::Value none;
    if (items.empty()) return none;
    const json::Value& v = items[std::min(next, items.size() - 1)];
    ++next;
    return v;
  }
};

HttpResponse chat_answer(const json::Value& a, const std::string& state) {
  HttpResponse r;
  if (a["status"].is_unsigned()) r.status = static_cast<unsigned>(a["status"].as_unsigned());
  if (a["body"].is_string()) {
    r.body = a["body"].as_string();
  } else {
    const std::string finish = a["finish_reason"].is_string() ? a["finish_reason"].as_string() : "stop";
    json::Value message = json::Object{{"content", a["content"]}, {"role", "assistant"}};
    r.body = json::to_string(json::Object{
        {"choices", json::Array{json::Object{{"finish_reason", finish}, {"index", 0}, {"message", message}}}}});
  }
  r.headers = {{"content-type", "application/json"}};
  if (a["delay_ms"].is_unsigned()) r.delay = std::chrono::milliseconds(a["delay_ms"].as_unsigned());
  if (a["chunks"].is_array()) {
    for (const auto& c : a["chunks"].as_array()) r.chunks.push_back(c.as_string());
    if (a["chunk_delay_ms"].is_unsigned()) r.chunk_delay = std::chrono::milliseconds(a["chunk_delay_ms"].as_unsigned());
    r.chunk_sent = [state](std::size_t n) { append_line(state + "/sent", std::to_string(n)); };
  }
  if (a["endless"].is_string()) {
    r.next_chunk = [piece = a["endless"].as_string()](std::size_t) -> std::optional<std::string> { return piece; };
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const char* state_env = std::getenv("FAKE_LLAMA_SERVER_STATE");
  if (!state_env) {
    std::cerr << "FAKE_LLAMA_SERVER_STATE is not set\n";
    return 2;
  }
  const std::string state = state_env;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::size_t n = line_count(state + "/log") + 1;
  {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.field("program", std::string(argv[0]));
    w.field("argv", args);
    w.field("pid", static_cast<std::int64_t>(::getpid()));
    w.end_object();
    append_line(state + "/log", line);
  }
  std::string scenario_text = read_all(state + "/" + std::to_string(n));
  if (scenario_text.empty()) scenario_text = read_all(state + "/each");
  json::Value scenario = json::Object{};
  if (!scenario_text.empty()) {
    auto parsed = json::parse(scenario_text);
    if (!parsed) {
      std::cerr << "unreadable scenario\n";
      return 2;
    }
    scenario = std::move(*parsed);
  }

  const std::string err = scenario["stderr"].is_string() ? scenario["stderr"].as_string()
                                                          : "launch " + std::to_string(n) + "\n";
  std::fputs(err.c_str(), stderr);
  std::fflush(stderr);
  if (!args.empty() && args[0] == "--list-devices") {
    const std::string listing = scenario["stdout"].is_string()
                                    ? scenario["stdout"].as_string()
                                    : "Available devices:\n  CUDA0: Fake GPU (8192 MiB, 8000 MiB free)\n";
    std::fputs(listing.c_str(), stdout);
    std::fflush(stdout);
  }
  if (scenario["hang"].is_bool() && scenario["hang"].as_bool()) {
    for (;;) ::pause();
  }
  if (scenario["exit"].is_unsigned()) return static_cast<int>(scenario["exit"].as_unsigned());
  if (!args.empty() && args[0] == "--list-devices") return 0;

  const std::string key = arg_after(args, "--api-key");
  const auto port = static_cast<std::uint16_t>(std::stoi(arg_after(args, "--port")));
  std::mutex m;
  Turns health{scenario["health"].is_array() ? scenario["health"].as_array() : json::Array{200}};
  Turns chat{scenario["chat"].is_array() ? scenario["chat"].as_array()
                                         : json::Array{json::Object{{"content", R"({"description":"","tags":[]})"}}}};
  auto record = [&](const HttpRequest& r) {
    json::Value line = json::Object{{"authorization", r.header("authorization").value_or("")},
                                    {"body", r.body},
                                    {"method", r.method},
                                    {"path", r.path()}};
    append_line(state + "/requests", json::to_string(line));
  };
  lumenarch::testing::LoopbackServer server(port);
  server.route("GET", "/health", [&](const HttpRequest& r) {
    std::lock_guard lock(m);
    record(r);
    const json::Value& s = health.take();
    const unsigned status = s.is_unsigned() ? static_cast<unsigned>(s.as_unsigned()) : 200;
    return HttpResponse{.status = status, .body = status < 300 ? R"({"status":"ok"})" : R"({"status":"loading"})"};
  });
  server.route("POST", "/v1/chat/completions", [&](const HttpRequest& r) {
    std::lock_guard lock(m);
    record(r);
    if (r.header("authorization") != "Bearer " + key)
      return HttpResponse{.status = 401, .body = R"({"error":{"message":"Invalid API Key"}})"};
    return chat_answer(chat.take(), state);
  });
  for (;;) ::pause();
}
