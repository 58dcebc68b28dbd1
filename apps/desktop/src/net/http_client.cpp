/*
 * Runs HTTP transfers on one background thread and reports each through a callback.
 * HttpClient::start builds a Transfer on the caller's thread, queues it in the shared Loop and
 * wakes the loop, which adds it to the multi handle. The static curl callbacks collect headers and
 * body, finish turns curl's code into a result, and complete frees the Transfer before calling the
 * callback. The mutex in Loop guards the two queues and the stop flag; apart from creation,
 * cleanup and wakeups, the multi handle is touched by the loop thread alone. Dropping the last
 * client copy cancels whatever is still active.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/build_kind.hpp"

namespace lumenarch::net {

namespace ascii = base::ascii;

// One thread owns a curl multi handle and drives every transfer of the
// client in curl_multi_poll; requests and cancels reach it through a queue
// and curl_multi_wakeup. So no pool thread is held for a transfer, curl's
// sockets stay curl's own (no foreign event loop watching descriptors curl
// may close), and this layer needs no async runtime.

namespace {

constexpr long kMaxRedirects = 10;

// Every descriptor of the process now, with what it refers to (the one
// that reads the list among them, by a name it will not have again).
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[256];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    out.emplace(std::atoi(e->d_name), n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string());
  }
  ::closedir(d);
  return out;
}

// curl's connections, made close-on-exec from the start: a child started
// while a transfer runs (WebKit's processes among them) holds none.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}
// Loopback is never reached through a proxy, whatever the environment says.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

bool test_run() { return base::build_kind::test_run(); }

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The proxy exceptions: the environment's, then loopback.
std::string no_proxy_list() {
  std::string list = env_or_empty("no_proxy");
  if (list.empty()) list = env_or_empty("NO_PROXY");
  // curl takes "*" as "no proxy for any host" only when it is the whole list, so nothing may be
  // appended to it. Any other list is extended: "intranet" becomes "intranet," followed by
  // kLoopback.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += kLoopback;
  return list;
}

// The explicit length 3 keeps the zero byte in the set; from a plain literal the view would end
// before it. A line break in a name or value would start another header line, and a zero byte
// would cut the text where it is passed on as a C string.
bool clean_header_text(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

bool has_header(const HttpHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (ascii::iequal(k, name)) return true;
  }
  return false;
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  std::string s;
  if (colon == url.npos) return s;
  for (char c : url.substr(0, colon)) s += ascii::to_lower(c);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

HttpError error(HttpErrorKind k, std::string m) { return HttpError{k, std::move(m)}; }

// One request from start to callback. curl holds raw pointers to this object, its error buffer,
// request body and lists, so it stays at one address behind a unique_ptr and lives until the easy
// handle has been cleaned up.
struct Transfer {
  HttpClient::TransferId id = 0;
  HttpRequest req;
  HttpClient::Done done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_mime* mime = nullptr;
  std::string no_proxy;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpHead head;
  bool head_known = false;
  std::string body;
  bool stopped = false;
  std::uint64_t taken = 0;  // body bytes kept or handed over
  // Both this and `stopped` make on_body return 0, which curl reports as the same write error; the
  // flags let finish tell them apart.
  bool too_large = false;

  // The easy handle goes first, because it still refers to the form and the lists.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }

  // `data` is not zero-terminated, so the line is bounded by size * n, which is also what must be
  // returned: another count makes curl abort. Lines without a colon, such as the blank one that
  // ends the headers, are skipped.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::string_view line(data, size * n);
    // Each reply of the exchange (an interim 100, a redirect, a proxy's
    // CONNECT answer) starts with its status line; only the last one counts.
    if (line.starts_with("HTTP/")) {
      t->head.headers.clear();
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != line.npos && colon > 0) {
      t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  // Called for each piece of the body on the loop thread, so a slow on_chunk holds up the other
  // transfers. With on_chunk set the bytes are handed over and the response's body stays empty.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    if (!t->head_known) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->head.status = static_cast<unsigned>(code);
      t->head_known = true;
      // A length announced past the bound is refused before a byte is kept.
      curl_off_t announced = -1;
      if (t->req.max_body && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && static_cast<std::uint64_t>(announced) > *t->req.max_body) {
        t->too_large = true;
        return 0;
      }
    }
    // `taken` never exceeds max_body, so the subtraction cannot wrap. With a bound of 100 and 90
    // taken, a piece of 20 is refused because 10 are left.
    if (t->req.max_body && len > *t->req.max_body - t->taken) {
      t->too_large = true;
      return 0;
    }
    t->taken += len;
    if (t->req.on_chunk) {
      if (!t->req.on_chunk(t->head, std::string_view(data, len))) {
        t->stopped = true;
        return 0;  // anything short of len ends the transfer
      }
      return len;
    }
    t->body.append(data, len);
    return len;
  }

  // A finished exchange counts as a response whatever its status, so a 404 arrives as
  // HttpResponse, not as an error; so does a body that on_chunk ended early, marked by `stopped`.
  // Strings from curl_easy_getinfo belong to the easy handle and are copied here, before complete
  // frees it.
  HttpResult finish(CURLcode code) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_WRITE_ERROR && too_large) {
      return std::unexpected(error(HttpErrorKind::too_large,
                                   "the reply's body is larger than " + std::to_string(*req.max_body) + " bytes"));
    }
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && stopped)) {
      HttpResponse r;
      r.status = static_cast<unsigned>(status);
      r.headers = std::move(head.headers);
      r.body = std::move(body);
      char* url = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) r.url = url;
      char* next = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) r.redirect_url = next;
      r.stopped = stopped;
      return r;
    }
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return std::unexpected(error(HttpErrorKind::timeout, std::move(text)));
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        return std::unexpected(error(HttpErrorKind::connect, std::move(text)));
      case CURLE_UNSUPPORTED_PROTOCOL:
        // prepare let the first address through, so with https_only a refused protocol means a
        // redirect left https.
        if (req.redirects == Redirects::https_only) {
          const std::string s = scheme_of(req.url);
          if (s == "http" || s == "https") {
            return std::unexpected(error(HttpErrorKind::other,
                                         "a redirect to an address that is not https was refused (" + text + ")"));
          }
        }
        [[fallthrough]];
      default:
        return std::unexpected(error(HttpErrorKind::other, std::move(text)));
    }
  }

  // Everything but the start; on the caller's thread.
  std::expected<void, HttpError> prepare(const std::optional<std::chrono::milliseconds>& default_timeout,
                                         const std::optional<std::chrono::milliseconds>& default_connect,
                                         const std::string& ca_file) {
    easy = curl_easy_init();
    if (!easy) return std::unexpected(error(HttpErrorKind::other, "the HTTP transfer could not be created"));
    const std::string s = scheme_of(req.url);
    if (s != "http" && s != "https") {
      return std::unexpected(error(HttpErrorKind::other, "only http and https addresses are fetched: " + req.url));
    }
    for (const auto& [k, v] : req.headers) {
      if (k.empty() || !clean_header_text(k) || k.find(':') != k.npos || !clean_header_text(v)) {
        return std::unexpected(error(HttpErrorKind::other, "invalid HTTP header " + k));
      }
    }
    if (!req.multipart.empty() && !req.body.empty()) {
      return std::unexpected(error(HttpErrorKind::other, "a request has either a body or a multipart form"));
    }

    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    switch (req.redirects) {
      case Redirects::follow:
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        break;
      case Redirects::https_only:
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        break;
      case Redirects::none:
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        break;
    }
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // The request's own limit wins over the client's. curl reads 0 as no limit, or as its built-in
    // one for connecting, so a limit of 0 ms or less becomes 1 ms.
    if (const auto t = req.timeout ? req.timeout : default_timeout) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(t->count(), 1)));
    }
    if (const auto t = req.connect_timeout ? req.connect_timeout : default_connect) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(t->count(), 1)));
    }
    no_proxy = no_proxy_list();
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());

    const std::string& m = req.method;
    if (!req.multipart.empty()) {
      mime = curl_mime_init(easy);
      for (const auto& part : req.multipart) {
        curl_mimepart* p = curl_mime_addpart(mime);
        curl_mime_name(p, part.name.c_str());
        if (part.file) {
          if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK) {
            return std::unexpected(error(HttpErrorKind::other, "cannot read the file " + part.file->string()));
          }
          // Comes after curl_mime_filedata, which itself sets a file name from the path.
          if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
        } else {
          curl_mime_data(p, part.value.data(), part.value.size());
          // Bytes already in memory may still travel as a file.
          if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
        }
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // curl does not copy the bytes given by CURLOPT_POSTFIELDS, so req.body must not change or
      // move until the transfer ends. The explicit size lets the body hold zero bytes, and for an
      // empty POST, PUT or PATCH it announces a length of 0. A GET with a body also comes here and
      // keeps its method through CURLOPT_CUSTOMREQUEST.
      if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
      // POST stays curl's own so redirects change it the way browsers do.
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (const auto& [k, v] : req.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      const std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No waiting for a "100 Continue" before a body, and no form content
    // type made up for a raw body.
    if (!has_header(req.headers, "Expect")) headers = curl_slist_append(headers, "Expect:");
    if (req.multipart.empty() && !has_header(req.headers, "Content-Type")) {
      headers = curl_slist_append(headers, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (req.pin) {
      const auto& p = *req.pin;
      // The entry built below has the form host:port:address, so a colon in the host would shift
      // its fields; an address with colons is IPv6 and goes in brackets. The pin replaces just the
      // name lookup: the URL, and with it the Host header and the certificate check, keeps the
      // name.
      if (p.host.empty() || !clean_header_text(p.host) || p.host.find(':') != p.host.npos ||
          p.address.empty() || !clean_header_text(p.address)) {
        return std::unexpected(error(HttpErrorKind::other, "invalid pinned address " + p.address));
      }
      const bool v6 = p.address.find(':') != p.address.npos;
      const std::string entry =
          p.host + ":" + std::to_string(p.port) + ":" + (v6 ? "[" + p.address + "]" : p.address);
      resolve = curl_slist_append(resolve, entry.c_str());
      curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    }
    return {};
  }
};

}  // namespace

namespace {

std::optional<std::uint64_t> decimal(std::string_view s) {
  // Up to 19 digits always fit: 9999999999999999999 is below the 64-bit limit of about 1.8 *
  // 10^19, so the sum below cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !ascii::iequal(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == value.npos || slash == value.npos || dash > slash) return std::nullopt;
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    r.total = decimal(total);
    // `last` is the position of the last byte counted from 0, so 0-99 needs a total of at least
    // 100.
    if (!r.total || *r.total <= *last) return std::nullopt;
  }
  return r;
}

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// What the client's copies share with its thread, which holds it too, so a
// thread left running (the last copy dropped on it) still has it.
struct Loop {
  CURLM* multi = nullptr;
  std::mutex m;
  std::vector<std::unique_ptr<Transfer>> to_add;
  std::vector<HttpClient::TransferId> to_cancel;
  bool stopping = false;
  std::atomic<std::size_t> live{0};

  ~Loop() {
    if (multi) curl_multi_cleanup(multi);
  }

  // curl_multi_wakeup may be called from any thread, and one sent before the poll starts makes
  // that poll return at once, so a wakeup between the queue check and the sleep is not lost.
  void wake() { curl_multi_wakeup(multi); }

  // The easy handle leaves the multi handle before the Transfer cleans it up. The callback is
  // moved out first because it lives in the Transfer, and runs last: by then running() no longer
  // counts this transfer, and the callback may start or cancel others or drop the last client
  // copy.
  void complete(std::unique_ptr<Transfer> t, HttpResult r) {
    curl_multi_remove_handle(multi, t->easy);
    auto done = std::move(t->done);
    t.reset();
    live.fetch_sub(1);
    done(std::move(r));
  }

  // Each round takes the queues, adds, cancels, lets curl work, delivers results and sleeps. The
  // queues are swapped out under the lock and handled without it, since callbacks may call start
  // or cancel, which lock `m` again.
  void run() {
    std::unordered_map<HttpClient::TransferId, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<HttpClient::TransferId> cancels;
      bool stop;
      {
        std::lock_guard lock(m);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop = stopping;
      }
      for (auto& t : adds) {
        const auto id = t->id;
        const CURLMcode added = curl_multi_add_handle(multi, t->easy);
        if (added != CURLM_OK) {
          complete(std::move(t), std::unexpected(error(HttpErrorKind::other, curl_multi_strerror(added))));
          continue;
        }
        active.emplace(id, std::move(t));
      }
      // Adds come first, so a start and its cancel picked up in the same round still meet. An
      // unknown id, such as that of a transfer already finished, is ignored.
      for (const auto id : cancels) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        complete(std::move(t), std::unexpected(error(HttpErrorKind::cancelled, "the HTTP transfer was cancelled")));
      }
      if (stop) {
        for (auto& [id, t] : active) {
          complete(std::move(t), std::unexpected(error(HttpErrorKind::cancelled, "the HTTP client was closed")));
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* p = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
        // Copied because the message is no longer valid once complete removes the handle.
        const CURLcode code = msg->data.result;
        auto it = active.find(static_cast<Transfer*>(p)->id);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        HttpResult r = t->finish(code);
        complete(std::move(t), std::move(r));
      }
      // Sleeps until a socket or one of curl's timers is due, or a wakeup.
      curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
    }
  }
};

struct HttpClient::Engine {
  ClientOptions options;
  std::string ca_file;
  std::shared_ptr<Loop> loop;
  std::thread thread;
  std::atomic<TransferId> next{0};

  // The flag is set before the wakeup, so the woken loop sees it. When another thread drops the
  // client, the join waits until the callbacks of the cancelled transfers have run.
  ~Engine() {
    {
      std::lock_guard lock(loop->m);
      loop->stopping = true;
    }
    loop->wake();
    // Dropped from a completion on the client's own thread: it ends by
    // itself, holding the loop.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else if (thread.joinable()) thread.join();
  }
};

std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
  // Initialised once for the process, even with several threads in create; a failure sticks for
  // later calls as well.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(error(HttpErrorKind::other, curl_easy_strerror(global)));
  auto loop = std::make_shared<Loop>();
  // The multi handle's wake-up socket pair is made without close-on-exec,
  // and curl gives no hook for it: what the call opened is marked after.
  const std::map<int, std::string> before = open_descriptors();
  loop->multi = curl_multi_init();
  for (const auto& [fd, target] : open_descriptors()) {
    // A number alone proves nothing: descriptor 7 may have been the listing's own folder in
    // `before` and be curl's socket now, so a changed target counts as new.
    auto was = before.find(fd);
    if (was == before.end() || was->second != target) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  if (!loop->multi) return std::unexpected(error(HttpErrorKind::other, "the HTTP client could not be created"));
  auto e = std::make_shared<Engine>();
  e->options = options;
  // Read in test runs only; otherwise ca_file stays empty and prepare leaves curl's default
  // certificates in place.
  if (test_run()) e->ca_file = env_or_empty(kTestCaFileEnv.data());
  e->loop = loop;
  try {
    // The thread holds the Loop, not the Engine: holding the Engine would keep it alive, and its
    // destructor, which stops the thread, would never run.
    e->thread = std::thread([loop] { loop->run(); });
  } catch (const std::system_error& ex) {
    e->loop->stopping = true;
    return std::unexpected(error(HttpErrorKind::other, ex.what()));
  }
  return HttpClient(std::move(e));
}

HttpClient::TransferId HttpClient::start(HttpRequest request, Done done) {
  const TransferId id = ++e_->next;
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->req = std::move(request);
  // A request refused by prepare gets its callback right here, on the caller's thread and before
  // start returns, so the caller must not hold a lock the callback takes. Other callbacks run on
  // the client's thread.
  if (auto ready = t->prepare(e_->options.timeout, e_->options.connect_timeout, e_->ca_file); !ready) {
    done(std::unexpected(std::move(ready).error()));
    return id;
  }
  t->done = std::move(done);
  // Counted before it is queued, or the loop could finish it and subtract first.
  e_->loop->live.fetch_add(1);
  {
    std::lock_guard lock(e_->loop->m);
    e_->loop->to_add.push_back(std::move(t));
  }
  e_->loop->wake();
  return id;
}

// This just asks: the callback still comes from the loop thread, and carries the normal result if
// the transfer finishes first.
void HttpClient::cancel(TransferId id) {
  {
    std::lock_guard lock(e_->loop->m);
    e_->loop->to_cancel.push_back(id);
  }
  e_->loop->wake();
}

std::size_t HttpClient::running() const { return e_->loop->live.load(); }

}  // namespace lumenarch::net
