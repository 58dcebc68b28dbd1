/*
 * Saves one media URL as an asset: downloads it, picks an extension, writes the bytes to a
 * temporary file and gives that to the import. An error in these steps ends the save and is passed
 * up to save_item, which logs it and returns it. Once the import has worked, a failed link to the
 * project is logged without failing the save, and automatic naming is started.
 */
#include "collect/save_item.hpp"

#include <filesystem>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "collect/download.hpp"
#include "collect/url_checks.hpp"
#include "core/ingest/collected.hpp"
#include "workers/naming.hpp"

namespace lumenarch::collect::ws_server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log_targets::kCollect;

// The temporary file, written only by us (0600, never an existing file) and
// gone when the import has read it, or when its write failed.
Result<core::ingest::CollectedAsset> file_download(const CollectorState& state, const Downloaded& got,
                                                   const std::string& ext, const std::string& recorded,
                                                   const std::optional<std::string>& project) {
  std::error_code ec;
  // The fresh ULID keeps the files of concurrent saves apart. If the directory lookup fails, ec is
  // set and the path built here goes unused.
  const fs::path tmp = fs::temp_directory_path(ec) / ("lumenarch-" + base::ids::new_ulid_string() + "." + ext);
  if (ec) return std::unexpected(AppError::io_errno(ec.value()));
  TRY(base::fs::write_new_file(tmp, got.body, 0600));
  auto filed = core::ingest::import_collected(*state.paths, *state.db, tmp, recorded, project);
  // Runs whether the import worked or not. A failed removal is ignored, because it does not change
  // the result of the import.
  fs::remove(tmp, ec);
  return filed;
}

// Steps that fail the save; their error is logged once by the caller.
asio::awaitable<Result<core::ingest::CollectedAsset>> fetch_and_file(const CollectorState& state, std::string url,
                                                                     std::optional<std::string> referer,
                                                                     std::string recorded,
                                                                     std::optional<std::string> project) {
  Result<Downloaded> got = co_await download(*state.client, std::move(url), std::move(referer));
  if (!got) co_return std::unexpected(got.error());
  auto ext = choose_extension(got->content_type, got->body);
  if (!ext) co_return std::unexpected(ext.error());
  co_return file_download(state, *got, *ext, recorded, project);
}

}  // namespace

json::Value save_ok_reply(const records::AssetRecord& asset) {
  return json::Object{{"asset_id", json::Value(asset.id)}, {"name", json::Value(asset.name)}, {"ok", json::Value(true)}};
}

asio::awaitable<Result<records::AssetRecord>> save_item(const CollectorState& state, std::string url,
                                                        std::optional<std::string> source,
                                                        std::optional<std::string> project) {
  // A source that is not an HTTP URL is treated as absent: with "about:blank" no Referer is sent
  // and the media URL itself is recorded as the origin.
  const bool http_source = source && is_http_url(*source);
  std::optional<std::string> referer;
  if (http_source) referer = *source;
  const std::string recorded = http_source ? *source : url;
  // url is copied into the call because the log lines below still need it.
  auto filed = co_await fetch_and_file(state, url, std::move(referer), recorded, std::move(project));
  if (!filed) {
    log::warn(kTarget, "collect ws save_one fail: {} | {}", log_safe_url(url), filed.error().display());
    co_return std::unexpected(filed.error());
  }
  log::info(kTarget, "collect ws save_one ok: {} -> {}", log_safe_url(url), filed->asset.id);
  // The import can succeed with link_error set; the asset then exists but is not in the project.
  if (filed->link_error) {
    log::warn(kTarget, "link collected asset {} to project failed: {}", filed->asset.id, filed->link_error->display());
  }
  workers::naming::spawn_auto_name(*state.app, state.db, filed->asset);
  co_return std::move(filed->asset);
}

}  // namespace lumenarch::collect::ws_server
