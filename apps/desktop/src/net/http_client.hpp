#pragma once
// The HTTP client: requests with headers, a body or a multipart form, whole
// or streamed replies, time-outs, proxies from the environment and a
// redirect policy per request. Transfers run on the client's own thread;
// coroutines await them through shell/http.hpp, and cancelling the awaiting
// task aborts the transfer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenarch::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class Redirects {
  follow,      // to http or https, up to 10 times
  https_only,  // only to https addresses; another redirect fails the request
  none,        // the 3xx reply is the answer
};

// One part of a multipart/form-data body: a text value, or a file sent
// from disk as it is read.
struct FormPart {
  std::string name = {};
  std::string value = {};                         // when `file` is none
  std::optional<std::filesystem::path> file = {};
  // Default: the file's own name; with `value` it sends the value as a file.
  std::optional<std::string> file_name = {};
  std::optional<std::string> content_type = {};
};

struct HttpHead {
  unsigned status = 0;
  HttpHeaders headers;  // of the final reply, in order, names as sent

  // The first header of that name (names compare without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Called on the client's thread with each piece of the body as it arrives,
// after the final reply's head is known. False stops the transfer; the
// answer then has `stopped` set. It must return quickly: every transfer of
// the client waits meanwhile (a write to a file is fine).
using ChunkFn = std::function<bool(const HttpHead&, std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When not empty the body is this form (and `body` must be empty).
  std::vector<FormPart> multipart;
  // The whole request: connecting, sending, waiting and reading the reply.
  // None takes the client's default.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  Redirects redirects = Redirects::follow;
  // When set the body is handed over piece by piece instead of collected.
  ChunkFn on_chunk;
  // The most bytes of the final reply's body taken, collected or handed
  // over: a reply announcing more, or sending more, ends the transfer with
  // HttpErrorKind::too_large, and nothing past the bound is kept or handed
  // over. None: no bound (only for peers trusted not to send without end).
  std::optional<std::uint64_t> max_body;
  // Connects to this address for the URL's host and port instead of
  // resolving the name, so a name checked beforehand cannot resolve anew
  // to somewhere else. An IPv6 address is written without brackets.
  struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::string address;
  };
  std::optional<Pin> pin;
};

struct HttpResponse : HttpHead {
  std::string body;           // empty when streamed
  std::string url;            // the address that answered, after redirects
  bool stopped = false;       // on_chunk ended the transfer early
  // Where a 3xx reply that was not followed points, resolved against the
  // request's URL; empty otherwise.
  std::string redirect_url;
};

// Classed in this order: a time-out wins over a failed connection.
// too_large: the body went past the request's max_body.
enum class HttpErrorKind { timeout, connect, cancelled, too_large, other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;

  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
  bool is_connect() const { return kind == HttpErrorKind::connect; }
  bool is_too_large() const { return kind == HttpErrorKind::too_large; }
};

// A 206 reply's Content-Range "bytes first-last/total" (total "*": unknown).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

using HttpResult = std::expected<HttpResponse, HttpError>;

struct ClientOptions {
  // Defaults of the requests that carry none; none means no limit.
  std::optional<std::chrono::milliseconds> timeout = {};
  std::optional<std::chrono::milliseconds> connect_timeout = {};
};

// The environment variable naming a CA file that replaces the system's CAs.
// Read only in test runs (LUMENARCH_TEST=1), so a product run can never be
// talked into trusting another authority.
inline constexpr std::string_view kTestCaFileEnv = "LUMENARCH_TEST_CA_FILE";

// Copies share one client: its thread, connections and settings. The thread
// ends when the last copy is dropped; transfers still running then end as
// cancelled.
class HttpClient {
 public:
  static std::expected<HttpClient, HttpError> create(ClientOptions options = {});

  using TransferId = std::uint64_t;
  using Done = std::move_only_function<void(HttpResult)>;

  // Starts a transfer; `done` is called exactly once, on the client's
  // thread (or here, for a request that cannot start).
  TransferId start(HttpRequest request, Done done);
  // Ends a transfer still running; its `done` gets HttpErrorKind::cancelled.
  // Any thread; an unknown or finished id is ignored.
  void cancel(TransferId id);

  // Transfers running now (for checks).
  std::size_t running() const;

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> e) : e_(std::move(e)) {}
  std::shared_ptr<Engine> e_;
};

}  // namespace lumenarch::net
