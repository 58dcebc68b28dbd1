// The Linux form of the browser image downloader. The web view's session is
// its cookies and user agent, asked of the webview facility for every hop;
// the transfer runs on an HTTP client shared by all downloads, redirects are
// followed by hand so each hop is checked, and the watchdog is a timer of
// the application's runtime. Every outcome goes through finish(), which
// runs once; the callback is posted to the main thread and the object is
// released only after it ran and nothing of the download is still running.
#include "browser_capture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/desktop.hpp"
#include "shell/webviews.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumenarch::native::kBrowserCaptureLimit;
using lumenarch::native::kCaptureBadRedirect;
using lumenarch::native::kCaptureFailed;
using lumenarch::native::kCaptureNoFolder;
using lumenarch::native::kCaptureTimedOut;
using lumenarch::native::kCaptureTooLarge;

constexpr std::string_view kInvalidAddress = "图片地址无效";
constexpr std::string_view kWebPage = "网站返回了网页，请确认已登录或刷新网页";

constexpr auto kTick = 250ms;
constexpr std::chrono::milliseconds kLimit = 45s;
// A browser gives up on a redirect chain about this long, too.
constexpr int kMaxRedirects = 20;

std::string refused_status(unsigned status) {
  return fmt::format("网站未允许读取图片（HTTP {}），请确认已登录或刷新网页", status);
}

bool allowed_address(const lumenarch::net::url::Url& u) {
  return (u.scheme == "http" || u.scheme == "https") && u.host && !u.host->serialize().empty() &&
         u.username.empty() && u.password.empty();
}

std::optional<lumenarch::net::url::Url> allowed(std::string_view text) {
  auto u = lumenarch::net::url::parse(text);
  if (!u || !allowed_address(*u)) return std::nullopt;
  return u;
}

// 300 and 304 are left out, so judge_head refuses them like any other status outside 200 to 299.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so the bytes are taken as unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The refusal a reply's head earns, if any: status, announced size, then a
// web page instead of an image.
std::optional<std::string> judge_head(const lumenarch::net::HttpHead& head) {
  if (head.status < 200 || head.status > 299) return refused_status(head.status);
  if (auto length = head.header("content-length")) {
    // A length of 52428800 passes and 52428801 is refused before any byte is stored. A number too
    // big for 64 bits counts as too large; text that is no number is ignored, because on_chunk
    // counts the bytes that really arrive.
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kBrowserCaptureLimit))
      return std::string(kCaptureTooLarge);
  }
  if (auto type = head.header("content-type"); type && lower(*type).find("html") != std::string::npos)
    return std::string(kWebPage);
  return std::nullopt;
}

// curl's words for an answer that is no HTTP at all.
bool not_http(const lumenarch::net::HttpError& e) {
  return e.message.find("HTTP/0.9") != std::string::npos || e.message.find("Weird server reply") != std::string::npos ||
         e.message.find("Unsupported HTTP") != std::string::npos;
}

struct Capture;

// The map holds the owning reference that keeps a download alive while it only waits, since its
// timer handlers hold weak pointers. m guards both the map and the client.
struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Capture>> captures;
  std::optional<lumenarch::net::HttpClient> client;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every download, also at exit
  return *r;
}

// The client is made at first use. A failed creation stores nothing, so the next download tries
// again.
std::optional<lumenarch::net::HttpClient> shared_client() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (!r.client) {
    auto made = lumenarch::net::HttpClient::create();
    if (!made) return std::nullopt;
    r.client.emplace(std::move(*made));
  }
  return r.client;
}

// One download. begin() arms the watchdog and starts the first hop; hop() moves to a blocking
// thread, where send() fetches the session and starts the transfer; the client then reports
// through on_chunk() and on_done(), which either starts the next hop or calls finish(). These
// steps run on different threads, so each takes m for the shared state and releases it before
// calling finish() or hop(), which lock it again.
struct Capture : std::enable_shared_from_this<Capture> {
  using Timer = asio::steady_timer;

  Capture(lumenarch::shell::App& a, std::string l, lumenarch::net::HttpClient c, lm_browser_capture_callback cb,
          void* ctx)
      : app(a), label(std::move(l)), client(std::move(c)), callback(cb), context(ctx),
        id(lumenarch::base::ids::new_uuid_v4()), start(std::chrono::steady_clock::now()),
        strand(asio::make_strand(lumenarch::shell::runtime_io(a.runtime()))), timer(strand) {}

  lumenarch::shell::App& app;
  const std::string label;
  lumenarch::net::HttpClient client;
  const lm_browser_capture_callback callback;
  void* const context;
  const std::string id;
  const std::chrono::steady_clock::time_point start;
  asio::strand<asio::io_context::executor_type> strand;
  Timer timer;  // used on `strand` only

  std::mutex m;  // guards what follows
  // The outcome is decided. Steps that arrive later change no result and only count themselves
  // out.
  bool finished = false;
  bool called_back = false;
  // Keeps the folder removal and the registry erase to one run, as settle() can be reached from
  // several places.
  bool cleaned = false;
  // Raised in hop() before the work is queued and lowered when send() gives up or on_done() runs,
  // so a queued hop already holds back the cleanup.
  int busy = 0;  // hops being prepared or transferred
  std::optional<lumenarch::net::HttpClient::TransferId> transfer;
  bool head_checked = false;
  int redirects = 0;
  fs::path dir;
  int fd = -1;
  std::uint64_t received = 0;

  void begin(std::string url) {
    arm();
    hop(std::move(url));
  }

  // One wait per call; tick() arms the next. Setting the timer is posted to the strand because the
  // callers run on other threads. The weak pointers let a pending tick lapse instead of prolonging
  // the download's life.
  void arm() {
    std::weak_ptr<Capture> weak = weak_from_this();
    asio::post(strand, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->timer.expires_after(kTick);
      self->timer.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->tick();
      });
    });
  }

  void tick() {
    std::optional<std::string> message;
    {
      std::lock_guard lock(m);
      if (finished) return;
      // The time runs from construction, so the limit covers the whole redirect chain, while the
      // timeout given to each request starts anew with its hop. It is noticed at the first tick
      // after the limit, about a quarter of a second late at most when the runtime is idle.
      if (std::chrono::steady_clock::now() - start > lumenarch::native::capture_time(kLimit))
        message = std::string(kCaptureTimedOut);
      else if (received > kBrowserCaptureLimit)
        message = std::string(kCaptureTooLarge);
    }
    if (message) return finish(std::move(message));
    arm();
  }

  // Asks for the view's session off the main and runtime threads, then
  // starts the transfer of `url`.
  void hop(std::string url) {
    {
      std::lock_guard lock(m);
      ++busy;
    }
    auto self = shared_from_this();
    app.runtime().spawn_blocking([self, url = std::move(url)]() mutable { self->send(std::move(url)); });
  }

  void send(std::string url) {
    lumenarch::shell::Webviews& views = app.platform().webviews();
    auto cookies = views.cookies_for(label, url);
    // Without cookies the agent is not asked for; the empty placeholder only gives the variable a
    // value, and the failed cookies end the download below.
    auto agent = cookies ? views.user_agent(label) : lumenarch::Result<std::string>(std::string());
    {
      std::lock_guard lock(m);
      // No transfer will start in these cases, so on_done() will not run and the hop has to be
      // counted out here. If the download has already finished, this may be the last thing cleanup
      // was waiting for.
      if (finished || !cookies || !agent) {
        --busy;
        if (finished) return settle();
      } else {
        head_checked = false;
      }
    }
    if (!cookies || !agent) return finish(std::string(kCaptureFailed));

    lumenarch::net::HttpRequest request;
    request.url = std::move(url);
    // The client must not follow redirects itself, or on_done() could not check each target and
    // fetch the cookies that belong to it.
    request.redirects = lumenarch::net::Redirects::none;
    request.timeout = lumenarch::native::capture_time(kLimit);
    if (!agent->empty()) request.headers.emplace_back("User-Agent", *agent);
    if (!cookies->empty()) request.headers.emplace_back("Cookie", lumenarch::shell::cookie_header(*cookies));
    std::weak_ptr<Capture> weak = weak_from_this();
    request.on_chunk = [weak](const lumenarch::net::HttpHead& head, std::string_view chunk) {
      auto self = weak.lock();
      return self && self->on_chunk(head, chunk);
    };
    auto self = shared_from_this();
    // Called without m, because on_done() may run inside start() and takes it. The completion
    // handler holds a strong pointer, so the object lives until the transfer has reported.
    const auto running = client.start(std::move(request),
                                      [self](lumenarch::net::HttpResult r) { self->on_done(std::move(r)); });
    bool cancel = false;
    {
      std::lock_guard lock(m);
      transfer = running;  // a finished id is harmless to cancel
      // finish() may have run between the check above and this point, when it had no transfer id
      // to cancel. Whichever of the two takes m second sees what the other stored, so the transfer
      // is cancelled here instead.
      cancel = finished;
    }
    if (cancel) client.cancel(running);
  }

  // On the client's thread.
  bool on_chunk(const lumenarch::net::HttpHead& head, std::string_view chunk) {
    std::optional<std::string> message;
    {
      std::lock_guard lock(m);
      if (finished) return false;
      // The body of a redirect is dropped: it is neither judged, counted nor written, so the file
      // holds the final answer only.
      if (is_redirect(head.status) && head.header("location")) return true;  // the next hop answers
      if (!head_checked) {
        message = judge_head(head);
        head_checked = true;
      }
      // The file is created with the first accepted chunk, so a refused reply leaves no folder
      // behind.
      if (!message && fd < 0) message = open_file();
      if (!message) {
        // Counted before writing, so the chunk that crosses the limit never reaches the disk.
        received += chunk.size();
        if (received > kBrowserCaptureLimit) message = std::string(kCaptureTooLarge);
      }
      if (!message && !write_all(chunk)) message = std::string(kCaptureFailed);
    }
    if (!message) return true;
    finish(std::move(message));
    return false;
  }

  // m held.
  std::optional<std::string> open_file() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::string(kCaptureNoFolder);
    fs::path folder = tmp / ("lumenarch-browser-" + id);
    if (::mkdir(folder.c_str(), 0700) != 0) return std::string(kCaptureNoFolder);
    // Stored before the file is opened, so settle() removes the folder even when open fails. mkdir
    // also fails on a folder that exists, so one made by someone else is not taken over.
    dir = std::move(folder);
    fd = ::open((dir / "image").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(kCaptureNoFolder);
    return std::nullopt;
  }

  // m held.
  bool write_all(std::string_view chunk) {
    // write may take only part of the chunk, so the rest is offered again; an interrupted call is
    // repeated.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // On the client's thread (or in start(), for a request that cannot start).
  void on_done(lumenarch::net::HttpResult r) {
    std::optional<std::string> message;
    std::optional<std::string> next;
    {
      std::lock_guard lock(m);
      --busy;
      transfer.reset();
      if (finished) return settle();
      if (!r) {
        if (r.error().is_timeout()) message = std::string(kCaptureTimedOut);
        else if (not_http(r.error())) message = refused_status(0);
        else message = std::string(kCaptureFailed);
      } else if (auto location = r->header("location"); is_redirect(r->status) && location) {
        // The client's resolved address is preferred, since a Location header may be relative; the
        // raw header serves when there is none.
        const std::string target = r->redirect_url.empty() ? std::string(*location) : r->redirect_url;
        // An unusable target ends the download. Otherwise the counter is raised first and compared
        // after, so the twentieth redirect is followed and the twenty-first fails.
        auto u = allowed(target);
        if (!u) message = std::string(kCaptureBadRedirect);
        else if (++redirects > kMaxRedirects) message = std::string(kCaptureFailed);
        else next = u->href();
      } else if (!head_checked) {
        // A reply without a body never reaches on_chunk(), so its head is judged here. An empty
        // 200 passes this and is then reported as an empty image, because no folder was made.
        message = judge_head(*r);
      }
    }
    if (next) return hop(std::move(*next));
    finish(std::move(message));
  }

  // Runs once; without a message the file is the answer.
  void finish(std::optional<std::string> message) {
    std::optional<lumenarch::net::HttpClient::TransferId> running;
    std::string data;
    {
      std::lock_guard lock(m);
      if (finished) return;
      finished = true;
      running = transfer;
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      // Read after the descriptor is closed and still under m. A file that is missing, empty or
      // too large turns the success into a failure here.
      if (!message) message = lumenarch::native::read_captured_file(dir, data);
    }
    // The timer belongs to the strand, so the cancel is posted there. A tick that slips through
    // finds finished set and does not arm again.
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    if (message && running) client.cancel(*running);
    // The closure owns the bytes and the message, which keeps the callback's pointers valid during
    // the call. The callback runs without m; the lock is taken only afterwards.
    app.post_main([self = shared_from_this(), data = std::move(data), message = std::move(message)] {
      if (message)
        self->callback(self->context, nullptr, 0, message->c_str());
      else
        self->callback(self->context, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);
      std::lock_guard lock(self->m);
      self->called_back = true;
      self->settle();
    });
  }

  // m held. Once called back with nothing of the download still running:
  // the folder goes, then the object.
  void settle() {
    // The callback and the last hop can end in either order, so both sides call this and the later
    // one does the work. Between on_done() and the next hop busy is briefly 0, so cleanup can
    // precede a queued hop; that hop then sees finished, and cleaned stops a second pass.
    if (!finished || !called_back || busy > 0 || cleaned) return;
    cleaned = true;
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    // The caller holds the object too, so it outlives this erase.
    Registry& r = registry();
    // Taken while m is held. Code that holds the registry's lock must therefore never take a
    // download's m, or the two could deadlock.
    std::lock_guard lock(r.m);
    r.captures.erase(id);
  }
};

}  // namespace

namespace lumenarch::native {

std::chrono::milliseconds capture_time(std::chrono::milliseconds d) {
  const char* test = std::getenv("LUMENARCH_TEST");
  if (!test || std::string_view(test) != "1") return d;
  const char* v = std::getenv("LUMENARCH_TEST_CAPTURE_DIVISOR");
  if (!v) return d;
  const std::string_view text(v);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return d;
  // With a divisor of 100, 45 s becomes 450 ms. With 100000 the division gives 0, which is raised
  // to 1 ms so that a limit remains.
  return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(d.count() / n));
}

std::optional<std::string> read_captured_file(const std::filesystem::path& dir, std::string& data) {
  if (dir.empty()) return std::string(kCaptureEmpty);
  const fs::path file = dir / "image";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::string(kCaptureEmpty);
  if (size > kBrowserCaptureLimit) return std::string(kCaptureTooLarge);
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::string(kCaptureEmpty);
  data.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(in, data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(in);
  // Trims the buffer to what was read, in case the file ended early or a read failed; nothing read
  // at all counts as an empty image.
  data.resize(got);
  if (data.empty()) return std::string(kCaptureEmpty);
  return std::nullopt;
}

std::size_t browser_captures_pending() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  return r.captures.size() + shell::desktop_captures_pending();
}

}  // namespace lumenarch::native

extern "C" void lm_browser_capture(void* webview, const char* url, void* context,
                                   lm_browser_capture_callback callback) {
  if (!callback) return;
  auto* view = static_cast<lumenarch::native::BrowserView*>(webview);
  const auto address = url ? allowed(url) : std::nullopt;
  if (!view || !view->app || !address) return callback(context, nullptr, 0, kInvalidAddress.data());
  // A view with a platform object is served by the desktop downloader, which takes over the
  // callback; no Capture is made.
  if (view->platform) return lumenarch::shell::desktop_capture_image(view->platform, address->href().c_str(), context, callback);
  auto client = shared_client();
  if (!client) return callback(context, nullptr, 0, kCaptureFailed.data());
  auto capture = std::make_shared<Capture>(*view->app, view->label, std::move(*client), callback, context);
  {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    // Registered before begin(), so the erase in settle() finds the entry however fast the
    // download ends.
    r.captures.emplace(capture->id, capture);
  }
  capture->begin(address->href());
}
