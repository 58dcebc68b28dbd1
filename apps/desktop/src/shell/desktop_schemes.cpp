/*
 * Answers WebKit's requests for the two URL schemes. The handlers on_page and on_asset read what
 * they need from the request on the main thread, then hand a job to answer_aside, which runs it on
 * the blocking pool. The job touches no WebKit object: it fills an Answer, and finish turns that
 * into a WebKit response back on the main thread. Requests that need no file work, such as OPTIONS
 * or a refused method, go straight to finish.
 */
#include "shell/desktop_schemes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "base/build_kind.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "shell/asset_access.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/desktop_release_watch.hpp"
#include "shell/glib_holder.hpp"
#include "shell/page_policy.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::shell {
namespace fs = std::filesystem;
namespace ap = asset_protocol;

namespace {

constexpr std::string_view kTarget = log_targets::kShell;
// A range answer carries at most this much; a player asks again for the rest.
constexpr std::uint64_t kMaxRangeBytes = 8u << 20;
// Whole files up to this size are read at once; larger ones are streamed.
constexpr std::uint64_t kReadWhole = 8u << 20;

// What a request is answered with, made on the blocking pool.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;            // when no stream
  GInputStream* stream = nullptr;  // owned; streamed body of `length` bytes
  // Counts only together with `stream`; for a plain body, finish takes the length from the body
  // itself.
  std::int64_t length = -1;
  std::optional<ap::ByteRange> range;
  // The size after the slash in Content-Range, needed for both 206 and 416 answers.
  std::uint64_t full_size = 0;
  bool accept_ranges = false;
  std::string allow_origin;  // Access-Control-Allow-Origin; empty: none
  std::string policy;        // Content-Security-Policy; empty: none
};

// A status outside this list keeps its number but gets the last phrase.
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

Answer plain(int status) {
  Answer a;
  a.status = status;
  a.body = reason_of(status);
  return a;
}

// Main thread.
void finish(WebKitURISchemeRequest* request, Answer a) {
  // The holder takes over the stream's reference, so it is dropped on every way out. Without a
  // stream the body is copied into GBytes, and the response no longer depends on `a`, which dies
  // with this call.
  auto stream = glib::adopt(std::exchange(a.stream, nullptr));
  std::int64_t length = a.length;
  if (!stream) {
    auto bytes = glib::Bytes::adopt(g_bytes_new(a.body.data(), a.body.size()));
    stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    length = static_cast<std::int64_t>(a.body.size());
  }
  auto response = glib::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  stream.reset();
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(a.status), reason_of(a.status));
  webkit_uri_scheme_response_set_content_type(response.get(), a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!a.allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", a.allow_origin.c_str());
    // The answer differs by the asking origin, so a cache must not hand one origin's answer to
    // another.
    soup_message_headers_append(headers, "Vary", "Origin");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
    // A script of another origin can read Content-Range only if it is named here.
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Content-Range, Content-Length, Accept-Ranges, Access-Control-Allow-Origin");
  }
  if (!a.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", a.policy.c_str());
  soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  if (a.accept_ranges) soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (a.range)
    soup_message_headers_append(
        headers, "Content-Range", fmt::format("bytes {}-{}/{}", a.range->first, a.range->last, a.full_size).c_str());
  if (a.status == 416)
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", a.full_size).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Runs `work` on the blocking pool and finishes the request with its answer
// on the main thread. The job holds no reference to the request, only its
// address: the one reference taken here is dropped on the main thread once
// the request is finished, so no release of it can happen on the pool.
template <class Work>
void answer_aside(const DesktopHost* host, WebKitURISchemeRequest* request, Work work) {
  // Without a runtime there is no pool to run on, so the request is finished at once with a 500.
  if (!host || !host->runtime) return finish(request, plain(500));
  release_watch::watch(request);
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  host->runtime->spawn_blocking([held, work = std::move(work)]() mutable {
    using Done = std::pair<WebKitURISchemeRequest*, Answer>;
    // The argument `new Done(held, work())` is evaluated before the call, so the work runs here on
    // the pool and only its finished answer crosses to the main loop. The callback frees the pair,
    // which is why no destroy function is given.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          auto request = glib::adopt(done->first);  // the reference taken above
          finish(request.get(), std::move(done->second));
          return G_SOURCE_REMOVE;
        },
        new Done(held, work()), nullptr);
  });
}

// A missing header and an empty one both come back as an empty string.
std::string header_of(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return {};
  const char* v = soup_message_headers_get_one(headers, name);
  return v ? v : "";
}

void on_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<std::pair<const DesktopConfig*, const DesktopHost*>*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto path = ap::percent_decode(raw ? raw : "/");
  // A path that cannot be decoded is treated like an empty one and gets the index page, not an
  // error.
  std::string wanted = path && !path->empty() ? *path : "/";
  if (wanted == "/") wanted = "/index.html";
  // The job gets its own copy of the table and does not reach into the config from the pool.
  AssetTable pages = ctx->first->pages;
  answer_aside(ctx->second, request, [pages, wanted] {
    auto bytes = pages.get(wanted);
    if (!bytes) return plain(404);
    Answer a;
    a.policy = page_policy::content_policy(base::build_kind::is_development());
    a.content_type = std::string(ap::content_type_for(wanted));
    // Names the encoding, so that text is not read in a fallback one: "text/html" becomes
    // "text/html; charset=utf-8", while "image/png" stays as it is.
    if (a.content_type.starts_with("text/") || a.content_type == "application/json") a.content_type += "; charset=utf-8";
    a.body = std::move(*bytes);
    return a;
  });
}

Answer serve_file(const AssetScope& scope, const std::string& path, const std::string& range_header, bool head) {
  asset_access::Opened r = asset_access::open_media(scope, path);
  if (r.status != 200) {
    log::debug(kTarget, "asset protocol answered {}", r.status);
    return plain(r.status);
  }
  Answer a;
  a.content_type = std::move(r.content_type);
  a.accept_ranges = true;
  a.full_size = r.size;
  ap::ByteRange range;
  std::uint64_t first = 0, count = r.size;
  switch (ap::parse_range(range_header, r.size, range)) {
    case ap::RangeRead::Unsatisfiable: {
      Answer bad = plain(416);
      bad.full_size = r.size;
      return bad;
    }
    case ap::RangeRead::Satisfiable:
      // Both ends are inclusive, hence the -1 here and the +1 below. If the range read is 0 to
      // 19999999 of a 20000000-byte file, `last` becomes 8388607, `count` is 8388608, and the
      // header says "bytes 0-8388607/20000000".
      range.last = std::min(range.last, range.first + kMaxRangeBytes - 1);
      first = range.first;
      count = range.last - range.first + 1;
      a.status = 206;
      a.range = range;
      break;
    case ap::RangeRead::None:
      break;
  }
  if (head) {
    a.length = 0;
    return a;
  }
  // From here the raw descriptor has to be closed by hand: TRUE makes the stream close it, and the
  // read path below closes it itself.
  int fd = r.fd.release();
  if (a.status == 200 && count > kReadWhole) {
    // A whole large file: streamed by WebKit from the descriptor.
    a.stream = g_unix_input_stream_new(fd, TRUE);
    a.length = static_cast<std::int64_t>(count);
    return a;
  }
  std::string body(count, '\0');
  size_t got = 0;
  // pread may return less than asked, so it is repeated from where it stopped. An interrupted call
  // is tried again; an error or an early end of file ends the loop with what was read.
  while (got < count) {
    ssize_t n = ::pread(fd, body.data() + got, count - got, static_cast<off_t>(first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  body.resize(got);
  // The header must match the bytes really sent: with `first` 100 and 50 bytes read, `last`
  // becomes 149.
  if (a.range) a.range->last = first + (got == 0 ? 0 : got - 1);
  a.body = std::move(body);
  return a;
}

void on_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<const DesktopHost*>(data);
  std::string method = webkit_uri_scheme_request_get_http_method(request)
                           ? webkit_uri_scheme_request_get_http_method(request)
                           : "GET";
  std::string origin = page_policy::allowed_origin(header_of(request, "Origin"), base::build_kind::is_development());
  if (method == "OPTIONS") {
    Answer a = plain(204);
    // plain puts the reason phrase in the body, but a 204 must not have one.
    a.body.clear();
    a.allow_origin = std::move(origin);
    return finish(request, std::move(a));
  }
  if (method != "GET" && method != "HEAD") return finish(request, plain(405));
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw ? raw : "";
  std::string range = header_of(request, "Range");
  bool head = method == "HEAD";
  // `host` is dereferenced only inside the job, which answer_aside never starts for a null host.
  answer_aside(host, request, [host, path, range, head, origin = std::move(origin)] {
    Answer a = serve_file(*host->scope, path, range, head);
    a.allow_origin = origin;
    return a;
  });
}

}  // namespace

void register_desktop_schemes(WebKitWebContext* context, const DesktopConfig& config, const DesktopHost* host) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kPagesScheme, kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  // Holds the addresses of `config` and `host`, not copies, so both must stay valid while the
  // context can call on_page. The pair itself is deleted by the function given at registration;
  // the asset scheme passes `host` directly and has nothing to free.
  auto* page_ctx = new std::pair<const DesktopConfig*, const DesktopHost*>(&config, host);
  webkit_web_context_register_uri_scheme(
      context, std::string(kPagesScheme).c_str(), &on_page, page_ctx,
      [](gpointer p) { delete static_cast<std::pair<const DesktopConfig*, const DesktopHost*>*>(p); });
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), &on_asset,
                                         const_cast<DesktopHost*>(host), nullptr);
}

}  // namespace lumenarch::shell
