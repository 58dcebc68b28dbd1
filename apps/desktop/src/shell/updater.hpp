#pragma once
// The self-updater: asks the update endpoint for a release newer than the
// running version, downloads its package, verifies the package's minisign
// signature against the configured public key, and replaces the running
// executable with it. The package streams to a file in the app data folder,
// refused past a size bound; it is installed only once it verified.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"

namespace lumenarch::shell {

class Runtime;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // may hold {{target}} and {{arch}}
  std::string pubkey;                  // Base64 of the minisign key file

  // From the plugin settings' "updater" value; what is missing stays empty.
  static UpdaterSettings from_json(const json::Value& v);
};

// Where packages are downloaded to and how large one may be.
inline constexpr std::uint64_t kDefaultMaxUpdateBytes = 512ull << 20;
struct UpdateDownloads {
  std::filesystem::path folder;  // the app data folder; empty: none available
  std::uint64_t max_bytes = kDefaultMaxUpdateBytes;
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
  Updater(UpdaterSettings settings, base::SemVer current, std::filesystem::path executable, net::HttpClient http,
          UpdateDownloads downloads);
  // Removes the packages downloaded and not installed.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The endpoint with both placeholders replaced, plain or percent-encoded.
  static std::string endpoint_url(std::string_view endpoint);

  // None: no newer release (a 204 answer, or a version not above ours).
  boost::asio::awaitable<Result<std::optional<UpdateOffer>>> check();
  // Fetches the offer's package into a file and verifies it; file work runs
  // on the runtime's blocking pool.
  boost::asio::awaitable<Status> download(Runtime& rt, std::uint64_t rid);
  // Installs a package that download() verified (blocking).
  Status install(std::uint64_t rid);

  const std::filesystem::path& executable() const { return executable_; }

 private:
  struct Pending {
    std::string url;
    std::string signature;
    std::optional<std::filesystem::path> package;  // set once verified
  };
  class Download;

  UpdaterSettings settings_;
  base::SemVer current_;
  std::filesystem::path executable_;
  net::HttpClient http_;
  UpdateDownloads downloads_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::set<std::filesystem::path> live_;  // package files of this updater
};

}  // namespace lumenarch::shell
