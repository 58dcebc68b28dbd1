#pragma once
// The wire every cloud caller shares: the build's cloud address and key, the
// one HTTP client, function addresses, the headers of an authorized call and
// the send itself, which follows redirects only to https and keeps the key
// and the bearer token on the cloud's own host.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace lumenarch::cloud::client {

inline constexpr std::string_view kFunctionRegion = "ap-northeast-1";
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(180);

struct CloudConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> publishable_key;
};

// The build's configuration: the CMake values LUMENARCH_CLOUD_BASE_URL and
// LUMENARCH_CLOUD_PUBLISHABLE_KEY (empty = absent). In a test run
// (LUMENARCH_TEST=1) an environment variable of the same name replaces
// either when set.
CloudConfig build_config();

// Cheap to copy; copies share the HTTP client.
class CloudClient {
 public:
  // `timeout` is the whole-request limit of requests that carry none; only
  // tests pass another.
  static Result<CloudClient> create(CloudConfig config, std::chrono::milliseconds timeout = kRequestTimeout);

  const std::optional<std::string>& base_url() const { return base_url_; }
  const std::optional<std::string>& publishable_key() const { return publishable_key_; }
  const net::HttpClient& http() const { return http_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  CloudClient(CloudConfig c, net::HttpClient http, std::chrono::milliseconds timeout)
      : base_url_(std::move(c.base_url)), publishable_key_(std::move(c.publishable_key)), http_(std::move(http)),
        timeout_(timeout) {}
  std::optional<std::string> base_url_;
  std::optional<std::string> publishable_key_;
  net::HttpClient http_;
  std::chrono::milliseconds timeout_;
};

// Both values present and not blank.
bool is_configured(const CloudClient& c);
// base (trimmed, trailing "/" stripped) + "/functions/v1/" + name +
// "?forceFunctionRegion=" + region; none without a cloud.
std::optional<std::string> function_url(const CloudClient& c, std::string_view name);
// "scheme://host:port" of an absolute address, the port filled in when it
// is the scheme's default and names lower-cased; none when it is not one.
// Two addresses are of one origin when these are equal.
std::optional<std::string> origin_of(std::string_view url);
// Adds "apikey" (the key as configured) and "Authorization: Bearer …".
Result<net::HttpRequest> authorize(net::HttpRequest request, const CloudClient& c, std::string_view access_token);

// Sends one request with the client. Redirects are followed by hand, up to
// 10, only to https; a hop to another host drops "apikey" and
// "Authorization". The request's own redirect setting is ignored.
boost::asio::awaitable<net::HttpResult> send(const CloudClient& c, net::HttpRequest request);

}  // namespace lumenarch::cloud::client
