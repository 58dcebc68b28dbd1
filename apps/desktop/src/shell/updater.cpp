#include "shell/updater.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/http.hpp"
#include "shell/update_signature.hpp"

namespace lumenarch::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = log_targets::kShell;
constexpr auto kCheckTimeout = 30s;
constexpr auto kDownloadTimeout = 30min;

AppError no_release() { return AppError::other("Could not fetch a valid release JSON from the remote"); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

const std::string* text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::string> optional_text(const json::Value& obj, std::string_view key) {
  if (const std::string* s = text_member(obj, key)) return *s;
  return std::nullopt;
}

}  // namespace

UpdaterSettings UpdaterSettings::from_json(const json::Value& v) {
  UpdaterSettings s;
  if (!v.is_object()) return s;
  if (const json::Value* e = v.find("endpoints"); e && e->is_array())
    for (const json::Value& item : e->as_array())
      if (item.is_string() && !item.as_string().empty()) s.endpoints.push_back(item.as_string());
  if (const std::string* k = text_member(v, "pubkey")) s.pubkey = *k;
  return s;
}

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
                 net::HttpClient http)
    : settings_(std::move(settings)), current_(std::move(current)), executable_(std::move(executable)),
      http_(std::move(http)) {}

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
  for (const std::string& endpoint : settings_.endpoints) {
    if (!endpoint.starts_with("https://"))
      co_return fail(AppError::other("The configured updater endpoint must use a secure protocol like `https`."));
  }
  for (const std::string& endpoint : settings_.endpoints) {
    net::HttpRequest req;
    req.url = endpoint_url(endpoint);
    req.headers = {{"Accept", "application/json"}};
    req.timeout = kCheckTimeout;
    req.redirects = net::Redirects::https_only;
    net::HttpResult r = co_await http::send(http_, std::move(req));
    if (!r) {
      log::warn(kTarget, "update endpoint request failed: {}", r.error().message);
      continue;
    }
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
    if (!release.find("url") && !release.find("signature")) {
      if (const json::Value* platforms = release.find("platforms"); platforms && platforms->is_object()) {
        std::string key = fmt::format("{}-{}", kUpdateTarget, update_arch());
        if (const json::Value* p = platforms->find(key); p && p->is_object()) package = p;
      }
    }
    const std::string* url = text_member(*package, "url");
    if (!url) co_return fail(AppError::other("the `url` field was not set on the updater response"));
    const std::string* signature = text_member(*package, "signature");
    if (!signature) co_return fail(AppError::other("the `signature` field was not set on the updater response"));
    if (!(*version > current_)) co_return std::optional<UpdateOffer>();

    UpdateOffer offer;
    offer.current_version = current_.to_string();
    offer.version = *version_text;
    offer.date = optional_text(release, "pub_date");
    offer.body = optional_text(release, "notes");
    offer.raw_json = release;
    {
      std::lock_guard lock(mutex_);
      offer.rid = next_rid_++;
      pending_[offer.rid] = Pending{*url, *signature, std::nullopt};
    }
    co_return offer;
  }
  co_return fail(no_release());
}

boost::asio::awaitable<Status> Updater::download(std::uint64_t rid) {
  Pending p;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) co_return fail(AppError::other(fmt::format("resource id {} is invalid", rid)));
    p = it->second;
  }
  auto key = update_signature::decode_public_key(settings_.pubkey);
  if (!key) co_return fail(AppError::other("the updater's public key is invalid: " + key.error()));
  net::HttpRequest req;
  req.url = p.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.timeout = kDownloadTimeout;
  net::HttpResult r = co_await http::send(http_, std::move(req));
  if (!r) co_return fail(AppError::other("Download request failed: " + r.error().message));
  if (r->status < 200 || r->status >= 300)
    co_return fail(AppError::other(fmt::format("Download request failed with status: {}", r->status)));
  if (auto ok = update_signature::verify(*key, p.signature, r->body); !ok) {
    log::warn(kTarget, "update package refused: {}", ok.error());
    co_return fail(AppError::other("the update package's signature is not valid: " + ok.error()));
  }
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(rid); it != pending_.end()) it->second.package = std::move(r->body);
  co_return Status{};
}

Status Updater::install(std::uint64_t rid) {
  std::string package;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return fail(AppError::other(fmt::format("resource id {} is invalid", rid)));
    if (!it->second.package) return fail(AppError::other("the update has not been downloaded"));
    package = *it->second.package;
  }
  if (Status st = base::fs::write_atomic(executable_, package, 0755); !st) {
    log::warn(kTarget, "installing the update into {} failed: {}", executable_.string(), st.error().display());
    return fail(AppError::other("Failed to move the new app into place"));
  }
  std::lock_guard lock(mutex_);
  pending_.erase(rid);
  return {};
}

}  // namespace lumenarch::shell
