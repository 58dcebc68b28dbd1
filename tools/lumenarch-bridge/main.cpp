// lumenarch-bridge: one call through the command bridge of a running
// lumenarch-desktop, for people and scripts.
//
//   lumenarch-bridge [options] COMMAND [ARGS_JSON]
//   lumenarch-bridge --events
//
// Prints the reply's value as compact JSON (a raw-bytes answer: the bytes
// themselves) and exits 0 for ok; an error answer goes to standard error
// with status 1, and 2 says the call could not be made.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/vocabulary.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/bridge_wire.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace {

constexpr const char* kUsage =
    "usage: lumenarch-bridge [--socket PATH] [--window LABEL] [--webview LABEL] [--events] [--bytes FILE]\n"
    "                        COMMAND [ARGS_JSON]\n"
    "       lumenarch-bridge [--socket PATH] --events\n"
    "  --socket PATH   the bridge socket (default: $LUMENARCH_BRIDGE_SOCKET, else bridge.sock\n"
    "                  in the app data folder)\n"
    "  --window LABEL  the calling window (default: main)\n"
    "  --webview LABEL the calling child webview of that window (default: its own page)\n"
    "  --events        print events (one JSON line each) as they arrive; without a\n"
    "                  command, until the application goes away\n"
    "  --bytes FILE    send the file's bytes as the raw payload instead of ARGS_JSON\n";

// Returns the exit status 2, so a caller can report a wrong call and leave main in one statement.
int usage(const char* why) {
  if (why) std::fprintf(stderr, "lumenarch-bridge: %s\n", why);
  std::fputs(kUsage, stderr);
  return 2;
}

// send may take only part of the data, so the loop goes on from the offset: if 4 of 10 bytes went
// out, the next call sends the remaining 6. MSG_NOSIGNAL makes a closed connection a false result
// here instead of a SIGPIPE that ends the process.
bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumenarch;
  std::string socket, window = "main", webview, bytes_file, cmd, args_text = "{}";
  bool events = false, have_args = false;
  int i = 1;
  // Options must stand before the command: the first word that is no option ends the loop, and
  // what follows is read as command and arguments.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop's own step then passes it: with "--socket" at 1 the
    // value is at 2 and parsing goes on at 3. Null means that the command line ended too early.
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (a == "--socket") {
      const char* v = next("PATH");
      if (!v) return usage("--socket needs a path");
      socket = v;
    } else if (a == "--window") {
      const char* v = next("LABEL");
      if (!v) return usage("--window needs a label");
      window = v;
    } else if (a == "--webview") {
      const char* v = next("LABEL");
      if (!v) return usage("--webview needs a label");
      webview = v;
    } else if (a == "--bytes") {
      const char* v = next("FILE");
      if (!v) return usage("--bytes needs a file");
      bytes_file = v;
    } else if (a == "--events") {
      events = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.starts_with("--")) {
      return usage(("unknown option " + a).c_str());
    } else {
      break;
    }
  }
  if (i < argc) cmd = argv[i++];
  if (i < argc) {
    args_text = argv[i++];
    have_args = true;
  }
  if (i < argc) return usage("too many arguments");
  // Without a command only --events makes sense; the request line then stays empty and nothing is
  // sent.
  if (cmd.empty() && !events) return usage("no command given");
  if (have_args && !bytes_file.empty()) return usage("give ARGS_JSON or --bytes, not both");

  std::string line;
  if (!cmd.empty()) {
    std::string payload;
    if (!bytes_file.empty()) {
      std::ifstream in(bytes_file, std::ios::binary);
      if (!in) return usage(("cannot read " + bytes_file).c_str());
      std::stringstream ss;
      ss << in.rdbuf();
      // Base64 text has no quotes, backslashes or control characters, so it can stand in the JSON
      // string without escaping.
      payload = "\"bytes\":\"" + shell::wire::base64_encode(ss.str()) + "\"";
    } else {
      // Parsing here reports bad arguments before a connection is made. The value is then written
      // anew rather than copied, because a line break in the user's text would end the request
      // early.
      auto args = json::parse(args_text);
      if (!args) return usage(("ARGS_JSON is not JSON: " + args.error().display()).c_str());
      payload = "\"args\":" + json::to_string(*args);
    }
    std::string win;
    json::append_string(win, window);
    std::string name;
    json::append_string(name, cmd);
    std::string view;
    if (!webview.empty()) {
      view = ",\"webview\":";
      json::append_string(view, webview);
    }
    // append_string has already added the quotes to the names. The command ping without further
    // options gives {"id":1,"cmd":"ping","args":{},"window":"main"} and the newline that ends a
    // request.
    line = "{\"id\":1,\"cmd\":" + name + "," + payload + ",\"window\":" + win + view + "}\n";
  }

  if (socket.empty()) {
    auto p = shell::default_socket_path(std::string(kAppIdentifier));
    if (!p) return usage(p.error().display().c_str());
    socket = p->string();
  }
  auto fd = shell::connect_bridge_socket(socket);
  if (!fd) {
    std::fprintf(stderr, "lumenarch-bridge: cannot connect to %s: %s\n", socket.c_str(),
                 fd.error().display().c_str());
    return 2;
  }
  if (!line.empty() && !send_all(*fd, line)) {
    std::fprintf(stderr, "lumenarch-bridge: the application closed the connection\n");
    return 2;
  }

  // Keeps what was read but not yet handled. One read can bring several messages or a part of one,
  // so an unfinished line waits here for the next read.
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string msg = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto v = json::parse(msg);
      if (!v || !v->is_object()) continue;
      // Events share the connection with the reply and may arrive before it. They are skipped when
      // not asked for, and never taken for the answer.
      if (v->find("event")) {
        if (events) {
          std::fwrite(msg.data(), 1, msg.size(), stdout);
          std::fputc('\n', stdout);
          // Flushed at each event, so that a script reading through a pipe sees it as it arrives.
          std::fflush(stdout);
        }
        continue;
      }
      if (cmd.empty()) continue;
      // The value is printed as the application wrote it, so records keep
      // their key order: the reply is {"id":1,"ok":…} or {"id":1,"err":…}.
      const json::Value* id = v->find("id");
      // The request was sent with id 1, so a message with another id is no answer to it.
      if (!id || !(*id == json::Value(1))) continue;
      if (const json::Value* bytes = v->find("bytes"); bytes && bytes->is_string()) {
        auto raw = shell::wire::base64_decode(bytes->as_string());
        if (!raw) {
          std::fprintf(stderr, "lumenarch-bridge: the answer's bytes are not base64\n");
          return 2;
        }
        // Written without a newline, so the output holds exactly the decoded bytes.
        std::fwrite(raw->data(), 1, raw->size(), stdout);
        return 0;
      }
      for (const char* kind : {"ok", "err"}) {
        std::string prefix = std::string("{\"id\":1,\"") + kind + "\":";
        if (msg.starts_with(prefix) && msg.ends_with("}")) {
          std::string_view value(msg);
          // Cuts off the prefix and the closing brace: in {"id":1,"ok":{"a":2}} the prefix has 13
          // of 21 characters, which leaves the 7 of {"a":2}.
          value = value.substr(prefix.size(), value.size() - prefix.size() - 1);
          // An error answer is an error of this call: on standard error.
          const bool ok = std::string_view(kind) == "ok";
          std::FILE* out = ok ? stdout : stderr;
          std::fwrite(value.data(), 1, value.size(), out);
          std::fputc('\n', out);
          return ok ? 0 : 1;
        }
      }
    }
    ssize_t n = ::read(*fd, chunk, sizeof chunk);
    // A signal can interrupt the read without ending the connection, so it is tried again; end of
    // input or another error leaves the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // For a listener the end of the connection is the normal way to finish; for a command it means
  // that no reply came.
  if (cmd.empty()) return 0;
  std::fprintf(stderr, "lumenarch-bridge: the connection ended without an answer\n");
  return 2;
}
