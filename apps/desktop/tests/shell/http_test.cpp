// HTTP transfers awaited by real tasks against the loopback test servers.
#include "shell/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "shell/asio_runtime.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumenarch::testing::eventually;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::RefusedPort;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;

// How an awaited send ended: the result, or thrown operation_aborted.
struct Sent {
  // Two layers: the optional is empty when send threw instead of returning, and the HttpResult
  // inside holds either a response or an error. Tests therefore check s.result before they look
  // into *s.result.
  std::optional<net::HttpResult> result;
  // Set only for operation_aborted. Any other system_error leaves this false and result empty,
  // which reply() reports as "no answer".
  bool aborted = false;
};

// Pairs the task's handle with the future of its end, so a test can cancel the task and still
// learn how the awaited send finished.
struct Running {
  TaskHandle handle;
  std::future<Sent> end;

  // Call this once per Running, because the future gives up its value. When the bound passes, the
  // test is marked as failed and an empty Sent comes back, so the caller goes on instead of
  // hanging.
  Sent get(std::chrono::milliseconds bound = 15s) {
    if (end.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the send did not end within the bound";
      return {};
    }
    return end.get();
  }
};

// The parameters are taken by value because start() returns while the transfer is still going;
// references into its frame would dangle. The shared promise is the only way the outcome leaves
// the coroutine.
asio::awaitable<void> sending(net::HttpClient client, net::HttpRequest req, std::shared_ptr<std::promise<Sent>> out) {
  Sent s;
  try {
    s.result = co_await http::send(std::move(client), std::move(req));
  } catch (const boost::system::system_error& e) {
    s.aborted = e.code() == asio::error::operation_aborted;
  }
  // Reached after a normal return and after a caught system_error alike, so the waiting test hears
  // about an abort as promptly as about a reply.
  out->set_value(std::move(s));
}

// Returns as soon as the task is spawned, without waiting for the transfer. Tests can thus keep
// several sends in flight and collect them later through Running::get().
Running start(Runtime& rt, net::HttpClient client, net::HttpRequest req) {
  auto out = std::make_shared<std::promise<Sent>>();
  auto f = out->get_future();
  return Running{spawn_task(rt, sending(std::move(client), std::move(req), out)), std::move(f)};
}

// Throws rather than using an ASSERT macro, since those can only be used in functions that return
// void.
net::HttpClient make_client(net::ClientOptions o = {}) {
  auto c = net::HttpClient::create(o);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

net::HttpRequest get(std::string url) {
  net::HttpRequest r;
  r.url = std::move(url);
  return r;
}

// The reply of a send that must have succeeded.
net::HttpResponse reply(Sent s) {
  // Must come before the next check: dereferencing an empty optional is undefined. The message
  // tells a cancelled send from one that ended in some other way without a result.
  if (!s.result) throw std::runtime_error(s.aborted ? "aborted" : "no answer");
  if (!*s.result) throw std::runtime_error("failed: " + s.result->error().message);
  return std::move(**s.result);
}

// A port nothing listens on, held for the whole run.
std::uint16_t dead_port() {
  // Built on the first call and shared by later ones, so every test that asks gets the same
  // refused port.
  static const RefusedPort held;
  return held.port();
}

// A loopback listener that never accepts, its queue filled: a further
// connection attempt is left unanswered until the client gives up.
struct FullBacklog {
  int listener = -1;
  std::vector<int> queued;
  std::uint16_t port = 0;

  // Leaves sin_port at zero so that the kernel picks a free port, then reads the choice back with
  // getsockname. The same address then serves for the connections that fill the queue.
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Linux still queues a connection with a backlog of 0, so a single one would not be enough.
    // The sockets are non-blocking because connect would otherwise hang here on the attempt that
    // gets no answer.
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      queued.push_back(c);
    }
    // Gives the handshakes time to take their places in the queue before a test makes its own
    // attempt, which could otherwise still be accepted.
    std::this_thread::sleep_for(100ms);
  }
  // The queued sockets are closed only here, so the pending attempts stay in place for as long as
  // a test needs the port to be unresponsive.
  ~FullBacklog() {
    for (int c : queued) ::close(c);
    ::close(listener);
  }
};

// Each case registers its own method on the same path, sends one request through the shared
// client, and then compares both directions: the reply as the client read it and the request as
// the server recorded it.
TEST(Http, SendsMethodHeadersAndBodyAndReadsTheReply) {
  Runtime rt(2, 2);
  LoopbackServer server;
  auto client = make_client();
  struct Case {
    std::string method;
    std::string body;
    net::HttpHeaders headers;
    // nullopt means the header must be absent, not merely empty. The POST and PATCH cases that
    // have a body but no headers would catch a default form type added on the way.
    std::optional<std::string> content_type;  // as the server saw it
  };
  const std::vector<Case> cases = {
      {"POST", R"({"prompt":"猫"})", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
       "application/json"},
      {"POST", "raw bytes", {}, std::nullopt},  // no form type made up
      {"PUT", "", {{"X-Empty", ""}}, std::nullopt},
      {"DELETE", "", {}, std::nullopt},
      {"GET", "", {{"Accept", "text/plain"}}, std::nullopt},
      {"PATCH", "x=1", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    server.route(c.method, "/v1/item", HttpResponse{.status = 201, .headers = {{"X-Reply", "yes"}},
                                                    .body = "answer to " + c.method});
    net::HttpRequest req = get(server.url("/v1/item?q=1"));
    req.method = c.method;
    req.body = c.body;
    req.headers = c.headers;
    const auto r = reply(start(rt, client, req).get());
    EXPECT_EQ(r.status, 201u) << c.method;
    // Looked up in lower case although the server sends X-Reply, so header names must match
    // without regard to case.
    EXPECT_EQ(r.header("x-reply"), "yes") << c.method;
    EXPECT_EQ(r.body, "answer to " + c.method);
    EXPECT_EQ(r.url, server.url("/v1/item?q=1"));
    EXPECT_FALSE(r.stopped);
    // The last record belongs to this case because each send is awaited before the next one
    // starts.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/v1/item?q=1");
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.header("content-type"), c.content_type) << c.method;
    // An Expect header asks the server for an interim 100 reply before the body is sent, so its
    // absence is checked for every method.
    EXPECT_EQ(seen.header("expect"), std::nullopt) << c.method;
    // The PUT case's X-Empty has an empty value and must still arrive; a dropped header would read
    // as nullopt, which does not equal "".
    for (const auto& [k, v] : c.headers) EXPECT_EQ(seen.header(k), v) << c.method << " " << k;
  }
  // Every send has been awaited by now, so a count above zero would mean that a finished transfer
  // was still being tracked.
  EXPECT_EQ(client.running(), 0u);
}

TEST(Http, RefusesHeadersThatCouldSplitTheRequestAndOtherSchemes) {
  Runtime rt(1, 1);
  LoopbackServer server;
  auto client = make_client();
  // Four copies of a valid request, each spoiled in one way: a line break in a header value, one
  // in a header name, a file URL, and a raw body given together with multipart parts.
  std::vector<net::HttpRequest> bad(4, get(server.url("/x")));
  bad[0].headers = {{"X-A", "v\r\nX-Injected: 1"}};
  bad[1].headers = {{"X-A\nB", "v"}};
  bad[2].url = "file:///etc/passwd";
  bad[3].body = "both";
  bad[3].multipart = {{.name = "a", .value = "b"}};
  for (auto& req : bad) {
    const Sent s = start(rt, client, req).get();
    // A refusal comes back as an error value of kind other, not as an exception, so result has to
    // be filled even though nothing was sent.
    ASSERT_TRUE(s.result);
    ASSERT_FALSE(*s.result) << req.url;
    EXPECT_EQ(s.result->error().kind, net::HttpErrorKind::other) << s.result->error().message;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Each failing case is timed against a 5 s ceiling. The server's delays reach or exceed that, so a
// transfer that ended sooner was stopped by a limit or an immediate error, not by the server
// finishing.
TEST(Http, FailuresAreClassedTimeoutConnectOrOther) {
  Runtime rt(2, 2);
  LoopbackServer server;
  server.route("GET", "/slow", HttpResponse{.body = "late", .delay = 20s});
  server.route("GET", "/trickle", HttpResponse{.chunks = {"a", "b", "c"}, .chunk_delay = 5s});
  server.route("GET", "/ok", HttpResponse{.body = "ok"});
  // The client's default limit, and a request's own replacing it.
  auto client = make_client({.timeout = 400ms});
  struct Case {
    std::string name;
    net::HttpRequest req;
    net::HttpErrorKind kind;
  };
  // 200 ms on the request itself takes the place of the client's 400 ms default, while /slow would
  // answer only after 20 s.
  net::HttpRequest own_limit = get(server.url("/slow"));
  own_limit.timeout = 200ms;
  FullBacklog backlog;
  net::HttpRequest connect_limit = get("http://127.0.0.1:" + std::to_string(backlog.port) + "/");
  // The overall limit is deliberately long: with 20 s here, only the 300 ms connect limit can end
  // the attempt within the 5 s ceiling.
  connect_limit.timeout = 20s;
  connect_limit.connect_timeout = 300ms;
  net::HttpRequest longer = get(server.url("/ok"));
  longer.timeout = 30s;
  // In the last case replace(0, 4, "gopher") swaps the leading http of the server's URL for
  // another scheme and leaves the host and port as they are.
  const std::vector<Case> cases = {
      {"waiting for the head", get(server.url("/slow")), net::HttpErrorKind::timeout},
      {"in the middle of the body", get(server.url("/trickle")), net::HttpErrorKind::timeout},
      {"the request's own limit", own_limit, net::HttpErrorKind::timeout},
      // A connection that times out is a time-out first.
      {"connecting", connect_limit, net::HttpErrorKind::timeout},
      {"refused", get("http://127.0.0.1:" + std::to_string(dead_port()) + "/"), net::HttpErrorKind::connect},
      {"not http", get(server.url("/").replace(0, 4, "gopher")), net::HttpErrorKind::other},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    const Sent s = start(rt, client, c.req).get();
    EXPECT_LT(Clock::now() - t0, 5s) << c.name;
    ASSERT_TRUE(s.result) << c.name;
    ASSERT_FALSE(*s.result) << c.name;
    EXPECT_EQ(s.result->error().kind, c.kind) << c.name << ": " << s.result->error().message;
    EXPECT_FALSE(s.result->error().message.empty());
  }
  // The same client must still work after all those failures, here with a request limit longer
  // than its default.
  EXPECT_EQ(reply(start(rt, client, longer).get()).body, "ok");
}

TEST(Http, CancellingTheTaskAbortsTheTransferMidBody) {
  Runtime rt(1, 1);
  LoopbackServer server;
  // The 20 s gap parks the transfer after the first chunk, which leaves plenty of time to cancel
  // in the middle of the body.
  server.route("GET", "/download", HttpResponse{.chunks = {"first|", "second|", "third"}, .chunk_delay = 20s});
  auto client = make_client();
  struct Seen {
    std::mutex m;
    std::string body;
  };
  // Shared ownership lets the callback and the test both hold the record whichever finishes first.
  // The mutex is needed because the test polls the string while the callback may be appending to
  // it.
  auto seen = std::make_shared<Seen>();
  net::HttpRequest req = get(server.url("/download"));
  req.on_chunk = [seen](const net::HttpHead& head, std::string_view chunk) {
    std::lock_guard lock(seen->m);
    seen->body += std::to_string(head.status) + ":" + std::string(chunk);
    return true;
  };
  Running run = start(rt, client, req);
  // Cancelling before a chunk has arrived would test an earlier stage, so the test first waits
  // until the body has visibly begun.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->m);
    return !seen->body.empty();
  }));
  const auto t0 = Clock::now();
  run.handle.cancel();
  const Sent s = run.get(5s);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(s.aborted);
  EXPECT_FALSE(s.result);
  // Polled rather than checked at once: the promise is fulfilled inside the coroutine, a moment
  // before the task itself has finished.
  EXPECT_TRUE(eventually([&] { return run.handle.done(); }));
  EXPECT_EQ(client.running(), 0u);
  std::lock_guard lock(seen->m);
  // Each call adds the status and its chunk, so one delivery of "first|" reads as "200:first|".
  // Anything more would mean that a chunk was handed over after the cancel.
  EXPECT_EQ(seen->body, "200:first|");
}

TEST(Http, DroppingTheLastClientEndsItsTransfersAsCancelled) {
  LoopbackServer server;
  server.route("GET", "/slow", HttpResponse{.body = "late", .delay = 20s});
  // Declared outside the inner block because the callback holds it by reference and runs, at the
  // latest, while the client is being destroyed.
  std::promise<net::HttpResult> done;
  {
    auto client = make_client();
    client.start(get(server.url("/slow")), [&done](net::HttpResult r) { done.set_value(std::move(r)); });
    // Makes sure the request is in flight before the client goes out of scope; otherwise the test
    // might only cover a transfer that had not started.
    ASSERT_TRUE(server.wait_for_requests(1));
  }
  auto f = done.get_future();
  // A zero wait is the point of the check: the callback must already have run by the time the
  // client's destructor returned.
  ASSERT_EQ(f.wait_for(0ms), std::future_status::ready);
  const auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::HttpErrorKind::cancelled);
}

// Sends 64 pieces of 16384 bytes, 1048576 in all, through a receiver that either takes everything
// or asks to stop at 100000 bytes. Stopping counts as success: the reply has its status and the
// stopped flag, not an error.
TEST(Http, AStreamHandsOverEveryByteOrStopsWhereTheReceiverSays) {
  Runtime rt(1, 1);
  LoopbackServer server;
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 64; ++i) {
    // Neighbouring pieces use different letters, so a lost, repeated or swapped piece shows up
    // when the contents are compared.
    pieces.push_back(std::string(16384, static_cast<char>('a' + i % 26)));
    whole += pieces.back();
  }
  server.route("GET", "/big", HttpResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .chunks = pieces});
  auto client = make_client();
  struct Case {
    std::string name;
    std::size_t stop_at;  // bytes after which the receiver says stop; 0 never
    bool stopped;
  };
  for (const Case& c : {Case{"whole", 0, false}, Case{"stopped", 100000, true}}) {
    auto got = std::make_shared<std::string>();
    auto calls_after_stop = std::make_shared<int>(0);
    net::HttpRequest req = get(server.url("/big"));
    req.on_chunk = [got, calls_after_stop, c](const net::HttpHead& head, std::string_view chunk) {
      // Once the stored size has reached the limit, the previous call has already returned false.
      // Coming in here with that size therefore proves a call after the stop.
      if (c.stop_at && got->size() >= c.stop_at) ++*calls_after_stop;
      EXPECT_EQ(head.status, 200u);
      EXPECT_EQ(head.header("content-type"), "application/octet-stream");
      got->append(chunk);
      // True asks for more data. The size is tested after the append, so the chunk that crosses
      // the limit is kept whole and the total may end somewhat above 100000.
      return c.stop_at == 0 || got->size() < c.stop_at;
    };
    const auto r = reply(start(rt, client, req).get());
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.stopped, c.stopped) << c.name;
    // What went to on_chunk is not collected a second time in the reply.
    EXPECT_TRUE(r.body.empty()) << c.name;
    EXPECT_EQ(*calls_after_stop, 0) << c.name;
    if (c.stop_at) {
      EXPECT_GE(got->size(), c.stop_at);
      EXPECT_LT(got->size(), whole.size());
      // The exact stopping point depends on how the bytes were split into chunks, so the test asks
      // only for an unbroken prefix of the whole.
      EXPECT_EQ(*got, whole.substr(0, got->size()));
    } else {
      EXPECT_EQ(*got, whole);
    }
  }
}

TEST(Http, ABodyPastItsBoundEndsTheTransferAsTooLarge) {
  Runtime rt(1, 1);
  LoopbackServer server;
  // 262144 bytes, the number the error message below spells out. The bound is inclusive: a body of
  // exactly this size passes and one byte more fails.
  constexpr std::uint64_t kBound = 256 * 1024;
  server.route("GET", "/exact", HttpResponse{.body = std::string(kBound, 'e')});
  server.route("GET", "/announced", HttpResponse{.body = std::string(kBound + 1, 'a')});
  // Never runs dry: four chunks of 65536 bytes reach the bound exactly and the fifth goes past it.
  // Only the client's own check can end this transfer.
  server.route("GET", "/endless", HttpResponse{.next_chunk = [](std::size_t) { return std::string(65536, 'x'); }});
  auto client = make_client();
  struct Case {
    std::string name;
    std::string path;
    bool streamed;
    bool too_large;
  };
  const Case cases[] = {
      {"collected, as long as the bound", "/exact", false, false},
      {"streamed, as long as the bound", "/exact", true, false},
      {"collected, a length announced past it", "/announced", false, true},
      {"collected, a body without end", "/endless", false, true},
      {"streamed, a body without end", "/endless", true, true},
  };
  for (const Case& c : cases) {
    // Stays at 0 for collected cases, so the upper check on it has meaning only for streamed ones,
    // where it shows that no byte past the bound reached the receiver.
    auto handed = std::make_shared<std::uint64_t>(0);
    net::HttpRequest req = get(server.url(c.path));
    req.max_body = kBound;
    if (c.streamed) {
      req.on_chunk = [handed](const net::HttpHead&, std::string_view chunk) {
        *handed += chunk.size();
        return true;
      };
    }
    Sent s = start(rt, client, req).get();
    ASSERT_TRUE(s.result) << c.name;
    EXPECT_LE(*handed, kBound) << c.name;
    if (!c.too_large) {
      ASSERT_TRUE(*s.result) << c.name << ": " << s.result->error().message;
      // The full count sits in a different place for each form: in the receiver's tally when
      // streamed, in the reply's body when collected.
      EXPECT_EQ(c.streamed ? *handed : (*s.result)->body.size(), kBound) << c.name;
      continue;
    }
    ASSERT_FALSE(*s.result) << c.name;
    EXPECT_TRUE(s.result->error().is_too_large()) << c.name;
    EXPECT_EQ(s.result->error().message, "the reply's body is larger than 262144 bytes") << c.name;
  }
}

TEST(Http, ContentRangeValues) {
  struct Case {
    std::string text;
    std::optional<net::ContentRange> range;
  };
  // Positions are inclusive, so 100-199/200 ends on the last byte, while a total of 150
  // contradicts a last position of 199. The unit matches in any letter case and * stands for an
  // unknown total. A reversed range, a missing range, a missing total, another unit and a signed
  // number are all refused.
  const Case cases[] = {
      {"bytes 100-199/200", net::ContentRange{100, 199, 200}},
      {"Bytes 0-0/*", net::ContentRange{0, 0, std::nullopt}},
      {"bytes 100-199/150", std::nullopt},
      {"bytes 199-100/200", std::nullopt},
      {"bytes */200", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes 1-2", std::nullopt},
      {"bytes -1-2/9", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = net::parse_content_range(c.text);
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->first, c.range->first) << c.text;
    EXPECT_EQ(got->last, c.range->last) << c.text;
    EXPECT_EQ(got->total, c.range->total) << c.text;
  }
}

// One part as it stood on the wire; the header values are kept as raw text so that the tests can
// compare quoting and parameter order exactly.
struct Part {
  std::string disposition;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of a multipart/form-data body, as a server reads them.
std::vector<Part> parse_multipart(const std::string& content_type, const std::string& body) {
  // A malformed body gives an empty list, never a partial one, so the caller's check on the number
  // of parts catches it. Everything after "boundary=" is taken as the boundary, which requires it
  // to be unquoted and the last parameter.
  const std::string key = "boundary=";
  const auto b = content_type.find(key);
  if (!content_type.starts_with("multipart/form-data") || b == std::string::npos) return {};
  const std::string delim = "--" + content_type.substr(b + key.size());
  std::vector<Part> parts;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes straight after a delimiter mark the closing one, the only way out of the loop
    // that returns parts.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter, not to the data, so it is part
    // of the search text. If head_end was not found, this search fails too and the check below
    // covers both.
    const auto next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    Part p;
    std::size_t line = pos;
    while (line < head_end) {
      const auto eol = std::min(body.find("\r\n", line), head_end);
      const std::string h = body.substr(line, eol - line);
      // 21 and 14 are the lengths of the two prefixes, including the colon and the space. The
      // match is case-sensitive.
      if (h.starts_with("Content-Disposition: ")) p.disposition = h.substr(21);
      if (h.starts_with("Content-Type: ")) p.content_type = h.substr(14);
      line = eol + 2;
    }
    // Skips the four bytes of the blank line and stops before the line break at next. For a head
    // ending at 50 and next at 60, that is 6 bytes starting at 54.
    p.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(p));
    // Steps over the line break so that pos lands on the delimiter, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

TEST(Http, MultipartFormAsTheServerParsedIt) {
  Runtime rt(1, 1);
  LoopbackServer server;
  server.route("POST", "/upload", HttpResponse{.body = "stored"});
  TempDir dir;
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Since 7 and 256 share no factor, the low byte of i * 7 runs through all 256 values, zero
  // included. Any text conversion on the way would change the data.
  for (int i = 0; i < 3000; ++i) png += static_cast<char>(i * 7);
  lumenarch::testing::write_file(dir / "ref one.png", png);
  lumenarch::testing::write_file(dir / "mask.bin", std::string("\0\1\2", 3));
  auto client = make_client();
  net::HttpRequest req = get(server.url("/upload"));
  req.method = "POST";
  // Covers the four shapes of a part: a plain value, a file named after its path, a file sent
  // under another name, and a value with its own content type.
  req.multipart = {
      {.name = "prompt", .value = "一只猫"},
      {.name = "image", .file = dir / "ref one.png", .content_type = "image/png"},
      {.name = "mask", .file = dir / "mask.bin", .file_name = "mask.png", .content_type = "image/png"},
      {.name = "meta", .value = R"({"n":1})", .content_type = "application/json"},
  };
  EXPECT_EQ(reply(start(rt, client, req).get()).body, "stored");
  const auto seen = server.requests().at(0);
  const auto parts = parse_multipart(seen.header("content-type").value_or(""), seen.body);
  ASSERT_EQ(parts.size(), 4u) << seen.body.substr(0, 400);
  EXPECT_EQ(parts[0].disposition, R"(form-data; name="prompt")");
  EXPECT_EQ(parts[0].content_type, std::nullopt);
  EXPECT_EQ(parts[0].data, "一只猫");
  EXPECT_EQ(parts[1].disposition, R"(form-data; name="image"; filename="ref one.png")");
  EXPECT_EQ(parts[1].content_type, "image/png");
  // Compared through EXPECT_TRUE so that a mismatch does not print thousands of binary bytes.
  EXPECT_TRUE(parts[1].data == png);
  EXPECT_EQ(parts[2].disposition, R"(form-data; name="mask"; filename="mask.png")");
  EXPECT_EQ(parts[2].data, std::string("\0\1\2", 3));
  EXPECT_EQ(parts[3].content_type, "application/json");
  EXPECT_EQ(parts[3].data, R"({"n":1})");

  // A file part that cannot be read fails before anything is sent.
  req.multipart = {{.name = "image", .file = dir / "missing.png"}};
  const Sent s = start(rt, client, req).get();
  ASSERT_TRUE(s.result && !*s.result);
  EXPECT_EQ(s.result->error().kind, net::HttpErrorKind::other);
  EXPECT_NE(s.result->error().message.find("missing.png"), std::string::npos) << s.result->error().message;
  // Still the one upload from above, so the missing file was noticed before a request reached the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Http, RedirectsAreFollowedHttpsOnlyOrNotAtAll) {
  Runtime rt(1, 1);
  LoopbackServer server;
  server.route("GET", "/from", HttpResponse{.status = 302, .headers = {{"Location", server.url("/to")}}});
  server.route("GET", "/to", HttpResponse{.body = "arrived"});
  auto client = make_client();
  // Builds a fresh request for each policy, so the three runs differ in nothing but how they treat
  // the redirect.
  auto with = [&](net::Redirects policy) {
    net::HttpRequest r = get(server.url("/from"));
    r.redirects = policy;
    return start(rt, client, r).get();
  };

  const auto followed = reply(with(net::Redirects::follow));
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, server.url("/to"));

  // Without following, the 302 is itself a successful reply, and its Location header is left for
  // the caller to read.
  const auto kept = reply(with(net::Redirects::none));
  EXPECT_EQ(kept.status, 302u);
  EXPECT_EQ(kept.header("location"), server.url("/to"));

  // The policy governs the hop, not the first address: /from is plain http and is still requested.
  // Following and not following made 2 + 1 = 3 requests, so this run must bring the count to 4.
  const auto before = server.requests().size();
  const Sent refused = with(net::Redirects::https_only);
  ASSERT_TRUE(refused.result);
  ASSERT_FALSE(*refused.result);
  EXPECT_EQ(refused.result->error().kind, net::HttpErrorKind::other);
  EXPECT_NE(refused.result->error().message.find("not https was refused"), std::string::npos)
      << refused.result->error().message;
  ASSERT_EQ(server.requests().size(), before + 1);
  EXPECT_EQ(server.requests().back().target, "/from");
}

TEST(Http, ProxiesComeFromTheEnvironmentButNeverServeLoopback) {
  Runtime rt(1, 1);
  LoopbackServer server;
  server.route("GET", "/direct", HttpResponse{.body = "direct"});
  LoopbackServer proxy;
  // Registered under a full URL because a client puts the absolute address in the request line
  // when it talks to an HTTP proxy. Names under .invalid never resolve, so this reply can only
  // come through the proxy.
  proxy.route("GET", "http://images.invalid/cat.png", HttpResponse{.body = "via proxy"});
  // Proxy settings in the shell that runs the tests would otherwise change which way a request
  // goes.
  ScopedEnv no_lower("no_proxy", nullptr), no_upper("NO_PROXY", nullptr), all("ALL_PROXY", nullptr),
      all_lower("all_proxy", nullptr);
  // Created before either http_proxy value is set, yet used with both, so the environment has to
  // be read after the client is created.
  auto client = make_client();
  {
    // A dead proxy: loopback addresses never go near it.
    const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
    ScopedEnv http("http_proxy", dead.c_str());
    for (const std::string& url : {server.url("/direct"), "http://localhost:" + std::to_string(server.port()) + "/direct"}) {
      EXPECT_EQ(reply(start(rt, client, get(url)).get()).body, "direct") << url;
    }
  }
  {
    const std::string live = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv http("http_proxy", live.c_str());
    EXPECT_EQ(reply(start(rt, client, get("http://images.invalid/cat.png")).get()).body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://images.invalid/cat.png");
    // Every loopback address goes direct, even where nothing listens.
    const std::string port = std::to_string(dead_port());
    // The two dead addresses prove the route by failing: a connect error means the client went
    // there directly, whereas the live proxy would have given some HTTP answer.
    for (const std::string& url : {server.url("/direct"), "http://127.9.8.7:" + port + "/", "http://[::1]:" + port + "/"}) {
      const Sent s = start(rt, client, get(url)).get();
      ASSERT_TRUE(s.result) << url;
      if (url == server.url("/direct")) {
        EXPECT_TRUE(*s.result) << url;
      } else {
        ASSERT_FALSE(*s.result) << url;
        EXPECT_EQ(s.result->error().kind, net::HttpErrorKind::connect) << url << ": " << s.result->error().message;
      }
    }
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

// Trust in the extra CA needs both settings at once: its file in one variable and "1" in the
// other. A missing flag or "0" leaves the server untrusted, and so does a file that holds some
// other CA.
TEST(Http, TlsTrustsTheTestCaOnlyThroughTheTestSetting) {
  Runtime rt(1, 1);
  TestCa ca;
  TestCa stranger("Another Test CA");
  LoopbackServer server(ca);
  server.route("GET", "/secure", HttpResponse{.body = "over tls"});
  server.route("GET", "/hop", HttpResponse{.status = 302, .headers = {{"Location", server.url("/secure")}}});
  // Named strings rather than temporaries, because the cases keep bare pointers from c_str() and
  // use them throughout the loop.
  const std::string ca_file = ca.ca_file().string(), stranger_file = stranger.ca_file().string();
  struct Case {
    std::string name;
    const char* ca_env;
    const char* test_env;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the system's CAs", nullptr, "1", false},
      {"the test CA in a test run", ca_file.c_str(), "1", true},
      {"the test CA outside a test run", ca_file.c_str(), nullptr, false},
      {"the test CA with the test flag off", ca_file.c_str(), "0", false},
      {"another CA", stranger_file.c_str(), "1", false},
  };
  for (const auto& c : cases) {
    // Set before the client is made and scoped to one round, so each case gets a client created
    // under its own settings.
    ScopedEnv ca_env(std::string(net::kTestCaFileEnv), c.ca_env), test_env("LUMENARCH_TEST", c.test_env);
    auto client = make_client();
    net::HttpRequest req = get(server.url("/hop"));
    // The hop leads to another https address, so this policy lets it through and the trusted case
    // ends at /secure.
    req.redirects = net::Redirects::https_only;
    const Sent s = start(rt, client, req).get();
    ASSERT_TRUE(s.result) << c.name;
    if (c.trusted) {
      ASSERT_TRUE(*s.result) << c.name << ": " << s.result->error().message;
      EXPECT_EQ((*s.result)->body, "over tls") << c.name;
    } else {
      ASSERT_FALSE(*s.result) << c.name;
      EXPECT_EQ(s.result->error().kind, net::HttpErrorKind::connect) << c.name << ": " << s.result->error().message;
    }
  }
  // Only the trusted case got through the handshake: the hop and its target.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Transfers wait on the client's thread, not on the runtime's or the pool's:
// with one of each, many slow replies overlap.
TEST(Http, SlowTransfersHoldNoRuntimeOrPoolThread) {
  Runtime rt(1, 1);
  LoopbackServer server;
  // Six of these one after another would take 4.2 s. The 2.5 s ceiling at the end can therefore be
  // met only if they overlap.
  server.route("GET", "/slow", HttpResponse{.body = "late", .delay = 700ms});
  auto client = make_client();
  const auto t0 = Clock::now();
  std::vector<Running> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(start(rt, client, get(server.url("/slow"))));
  // Meanwhile the pool and the runtime still take work.
  std::promise<void> pool_ran;
  // The 300 ms wait is shorter than a reply's 700 ms delay, so the pool has to take this work
  // while the transfers are still waiting.
  rt.spawn_blocking([&] { pool_ran.set_value(); });
  EXPECT_EQ(pool_ran.get_future().wait_for(300ms), std::future_status::ready);
  for (auto& r : runs) EXPECT_EQ(reply(r.get()).body, "late");
  EXPECT_LT(Clock::now() - t0, 2500ms);
}

}  // namespace
}  // namespace lumenarch::shell
