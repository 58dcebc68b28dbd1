#pragma once
// The collector's downloads: one shared HTTP client, redirects followed by
// hand so every hop is checked, and every connection pinned to an address
// its resolver vouched for.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace lumenarch::collect::ws_server {

inline constexpr std::size_t kDownloadLimit = 52428800;  // 50 MiB

// A host name to the one address a download connects to, or why there is
// none. The system resolver answers only when every address of the name is
// public; tests pass their own.
using Resolver =
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string host)>;
Resolver system_resolver();

// The address of `host` to connect to when every one of `addresses` (IPv4
// or IPv6 text) is public; else the reason.
std::expected<std::string, std::string> checked_address(std::string_view host,
                                                         const std::vector<std::string>& addresses);

struct DownloadClient {
  net::HttpClient http;
  Resolver resolve;
};

// 10 s to connect, 30 s for the whole request, redirects by hand.
Result<DownloadClient> make_download_client(Resolver resolve = system_resolver());

struct Downloaded {
  std::string body;
  std::optional<std::string> content_type;
};

// GET with the collector's headers (Referer only when given); the errors are
// the collector's media errors.
boost::asio::awaitable<Result<Downloaded>> download(const DownloadClient& client, std::string url,
                                                    std::optional<std::string> referer);

// The stored file's extension from the content type and the first bytes.
Result<std::string> choose_extension(const std::optional<std::string>& content_type, std::string_view bytes);

}  // namespace lumenarch::collect::ws_server
