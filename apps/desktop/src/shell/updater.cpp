/*
 * Finds a newer release, fetches its package and puts it in place of the executable, in three
 * calls tied together by a numeric id. check() stores the package's URL and signature in pending_
 * under a fresh id, download() streams the package to a file, verifies it and records its path
 * there, and install() copies that file over the executable and drops the entry. Coroutines and
 * blocking jobs share pending_ and live_ under mutex_, which no coroutine holds across an await.
 * live_ names the package files in use, so the sweep for leftovers passes them by.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/http.hpp"
#include "shell/update_signature.hpp"

namespace lumenarch::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = log_targets::kShell;
// Applies to each endpoint on its own, so two endpoints that do not answer can hold one check for
// about 60 seconds.
constexpr auto kCheckTimeout = 30s;
constexpr auto kDownloadTimeout = 30min;
// A release description is a few kilobytes; one past this is no release.
constexpr std::uint64_t kReleaseLimit = 2 << 20;

AppError no_release() { return AppError::other("Could not fetch a valid release JSON from the remote"); }

// Continues after the inserted text, so a replacement is not scanned again. `from` must not be
// empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Null when the member is missing or is not a string. The pointer refers into `obj` and must not
// outlive it.
const std::string* text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::string> optional_text(const json::Value& obj, std::string_view key) {
  if (const std::string* s = text_member(obj, key)) return *s;
  return std::nullopt;
}

}  // namespace

// Entries that are not strings, or are empty, are dropped: ["", 5, "x"] leaves one endpoint, "x".
UpdaterSettings UpdaterSettings::from_json(const json::Value& v) {
  UpdaterSettings s;
  if (!v.is_object()) return s;
  if (const json::Value* e = v.find("endpoints"); e && e->is_array())
    for (const json::Value& item : e->as_array())
      if (item.is_string() && !item.as_string().empty()) s.endpoints.push_back(item.as_string());
  if (const std::string* k = text_member(v, "pubkey")) s.pubkey = *k;
  return s;
}

// Chosen at compile time. The string becomes part of the "platforms" key that check() looks up, so
// it must match the name the release description uses.
std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#else
#error "unknown processor architecture"
#endif
}

// `rid` is the id that download() and install() look up in pending_.
void UpdateOffer::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("rid", rid);
  w.field("currentVersion", current_version);
  w.field("version", version);
  w.field("date", date);
  w.field("body", body);
  w.field("rawJson", raw_json);
  w.end_object();
}

Updater::Updater(UpdaterSettings settings, base::SemVer current, std::filesystem::path executable,
                 net::HttpClient http, UpdateDownloads downloads)
    : settings_(std::move(settings)), current_(std::move(current)), executable_(std::move(executable)),
      http_(std::move(http)), downloads_(std::move(downloads)) {}

// A path of /{{target}}/{{arch}} becomes /linux/x86_64 on a 64-bit x86 build. The second pair of
// calls handles braces that were already percent-encoded.
std::string Updater::endpoint_url(std::string_view endpoint) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", kUpdateTarget);
  replace_all(url, "{{arch}}", update_arch());
  replace_all(url, "%7B%7Btarget%7D%7D", kUpdateTarget);
  replace_all(url, "%7B%7Barch%7D%7D", update_arch());
  return url;
}

boost::asio::awaitable<Result<std::optional<UpdateOffer>>> Updater::check() {
  if (settings_.endpoints.empty()) co_return fail(AppError::other("Updater does not have any endpoints set."));
  // All endpoints are examined before the first request, so a single one without https fails the
  // whole check, wherever it stands in the list.
  for (const std::string& endpoint : settings_.endpoints) {
    if (!endpoint.starts_with("https://"))
      co_return fail(AppError::other("The configured updater endpoint must use a secure protocol like `https`."));
  }
  for (const std::string& endpoint : settings_.endpoints) {
    net::HttpRequest req;
    req.url = endpoint_url(endpoint);
    req.headers = {{"Accept", "application/json"}};
    req.timeout = kCheckTimeout;
    // Holds redirects to the same https rule as the endpoints themselves.
    req.redirects = net::Redirects::https_only;
    req.max_body = kReleaseLimit;
    net::HttpResult r = co_await http::send(http_, std::move(req));
    // A failed request, a bad status or an unusable answer moves on to the next endpoint. The
    // first answer with a valid version ends the check, either way.
    if (!r) {
      log::warn(kTarget, "update endpoint request failed: {}", r.error().message);
      continue;
    }
    // "No update" is a full answer, so the remaining endpoints are not asked.
    if (r->status == 204) {
      log::info(kTarget, "update endpoint returned 204 No Content");
      co_return std::optional<UpdateOffer>();
    }
    if (r->status < 200 || r->status >= 300) {
      log::warn(kTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    auto parsed = json::parse(r->body);
    if (!parsed || !parsed->is_object()) {
      log::warn(kTarget, "update endpoint answered no release description");
      continue;
    }
    const json::Value& release = *parsed;
    const std::string* version_text = text_member(release, "version");
    std::optional<base::SemVer> version;
    if (version_text) version = base::SemVer::parse(*version_text);
    if (!version) {
      log::warn(kTarget, "update endpoint answered no valid version");
      continue;
    }
    // The package of this platform: given directly, or in the map.
    const json::Value* package = &release;
    // The map is consulted only when the top level has neither field; the key is then, for
    // example, "linux-x86_64". With just one of the two at the top level, the missing one is
    // reported below.
    if (!release.find("url") && !release.find("signature")) {
      if (const json::Value* platforms = release.find("platforms"); platforms && platforms->is_object()) {
        std::string key = fmt::format("{}-{}", kUpdateTarget, update_arch());
        if (const json::Value* p = platforms->find(key); p && p->is_object()) package = p;
      }
    }
    // Both fields are required before the versions are compared, so a description without them is
    // an error even when its version is not newer.
    const std::string* url = text_member(*package, "url");
    if (!url) co_return fail(AppError::other("the `url` field was not set on the updater response"));
    const std::string* signature = text_member(*package, "signature");
    if (!signature) co_return fail(AppError::other("the `signature` field was not set on the updater response"));
    // An equal version is no update: 1.4.0 against a running 1.4.0 yields none.
    if (!(*version > current_)) co_return std::optional<UpdateOffer>();

    UpdateOffer offer;
    offer.current_version = current_.to_string();
    // The version goes out as the release wrote it, not reformatted from the parsed value.
    offer.version = *version_text;
    offer.date = optional_text(release, "pub_date");
    offer.body = optional_text(release, "notes");
    offer.raw_json = release;
    {
      // Each offer gets its own id, counting from 1, so an earlier offer stays usable after
      // another check.
      std::lock_guard lock(mutex_);
      offer.rid = next_rid_++;
      pending_[offer.rid] = Pending{*url, *signature, std::nullopt};
    }
    co_return offer;
  }
  co_return fail(no_release());
}

// One package file in the making: created in the download folder, written
// from the HTTP client's thread, removed when it does not become the
// verified package (also when the download is cancelled).
class Updater::Download {
 public:
  Download(Updater& u, std::filesystem::path path, base::fs::UniqueFd fd)
      : updater_(u), path_(std::move(path)), fd_(std::move(fd)) {}
  // Runs when the last shared owner lets go, which may be the HTTP client's callback. It takes the
  // updater's mutex, so no thread may drop the last reference while holding it, and the updater
  // must outlive this object.
  ~Download() {
    // An unkept file leaves the disk first and live_ second, so a sweep does not meet it as a
    // stranger in between.
    fd_.reset();
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::lock_guard lock(updater_.mutex_);
    updater_.live_.erase(path_);
  }

  const std::filesystem::path& path() const { return path_; }
  // Called once pending_ holds the path; from then on install(), a later download or the updater's
  // destructor removes the file.
  void keep() { kept_ = true; }

  // On the client's thread. False ends the transfer: a failing status (its
  // body is not kept) or a write that failed.
  bool write(const net::HttpHead& head, std::string_view piece) {
    if (head.status < 200 || head.status >= 300) return false;
    if (Status st = base::fs::write_all(fd_.get(), piece); !st) {
      // Kept for download(), which reads it after the transfer has ended and turns it into the
      // error the caller sees.
      write_error_ = st.error().display();
      return false;
    }
    return true;
  }
  const std::optional<std::string>& write_error() const { return write_error_; }
  // The descriptor is released first, so the destructor does not close it a second time. Closing
  // here rather than there lets a late write error be reported.
  Status close() {
    const int fd = fd_.release();
    if (::close(fd) != 0) return fail(base::fs::io_error());
    return {};
  }

 private:
  Updater& updater_;
  std::filesystem::path path_;
  base::fs::UniqueFd fd_;
  bool kept_ = false;
  std::optional<std::string> write_error_;
};

namespace {

// Marks the files the sweep may delete. Anything else in the folder whose name starts this way is
// deleted too, unless it is in `live`.
constexpr std::string_view kPackagePrefix = "update-package-";

// A new private file for a package in `folder`; leftovers of an earlier run
// (the program ended during a download) are removed first.
Result<std::pair<std::filesystem::path, base::fs::UniqueFd>> new_package_file(const std::filesystem::path& folder,
                                                                          const std::set<std::filesystem::path>& live) {
  TRY(base::fs::create_dir_all(folder));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.path().filename().string().starts_with(kPackagePrefix) || live.contains(entry.path())) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
  // mkostemp replaces the six X characters in place, so `name` must be writable and afterwards
  // holds the real path. The file is created exclusively, readable and writable by its owner
  // alone.
  std::string name = (folder / (std::string(kPackagePrefix) + "XXXXXX")).string();
  base::fs::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(base::fs::io_error());
  return std::pair{std::filesystem::path(name), std::move(fd)};
}

// Copies `package` beside `target` with mode 0755, flushes it to disk and
// renames it over `target`.
Status replace_with(const std::filesystem::path& package, const std::filesystem::path& target) {
  TRY_ASSIGN(base::fs::UniqueFd in, base::fs::open_regular(package));
  // The copy sits in the target's own folder because rename cannot cross file systems. A target
  // named `app` gets `.app.update`.
  const std::filesystem::path tmp = target.parent_path() / ("." + target.filename().string() + ".update");
  std::error_code ec;
  // Clears a copy left by an interrupted install, which would otherwise stand in the way of the
  // exclusive creation.
  std::filesystem::remove(tmp, ec);
  TRY_ASSIGN(base::fs::UniqueFd out, base::fs::create_exclusive(tmp, 0755));
  auto body = [&]() -> Status {
    std::vector<char> block(128 * 1024);
    for (;;) {
      const ssize_t n = ::read(in.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(base::fs::io_error());
      if (n == 0) break;
      TRY(base::fs::write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(n))));
    }
    // fchmod sets the exact mode, since the umask may have cut the one given at creation: 077
    // would leave 0700. The fsync comes before the rename so that after a crash the target's name
    // does not lead to half-written data.
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) return fail(base::fs::io_error());
    if (::close(out.release()) != 0) return fail(base::fs::io_error());
    // The target is untouched up to this point and then changes in one step. A running program
    // keeps its old file, which could not be opened for writing while it executes.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(base::fs::io_error());
    return {};
  };
  Status st = body();
  if (!st) {
    out.reset();
    std::filesystem::remove(tmp, ec);
  }
  return st;
}

}  // namespace

// What is still in live_ was not installed. Removal errors are ignored, as nobody is left to
// receive them.
Updater::~Updater() {
  std::error_code ec;
  for (const auto& path : live_) std::filesystem::remove(path, ec);
}

boost::asio::awaitable<Status> Updater::download(Runtime& rt, std::uint64_t rid) {
  // Copied out so the lock can be released before the awaits below.
  Pending p;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) co_return fail(AppError::other(fmt::format("resource id {} is invalid", rid)));
    p = it->second;
  }
  // Decoded before any network traffic, so an unusable key fails without fetching a package.
  auto key = update_signature::decode_public_key(settings_.pubkey);
  if (!key) co_return fail(AppError::other("the updater's public key is invalid: " + key.error()));
  if (downloads_.folder.empty()) co_return fail(AppError::other("Download request failed: no folder to download into"));

  auto creating = on_blocking(rt, [this]() -> Result<std::shared_ptr<Download>> {
    // The lock covers both the sweep and the insert. Otherwise a second download could sweep this
    // new file away before live_ lists it.
    std::lock_guard lock(mutex_);
    TRY_ASSIGN(auto file, new_package_file(downloads_.folder, live_));
    live_.insert(file.first);
    return std::make_shared<Download>(*this, std::move(file.first), std::move(file.second));
  });
  Result<std::shared_ptr<Download>> created = co_await std::move(creating);
  if (!created) co_return fail(AppError::other("Download request failed: " + created.error().display()));
  std::shared_ptr<Download> file = std::move(*created);

  net::HttpRequest req;
  req.url = p.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.timeout = kDownloadTimeout;
  req.max_body = downloads_.max_bytes;
  // The callback shares ownership, so the file stays open while the client may still write to it,
  // even if this coroutine is destroyed.
  req.on_chunk = [file](const net::HttpHead& head, std::string_view piece) { return file->write(head, piece); };
  net::HttpResult r = co_await http::send(http_, std::move(req));
  if (!r) {
    if (r.error().is_too_large()) log::warn(kTarget, "update package refused: {}", r.error().message);
    co_return fail(AppError::other("Download request failed: " + r.error().message));
  }
  // The status is tested before the write error, because a failing status also makes write() stop
  // the transfer.
  if (r->status < 200 || r->status >= 300)
    co_return fail(AppError::other(fmt::format("Download request failed with status: {}", r->status)));
  if (file->write_error()) co_return fail(AppError::other("Download request failed: " + *file->write_error()));
  // Closed before verification, so a failure to finish writing is reported as a download error and
  // not as a bad signature.
  if (Status closed = file->close(); !closed)
    co_return fail(AppError::other("Download request failed: " + closed.error().display()));

  // The job gets its own copies and does not depend on this coroutine's locals.
  auto verifying = on_blocking(rt, [key = *key, signature = p.signature, path = file->path()] {
    return update_signature::verify_file(key, signature, path);
  });
  std::expected<void, std::string> verified = co_await std::move(verifying);
  if (!verified) {
    log::warn(kTarget, "update package refused: {}", verified.error());
    co_return fail(AppError::other("the update package's signature is not valid: " + verified.error()));
  }
  std::optional<std::filesystem::path> replaced;
  {
    std::lock_guard lock(mutex_);
    // Looked up again because install() may have erased the id during the awaits. In that case the
    // new file is not kept and its destructor removes it.
    auto it = pending_.find(rid);
    if (it == pending_.end()) co_return fail(AppError::other(fmt::format("resource id {} is invalid", rid)));
    replaced = std::exchange(it->second.package, file->path());
    file->keep();
  }
  // A repeated download replaces the earlier package. The comparison guards the case where the old
  // file had vanished and the new one was given the same name.
  if (replaced && *replaced != file->path()) {
    std::error_code ec;
    std::filesystem::remove(*replaced, ec);
    std::lock_guard lock(mutex_);
    live_.erase(*replaced);
  }
  co_return Status{};
}

Status Updater::install(std::uint64_t rid) {
  std::filesystem::path package;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return fail(AppError::other(fmt::format("resource id {} is invalid", rid)));
    if (!it->second.package) return fail(AppError::other("the update has not been downloaded"));
    package = *it->second.package;
  }
  // Runs without the lock, so a long copy does not block other calls. On failure the entry and the
  // package stay, and install() can be tried again without a new download.
  if (Status st = replace_with(package, executable_); !st) {
    log::warn(kTarget, "installing the update into {} failed: {}", executable_.string(), st.error().display());
    return fail(AppError::other("Failed to move the new app into place"));
  }
  std::error_code ec;
  std::filesystem::remove(package, ec);
  std::lock_guard lock(mutex_);
  // The id is spent: using it again gives the "invalid" error.
  pending_.erase(rid);
  live_.erase(package);
  return {};
}

}  // namespace lumenarch::shell
