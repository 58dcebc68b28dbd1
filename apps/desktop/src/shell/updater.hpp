#pragma once
// The self-updater: asks the update endpoint for a release newer than the
// running version, downloads its package, verifies the package's minisign
// signature against the configured public key, and replaces the running
// executable with it. A package is kept in memory only once it verified.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"

namespace lumenarch::shell {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // may hold {{target}} and {{arch}}
  std::string pubkey;                  // Base64 of the minisign key file

  // From the plugin settings' "updater" value; what is missing stays empty.
  static UpdaterSettings from_json(const json::Value& v);
};

// The operating system and processor names of this build.
inline constexpr std::string_view kUpdateTarget = "linux";
std::string_view update_arch();

// A release newer than the running one, as the check answers it.
struct UpdateOffer {
  std::uint64_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  json::Value raw_json;

  void to_json(json::Writer& w) const;
};

class Updater {
 public:
  // `executable`: the file an install replaces.
  Updater(UpdaterSettings settings, base::SemVer current, std::filesystem::path executable, net::HttpClient http);

  // The endpoint with both placeholders replaced, plain or percent-encoded.
  static std::string endpoint_url(std::string_view endpoint);

  // None: no newer release (a 204 answer, or a version not above ours).
  boost::asio::awaitable<Result<std::optional<UpdateOffer>>> check();
  // Fetches and verifies the offer's package.
  boost::asio::awaitable<Status> download(std::uint64_t rid);
  // Installs a package that download() verified.
  Status install(std::uint64_t rid);

  const std::filesystem::path& executable() const { return executable_; }

 private:
  struct Pending {
    std::string url;
    std::string signature;
    std::optional<std::string> package;  // set once verified
  };

  UpdaterSettings settings_;
  base::SemVer current_;
  std::filesystem::path executable_;
  net::HttpClient http_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Pending> pending_;
};

}  // namespace lumenarch::shell
