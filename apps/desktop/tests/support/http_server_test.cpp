// The loopback HTTP(S) server, driven by libcurl as a real client would.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/test_ca.hpp"

namespace lumenarch::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Fetch {
  std::string method = "GET";
  std::string body = {};
  std::vector<std::string> headers = {};
  // The only CA trusted; none leaves libcurl's default store.
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  long timeout_ms = 10000;
};

// `status` stays 0 when no response came, and `body` keeps what arrived before a failure, so check
// `code` first.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
  std::vector<std::pair<Clock::duration, std::string>> pieces;  // when each write arrived
};

// Blocks until the transfer ends or times out. Failures are returned in `code` rather than
// reported here, as several tests expect one.
Fetched fetch(const std::string& url, const Fetch& how = {}) {
  Fetched out;
  CURL* curl = curl_easy_init();
  const auto start = Clock::now();
  // Both callbacks write through pointers to locals; that holds because curl_easy_perform() calls
  // them before it returns.
  struct Sink {
    Fetched* out;
    Clock::time_point start;
  } sink{&out, start};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Changes only the verb sent. For POST the fields set below also make libcurl send a body.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, how.method.c_str());
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, how.timeout_ms);
  // Keeps libcurl from using signals for timeouts, which matters as one test fetches from a second
  // thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (how.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, how.body.data());
    // Without an explicit size libcurl would take the length with strlen() and cut the body at its
    // first null byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(how.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : how.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl does not copy the list, so it is freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (how.ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, how.ca_file->c_str());
    // CAINFO alone would leave the default CA directory trusted as well.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The plus turns the lambda into a plain function pointer, which a variadic call like
  // curl_easy_setopt() needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* data) -> size_t {
    auto* s = static_cast<Sink*>(data);
    s->out->body.append(p, size * n);
    s->out->pieces.emplace_back(Clock::now() - s->start, std::string(p, size * n));
    // Any other count would make libcurl abort the transfer with a write error.
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* data) -> size_t {
    static_cast<std::string*>(data)->append(p, size * n);
    return size * n;
  });
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

TEST(LoopbackServer, AnswersFromItsRoutesAndKeepsWhatItReceived) {
  LoopbackServer server;
  server.route("GET", "/v1/items", HttpResponse{.status = 200, .headers = {{"X-Served-By", "test"}}, .body = "[1,2]"});
  server.route("GET", "/v1/count", [](const HttpRequest& r) {
    return HttpResponse{.status = 202, .body = "saw " + r.target};
  });
  EXPECT_EQ(server.url("/x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");

  auto items = fetch(server.url("/v1/items?page=2"));
  ASSERT_EQ(items.code, CURLE_OK) << curl_easy_strerror(items.code);
  EXPECT_EQ(items.status, 200);
  EXPECT_EQ(items.body, "[1,2]");
  EXPECT_NE(items.headers.find("X-Served-By: test\r\n"), std::string::npos) << items.headers;

  auto count = fetch(server.url("/v1/count?q=a%20b"));
  EXPECT_EQ(count.status, 202);
  // The target is kept as sent: "%20" is not decoded.
  EXPECT_EQ(count.body, "saw /v1/count?q=a%20b");

  // Method and path both select the route.
  EXPECT_EQ(fetch(server.url("/v1/items"), {.method = "DELETE"}).status, 404);
  EXPECT_EQ(fetch(server.url("/v1/other")).status, 404);

  auto seen = server.requests();
  // Two answered requests and two 404s: a request without a route is recorded too.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/items?page=2");
  EXPECT_EQ(seen[0].path(), "/v1/items");
  EXPECT_EQ(seen[0].header("HOST"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[2].method, "DELETE");
}

TEST(LoopbackServer, APostBodyAndItsHeadersArriveWhole) {
  LoopbackServer server;
  server.route("POST", "/upload", HttpResponse{.status = 201});
  // A blank line and a null byte near the start would end the body early if anything treated it as
  // header text or as a C string.
  std::string body = "head\r\n\r\n";
  body.push_back('\0');
  // 7 has no common factor with 256, so the bytes run through all 256 values; the body comes to 8
  // + 1 + 100000 = 100009 bytes.
  for (int i = 0; i < 100000; ++i) body.push_back(static_cast<char>(i * 7));
  auto r = fetch(server.url("/upload"), {.method = "POST",
                                         .body = body,
                                         .headers = {"Content-Type: application/octet-stream",
                                                     "Authorization: Bearer t-1", "X-Trace: a, b"}});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 201);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t-1");
  EXPECT_EQ(seen[0].header("x-trace"), "a, b");
  EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].header("x-absent"), std::nullopt);
}

TEST(LoopbackServer, TlsIsTrustedThroughTheTestCaOnly) {
  TestCa ca;
  // Did not issue the server's certificate, so a client trusting only this one must refuse the
  // connection.
  TestCa stranger("Another Test CA");
  LoopbackServer server(ca);
  server.route("GET", "/secure", HttpResponse{.body = "over tls"});
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.url("/secure"), "https://127.0.0.1:" + port + "/secure");
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::filesystem::path> ca_file;
    CURLcode expect;
  } cases[] = {
      {"the test CA, by address", server.url("/secure"), ca.ca_file(), CURLE_OK},
      {"the test CA, by name", "https://localhost:" + port + "/secure", ca.ca_file(), CURLE_OK},
      {"another test CA", server.url("/secure"), stranger.ca_file(), CURLE_PEER_FAILED_VERIFICATION},
      {"the system's CAs", server.url("/secure"), std::nullopt, CURLE_PEER_FAILED_VERIFICATION},
  };
  // Two of the four cases connect, which gives the two requests counted at the end.
  for (const auto& c : cases) {
    auto r = fetch(c.url, {.ca_file = c.ca_file});
    EXPECT_EQ(r.code, c.expect) << c.name << ": " << curl_easy_strerror(r.code);
    if (c.expect == CURLE_OK) {
      EXPECT_EQ(r.body, "over tls") << c.name;
    }
  }
  // Refused handshakes never become requests.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(LoopbackServer, ADelayedAnswerLetsTheClientTimeOutAndDoesNotHoldTheServer) {
  // An optional, so the test can destroy the server midway with reset() and time it.
  std::optional<LoopbackServer> server(std::in_place);
  server->route("GET", "/slow", HttpResponse{.body = "late", .delay = 30s});
  const auto start = Clock::now();
  // The client gives up after 300 ms, far below the 30 s delay; the 5 s bound below leaves room
  // for a slow machine.
  auto r = fetch(server->url("/slow"), {.timeout_ms = 300});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(r.code);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(server->wait_for_requests(1));
  // Another request is served while the first answer still waits.
  server->route("GET", "/quick", HttpResponse{.body = "now"});
  EXPECT_EQ(fetch(server->url("/quick")).body, "now");

  // The URL is built here, before the thread starts, so the thread never touches the server while
  // it is being destroyed.
  auto pending = std::async(std::launch::async, [url = server->url("/slow")] { return fetch(url); });
  // Counts /slow, /quick and the second /slow. Waiting for the third makes sure that the server is
  // stopped in the middle of an answer, not before the request came.
  ASSERT_TRUE(server->wait_for_requests(3));
  const auto stop = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - stop, 2s);
  // The client still waiting sees the connection end.
  EXPECT_NE(pending.get().code, CURLE_OK);
}

TEST(LoopbackServer, AChunkedBodyArrivesPieceByPiece) {
  LoopbackServer server;
  server.route("GET", "/download", HttpResponse{.headers = {{"Content-Type", "image/png"}},
                                                .chunks = {"first|", "second|", "third"},
                                                .chunk_delay = 300ms});
  auto r = fetch(server.url("/download"));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "first|second|third");
  EXPECT_NE(r.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r.headers;
  // At least three, since libcurl may hand over one piece in several writes.
  ASSERT_GE(r.pieces.size(), 3u);
  EXPECT_EQ(r.pieces.front().second, "first|");
  // Two pauses lie between the first piece and the last.
  EXPECT_GE(r.pieces.back().first - r.pieces.front().first, 500ms);
}

}  // namespace
}  // namespace lumenarch::testing
