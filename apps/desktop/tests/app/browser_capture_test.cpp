/*
 * Drives lm_browser_capture() against loopback servers and checks the callback of each download,
 * its bytes or error text, and the temporary files left over. The fixture points TMPDIR at its own
 * folder and gives the webview "panel" fixed cookies and a user agent. Waiter takes the callback
 * and lives on the test's stack, so tests that start a transfer wait in settled() for
 * browser_captures_pending() to reach zero before it goes.
 */
#include "../../native/browser_capture.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::native {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::TestApp;
namespace fs = std::filesystem;

// 50 × 1024 × 1024 bytes, the 50 MiB named in the error text.
constexpr std::size_t kLimit = 52428800;

struct Outcome {
  int calls = 0;
  std::size_t length = 0;
  std::string head;  // the first bytes
  // Stays as it is when the callback brings no error, so success can be compared like any error
  // text.
  std::string error = "<none>";
};

// Collects the callbacks of one download.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  Outcome out;

  static void done(void* ctx, const uint8_t* bytes, size_t length, const char* error) {
    auto* w = static_cast<Waiter*>(ctx);
    std::lock_guard lock(w->m);
    // Counted rather than flagged, so a second callback for the same download shows up as 2.
    ++w->out.calls;
    w->out.length = length;
    // Copied during the callback, so the pointer is not needed afterwards; eight bytes are enough
    // to recognise the body.
    if (bytes) w->out.head.assign(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(length, 8));
    if (error) w->out.error = error;
    w->cv.notify_all();
  }
  Outcome wait() {
    std::unique_lock lock(m);
    // If no callback comes within 20 s the untouched Outcome is returned, and its calls of 0 fails
    // the test instead of hanging it.
    cv.wait_for(lock, 20s, [&] { return out.calls > 0; });
    return out;
  }
};

// A server that answers anything with a line that is no HTTP.
class NotHttpServer {
 public:
  NotHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the system chose a free port and getsockname()
    // reported it.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      (void)::read(c, buf, sizeof buf);
      const std::string_view reply = "SSH-2.0-OpenSSH_9.2\r\nnot a web server\r\n\r\n";
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~NotHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined after the socket is shut down and closed, as the thread may still sit in accept() if
    // no client came. Destroying a joinable std::thread would end the process.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.png"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class BrowserCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv() may invalidate the pointer from getenv(). An empty
    // optional records that the variable was not set, so TearDown() removes it instead of leaving
    // the test's folder in it.
    saved_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(app_.platform().windows().create(shell::WindowConfig{}));
    shell::WebviewConfig config;
    // The same label as in view_, so the downloads act for this webview.
    config.label = "panel";
    config.url = "https://shop.test/";
    ASSERT_TRUE(app_.platform().webviews().create(app_, "main", std::move(config), {0, 0}, {400, 300}));
    views().set_cookies({{"sid", "s3cret"}, {"lang", "zh"}});
    views().set_user_agent("PanelAgent/1.0");
  }
  void TearDown() override {
    if (saved_tmp_) ::setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    ::unsetenv("LUMENARCH_TEST_CAPTURE_DIVISOR");
  }

  shell::RecordingWebviews& views() { return app_.platform_.webviews; }

  // One download to its end: the callback and the clean-up after it.
  Outcome capture(const std::string& url) {
    Waiter w;
    lm_browser_capture(&view_, url.c_str(), &w, &Waiter::done);
    Outcome out = w.wait();
    // The callback can come before the clean-up has ended. Without this wait leftovers() could
    // still see a file, and a late callback could reach a Waiter that is gone.
    settled();
    std::lock_guard lock(w.m);
    return w.out;  // with any late second call
  }

  // Waits until every download has cleaned up.
  void settled() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (browser_captures_pending() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The loop above also ends after 20 s, so this tells a finished clean-up from one that ran out
    // of time.
    EXPECT_EQ(browser_captures_pending(), 0u);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("lumenarch-browser-")) out.push_back(e.path().string());
    return out;
  }

  // Declared before app_ and therefore destroyed after it, so the folder outlasts the application.
  testing::TempDir tmp_;
  std::optional<std::string> saved_tmp_;
  TestApp app_;
  BrowserView view_{&app_, "panel"};
};

struct Refused {
  std::string name;
  std::string url;
};

TEST_F(BrowserCapture, RefusesAddressesDuringTheCall) {
  // The second address has an empty user name, so a password alone must be enough for a refusal.
  const Refused cases[] = {
      {"user name", "http://user@127.0.0.1/a.png"},
      {"password", "http://:pw@127.0.0.1/a.png"},
      {"ftp", "ftp://127.0.0.1/a.png"},
      {"no host", "file:///tmp/a.png"},
      {"not an address", "a.png"},
  };
  for (const Refused& c : cases) {
    Waiter w;
    // Nothing waits here: a callback that came later would be seen as a count of 0.
    lm_browser_capture(&view_, c.url.c_str(), &w, &Waiter::done);
    EXPECT_EQ(w.out.calls, 1) << c.name;  // before the call returned
    EXPECT_EQ(w.out.error, "图片地址无效") << c.name;
    EXPECT_EQ(w.out.length, 0u) << c.name;
  }
  Waiter w;
  lm_browser_capture(nullptr, "http://127.0.0.1/a.png", &w, &Waiter::done);
  EXPECT_EQ(w.out.error, "图片地址无效");
  EXPECT_EQ(browser_captures_pending(), 0u);
  // The refusal comes before the webview is asked for cookies.
  for (const std::string& op : views().operations()) EXPECT_FALSE(op.starts_with("cookies_for")) << op;
}

TEST_F(BrowserCapture, SendsThePanelsSessionOnEveryHop) {
  LoopbackServer first;
  LoopbackServer other;
  // The target has another server's port, so the redirect leaves the first origin and the session
  // has to be sent there too.
  const std::string target = "http://localhost:" + std::to_string(other.port()) + "/img.png";
  first.route("GET", "/start", {.status = 302, .headers = {{"Location", target}}, .body = "moved"});
  other.route("GET", "/img.png", {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "\x89PNG body"});

  Outcome out = capture(first.url("/start"));
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.error, "<none>");
  // The body has nine bytes; head keeps the first eight, so the final y is missing.
  EXPECT_EQ(out.head, "\x89PNG bod");
  EXPECT_EQ(out.length, 9u);
  for (LoopbackServer* s : {&first, &other}) {
    ASSERT_EQ(s->requests().size(), 1u);
    EXPECT_EQ(s->requests()[0].header("cookie"), "sid=s3cret; lang=zh");
    EXPECT_EQ(s->requests()[0].header("user-agent"), "PanelAgent/1.0");
  }
  const auto ops = views().operations();
  // The cookies were looked up anew for the redirect's address, not just carried over from the
  // first request.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "cookies_for panel " + target), ops.end());
  EXPECT_TRUE(leftovers().empty());
}

struct Answered {
  std::string name;
  testing::HttpResponse response;
  std::string error;         // "<none>" for bytes
  std::size_t length = 0;    // on success
};

TEST_F(BrowserCapture, JudgesTheAnswer) {
  const std::string big(kLimit, 'x');
  const std::string half(kLimit / 2, 'x');
  // A 302 without a Location is judged by its status like the 403, and the HTML check ignores
  // letter case and the charset. For the size limit 52428800 bytes pass and 52428801 fail, both
  // when the length is announced and when the body comes in chunks, where the excess shows only
  // during the transfer.
  const Answered cases[] = {
      {"forbidden", {.status = 403, .body = "no"}, "网站未允许读取图片（HTTP 403），请确认已登录或刷新网页"},
      {"redirect without location", {.status = 302}, "网站未允许读取图片（HTTP 302），请确认已登录或刷新网页"},
      {"web page with charset", {.headers = {{"Content-Type", "Text/HTML; charset=utf-8"}}, .body = "<p>login"},
       "网站返回了网页，请确认已登录或刷新网页"},
      {"svg", {.headers = {{"Content-Type", "image/svg+xml"}}, .body = "<svg/>"}, "<none>", 6},
      {"empty body", {.headers = {{"Content-Type", "image/png"}}}, "网站返回了空图片"},
      {"redirect to data", {.status = 302, .headers = {{"Location", "data:image/png;base64,iVBORw0KGgo="}}},
       "图片重定向地址无效"},
      {"redirect to file", {.status = 301, .headers = {{"Location", "file:///etc/passwd"}}}, "图片重定向地址无效"},
      {"redirect with credentials", {.status = 307, .headers = {{"Location", "http://u:p@127.0.0.1/x"}}},
       "图片重定向地址无效"},
      {"exactly the limit", {.body = big}, "<none>", kLimit},
      {"one more announced", {.body = big + "x"}, "图片超过 50 MiB 上限"},
      {"exactly the limit chunked", {.chunks = {half, half}}, "<none>", kLimit},
      {"one more chunked", {.chunks = {half, half, "x"}}, "图片超过 50 MiB 上限"},
  };
  for (const Answered& c : cases) {
    // A fresh server for each case, so "/a" has only this case's answer.
    LoopbackServer server;
    server.route("GET", "/a", c.response);
    Outcome out = capture(server.url("/a"));
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.length, c.length) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(BrowserCapture, AnAnswerThatIsNoHttpCountsAsStatusZero) {
  NotHttpServer server;
  Outcome out = capture(server.url());
  // The reply has no HTTP status line, so 0 takes the place of the status in the same text that a
  // 403 gets.
  EXPECT_EQ(out.error, "网站未允许读取图片（HTTP 0），请确认已登录或刷新网页");
}

TEST_F(BrowserCapture, APanelThatIsGoneFailsTheDownload) {
  LoopbackServer server;
  server.route("GET", "/a", {.body = "GIF89a"});
  views().refuse(shell::WebviewOp::Cookies, "webview not found: panel");
  Outcome out = capture(server.url("/a"));
  EXPECT_EQ(out.error, "浏览器无法读取这张图片，请刷新网页后重试");
  // The cookie lookup fails before anything is sent, so no request goes out without the panel's
  // session.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BrowserCapture, AStalledServerEndsAtTheLimitWithOneCallback) {
  ::setenv("LUMENARCH_TEST_CAPTURE_DIVISOR", "45", 1);  // 45 s becomes 1 s
  // Held by pointer so that the test can close the server while the Waiter is still alive.
  auto server = std::make_unique<LoopbackServer>();
  // The 30 s between the chunks is far longer than the shortened limit, so the time limit ends the
  // download and not the end of the body.
  server->route("GET", "/slow", {.body = "GIF89a", .chunks = {"GIF89a", "more"}, .chunk_delay = 30s});
  Waiter w;
  const auto started = std::chrono::steady_clock::now();
  lm_browser_capture(&view_, server->url("/slow").c_str(), &w, &Waiter::done);
  Outcome out = w.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(out.error, "浏览器读取图片超时，请重试");
  server.reset();  // the transfer, if still there, fails now
  settled();
  std::lock_guard lock(w.m);
  // Checked only after settled(): the transfer failing behind the timeout must not call back a
  // second time.
  EXPECT_EQ(w.out.calls, 1);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace lumenarch::native
