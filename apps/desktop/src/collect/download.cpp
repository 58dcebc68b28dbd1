/*
 * Fetches one media URL over HTTP, following redirects by hand, and works out the file type of
 * what came back. A download checks the URL, resolves its host through the client's resolver into
 * a pin, sends a request tied to that pin, and repeats check and pin for a redirect target before
 * going there. The body callback and the coroutine share one heap-held Reading per request, which
 * the coroutine judges after the transfer has ended. Choosing the extension is a separate step on
 * the bytes, with the content type consulted for SVG alone.
 */
#include "collect/download.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "collect/url_checks.hpp"
#include "net/status.hpp"
#include "net/url.hpp"
#include "shell/http.hpp"

namespace lumenarch::collect::ws_server {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36 "
    "Lumenarch/0.1";
constexpr std::string_view kAccept = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";
constexpr auto kConnectTimeout = 10s;
// Budget for the whole chain of redirects; download() turns it into a single deadline.
constexpr auto kOverallTimeout = 30s;
// Counts the first URL too, so at most 4 redirects are followed; a 3xx reply on the fifth visit is
// reported by its status.
constexpr int kMaxVisited = 5;

AppError media(std::string m) { return AppError::media(std::move(m)); }

bool visible_ascii(std::string_view v, bool tabs) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u < 0x7F) || (tabs && u == '\t'))) return false;
  }
  return true;
}

// A declared length over the limit; a header that is no plain number is
// no declaration.
bool declares_too_much(const net::HttpHead& head) {
  auto v = head.header("Content-Length");
  if (!v || !visible_ascii(*v, false)) return false;
  std::string_view s = *v;
  // One leading plus is tolerated: "+123" reads as 123, while a lone "+" leaves nothing and counts
  // as no declaration.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Stops accumulating once n is over the limit, so a very long digit string cannot wrap round
    // to a small number. The loop still runs on, because a later non-digit voids the declaration.
    if (n <= kDownloadLimit) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > kDownloadLimit;
}

// What the body callback saw, read by the coroutine once the transfer is done.
struct Reading {
  std::string body;
  // Set at the first chunk of a 2xx reply; a send error after that is reported as a failed body
  // read.
  bool head_seen = false;
  bool too_large = false;
};

bool success(unsigned status) { return status >= 200 && status <= 299; }

// The pin for a URL's host; none for IP literals, which need no lookup.
asio::awaitable<std::expected<std::optional<net::HttpRequest::Pin>, std::string>> pin_for(const DownloadClient& c,
                                                                                        const std::string& url) {
  auto u = net::url::parse(url);
  if (!u || !u->host) co_return std::unexpected("invalid url");
  if (u->host->kind != net::url::HostKind::domain) co_return std::optional<net::HttpRequest::Pin>{};
  auto address = co_await c.resolve(u->host->name);
  if (!address) co_return std::unexpected(address.error());
  // The dereference relies on the scheme having a default port; the URLs passed in have been
  // through check_download_url or is_safe_download_url first.
  const std::uint16_t port = u->port ? *u->port : *net::url::default_port(u->scheme);
  co_return net::HttpRequest::Pin{u->host->name, port, *address};
}

}  // namespace

// A single non-public address refuses the whole name, so a mixed answer cannot be used for its
// public part. Text that parses as neither IPv4 nor IPv6 leaves ok false and is refused the same
// way. On success the first address in the given order is returned.
std::expected<std::string, std::string> checked_address(std::string_view host,
                                                         const std::vector<std::string>& addresses) {
  if (addresses.empty()) return std::unexpected(fmt::format("no address for {}", host));
  for (const std::string& a : addresses) {
    bool ok = false;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      // inet_pton writes network byte order, hence the ntohl before the range check; the IPv6
      // check takes the raw bytes instead.
      ok = is_public_ipv4(ntohl(v4.s_addr));
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      std::array<std::uint8_t, 16> b{};
      std::copy(v6.s6_addr, v6.s6_addr + 16, b.begin());
      ok = is_public_ipv6(b);
    }
    if (!ok) return std::unexpected(fmt::format("{} resolves to the non-public address {}", host, a));
  }
  return addresses.front();
}

Resolver system_resolver() {
  return [](std::string host) -> asio::awaitable<std::expected<std::string, std::string>> {
    if (is_localhost_name(host)) co_return std::unexpected(fmt::format("{} is this machine", host));
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The service is empty because just the addresses are wanted; the port comes from the URL in
    // pin_for. redirect_error puts a failed lookup into ec instead of throwing.
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(fmt::format("could not resolve {}: {}", host, ec.message()));
    std::vector<std::string> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    co_return checked_address(host, addresses);
  };
}

Result<DownloadClient> make_download_client(Resolver resolve) {
  auto http = net::HttpClient::create({.timeout = kOverallTimeout, .connect_timeout = kConnectTimeout});
  if (!http) return std::unexpected(AppError::other(http.error().message));
  return DownloadClient{std::move(*http), std::move(resolve)};
}

asio::awaitable<Result<Downloaded>> download(const DownloadClient& client, std::string url,
                                             std::optional<std::string> referer) {
  if (auto ok = check_download_url(url); !ok) co_return std::unexpected(ok.error());
  // Lookups and earlier hops use up the same 30 s: after 12 s of them the next request gets 18 s.
  const auto deadline = std::chrono::steady_clock::now() + kOverallTimeout;
  std::string current = url;
  auto pin = co_await pin_for(client, current);
  // The resolver's reason is dropped, so a malformed URL and a refused address give the caller the
  // same text.
  if (!pin) co_return std::unexpected(media("unsafe or invalid download url"));

  for (int visited = 1;; ++visited) {
    // A fresh Reading per hop keeps the flags and bytes of an earlier reply out of this one.
    auto reading = std::make_shared<Reading>();
    net::HttpRequest req;
    req.url = current;
    req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", std::string(kAccept)}};
    if (referer) req.headers.emplace_back("Referer", *referer);
    req.redirects = net::Redirects::none;
    // Ties the connection to the address that was checked, so a second lookup cannot bring in a
    // different one.
    req.pin = *pin;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Keeps the timeout positive when the deadline has already passed.
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    req.on_chunk = [reading](const net::HttpHead& head, std::string_view chunk) {
      if (!success(head.status)) return false;  // only a 2xx body is kept
      if (!reading->head_seen) {
        reading->head_seen = true;
        if (declares_too_much(head)) {
          reading->too_large = true;
          return false;
        }
      }
      // Tested before appending, so the body cannot grow past the limit even when the length was
      // missing or understated. Exactly 52428800 bytes pass; one more is refused.
      if (reading->body.size() + chunk.size() > kDownloadLimit) {
        reading->too_large = true;
        return false;
      }
      reading->body.append(chunk);
      return true;
    };
    net::HttpResult res = co_await shell::http::send(client.http, std::move(req));
    if (!res) {
      if (reading->head_seen) co_return std::unexpected(media(fmt::format("read body: {}", res.error().message)));
      co_return std::unexpected(media(fmt::format("download {}: {}", url, res.error().message)));
    }
    // Following needs a target, a visit to spare, a URL that passes the check and then a pin for
    // its host. If one of these fails, control drops to the status test below, so the caller sees
    // the 3xx status and not the reason the hop was refused.
    if (res->status >= 300 && res->status <= 399 && !res->redirect_url.empty() && visited < kMaxVisited &&
        is_safe_download_url(res->redirect_url)) {
      auto next_pin = co_await pin_for(client, res->redirect_url);
      if (next_pin) {
        // URL and pin change together, since a pin belongs to one host and port.
        current = res->redirect_url;
        pin = std::move(next_pin);
        continue;
      }
    }
    if (!success(res->status))
      co_return std::unexpected(media(fmt::format("download {} status {}", url, net::status_text(res->status))));
    if (auto ok = check_download_url(res->url.empty() ? current : res->url); !ok) co_return std::unexpected(ok.error());
    // A reply that delivers no chunk leaves too_large unset, so its head is tested here as well.
    if (reading->too_large || declares_too_much(*res))
      co_return std::unexpected(media("download exceeds 50 MiB limit"));
    Downloaded out{std::move(reading->body), std::nullopt};
    // A content type with control or non-ASCII bytes is dropped without failing the download;
    // choose_extension then goes by the bytes alone.
    if (auto ct = res->header("Content-Type"); ct && visible_ascii(*ct, true)) out.content_type = std::string(*ct);
    co_return out;
  }
}

// SVG is text with no fixed signature, so it is accepted on the content type and the bytes are not
// looked at. Other formats are decided by signature whatever the type says: a PNG served as
// image/jpeg gives "png".
Result<std::string> choose_extension(const std::optional<std::string>& content_type, std::string_view b) {
  if (content_type) {
    std::string_view t = *content_type;
    // Cuts off parameters, so "image/svg+xml; charset=utf-8" still matches; without a semicolon
    // the whole text is kept.
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (base::ascii::iequal(t, "image/svg+xml")) return std::string("svg");
  }
  auto starts = [&](std::string_view sig, std::size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return std::string("png");
  if (starts("\xFF\xD8\xFF"sv)) return std::string("jpg");
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return std::string("gif");
  // RIFF is a container shared with other formats; bytes 8 to 11 name the kind, after a 4-byte
  // size that is skipped.
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return std::string("webp");
  // The sv literals carry their length, so the zero bytes in both TIFF byte orders are compared
  // too.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return std::string("tiff");
  if (starts("BM"sv)) return std::string("bmp");

  // Formats recognised but not accepted; naming them makes the error more telling than the general
  // one.
  const char* other = nullptr;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') other = "Pnm";
  else if (starts("DDS "sv)) other = "Dds";
  else if (starts("\0\0\1\0"sv)) other = "Ico";
  else if (starts("#?RADIANCE"sv) || starts("#?RGBE"sv)) other = "Hdr";
  else if (starts("\x76\x2F\x31\x01"sv)) other = "OpenExr";
  else if (starts("farbfeld"sv)) other = "Farbfeld";
  else if (starts("ftyp"sv, 4) && (starts("avif"sv, 8) || starts("avis"sv, 8))) other = "Avif";
  else if (starts("qoif"sv)) other = "Qoi";
  else if (b.size() >= 18 && b.substr(b.size() - 18) == "TRUEVISION-XFILE.\0"sv) other = "Tga";
  else if (b.size() >= 3 && b[0] == '\x0A' && (b[1] == 0 || (b[1] >= 2 && b[1] <= 5)) && b[2] == 1) other = "Pcx";
  if (other) return std::unexpected(media(fmt::format("unsupported downloaded image format: {}", other)));
  return std::unexpected(media("download is not a supported image"));
}

}  // namespace lumenarch::collect::ws_server
