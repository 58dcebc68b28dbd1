/*
 * Judges one image against a list of labels through the Vexo service. vexo_judge loads the image's
 * thumbnail, cuts the labels into batches, adds each label's example images and sends one request
 * per batch, strictly one after another. Each reply is noted in the classifier's status before its
 * check can end the judgement, and the ids of the matching labels are gathered across batches.
 * Database and image work runs on the blocking pool, and a stop abandons a request under way.
 */
#include "workers/classification/vexo.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <optional>

#include "base/utf8.hpp"
#include "core/classification/images.hpp"
#include "core/classification/store.hpp"
#include "core/classification/vexo.hpp"
#include "json/parse.hpp"
#include "net/status.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/http.hpp"
#include "workers/classification/discovery.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cls = core::classification;
namespace vexo = core::classification::vexo;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 15s;
constexpr auto kRequestTimeout = 120s;

AppError text(std::string s) { return AppError::other(std::move(s)); }

// Blocking: the thumbnail's path from the database, then the JPEG.
Result<std::string> load_thumbnail_jpeg(db::DbState& db, const fs::path& root, const std::string& asset_id) {
  // Returns the database error at once; an asset without a thumbnail is an error of its own below.
  TRY_ASSIGN(std::optional<std::string> thumb, cls::thumb_path(db, asset_id));
  if (!thumb) return fail(text(std::string(kThumbnailMissing)));
  return cls::image_jpeg_512(root, *thumb);
}

// The request of a batch as a form: "request", then image0, image1, …
std::vector<net::FormPart> form_of(vexo::VexoRequest request) {
  std::vector<net::FormPart> parts;
  parts.push_back(net::FormPart{.name = "request", .value = std::move(request.json), .content_type = "application/json"});
  // Numbered in the order of request.images, from 0: the first is the field "image0" with the file
  // name "image0.jpg".
  for (std::size_t k = 0; k < request.images.size(); ++k) {
    parts.push_back(net::FormPart{.name = fmt::format("image{}", k),
                                  .value = std::move(request.images[k]),
                                  .file_name = fmt::format("image{}.jpg", k),
                                  .content_type = "image/jpeg"});
  }
  return parts;
}

// Sends the batch and reads the reply as JSON, abandoned on a stop.
asio::awaitable<Result<json::Value>> exchange(const VexoClient& client, vexo::VexoRequest request, RunStop stop) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = client.endpoint;
  req.headers = {{"Authorization", "Bearer " + client.api_key}, {std::string(vexo::kDangerHeader), "true"}};
  req.multipart = form_of(std::move(request));
  // The key and the images go to the configured endpoint only; a redirect answer fails the 2xx
  // test below.
  req.redirects = net::Redirects::none;
  // A stop already requested sends nothing; the race below covers one that comes while the request
  // is under way.
  if (stop.requested()) co_return fail(text(std::string(kJudgeStopped)));
  auto sending = shell::http::send(client.http_client, std::move(req));
  auto raced = co_await shell::async::race(std::move(sending), stop.signal);
  // Index 1 is the stop signal and index 0 the reply.
  if (raced.index() == 1) co_return fail(text(std::string(kJudgeStopped)));
  net::HttpResult& r = std::get<0>(raced);
  // No HTTP answer came at all; a non-2xx answer and a body that is not JSON get their own texts
  // below.
  if (!r) co_return fail(text(fmt::format(fmt::runtime(vexo::kRequestFailed), r.error().message)));
  if (r->status < 200 || r->status > 299)
    co_return fail(text(fmt::format(fmt::runtime(vexo::kBadStatus), net::status_text(r->status))));
  auto parsed = json::parse(r->body);
  if (!parsed) co_return fail(text(fmt::format(fmt::runtime(vexo::kBadBody), parsed.error().display())));
  co_return std::move(*parsed);
}

// Only into the progress of this asset; the worker's next event carries it.
void record_batch(LocalClassifier& classifier, const std::string& asset_id, std::uint64_t n,
                  std::span<const records::LocalLabel> labels, const json::Value& reply,
                  const Result<std::vector<bool>>& checked) {
  classifier.update_status([&](LocalClassificationStatus& s) {
    // The progress may be gone or belong to another image by now; the batch is then dropped.
    if (!s.vexo_progress || s.vexo_progress->asset.id != asset_id) return;
    VexoBatchProgress batch;
    batch.batch = n;
    batch.model = vexo::reply_model(reply);
    batch.threshold = vexo::kThreshold;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Question keys count within the batch, so the first label of every batch is q0. A missing
      // answer leaves the probability absent.
      batch.labels.push_back(VexoLabelScore{labels[i].name, labels[i].description,
                                            vexo::answer_probability(reply, fmt::format("q{}", i))});
    }
    batch.no_match = vexo::answer_probability(reply, vexo::kNoMatchKey);
    // A reply that failed its check is recorded all the same, with the reason next to the raw
    // answer.
    if (!checked) batch.error = checked.error().display();
    batch.response = reply;
    s.vexo_progress->batches.push_back(std::move(batch));
    s.vexo_progress->message = fmt::format("Vexo 已返回第 {} 批结果，等待此图处理完成", n);
  });
}

}  // namespace

Result<VexoClient> make_vexo_client(std::string_view key) {
  const std::string trimmed(base::utf8::trim(key));
  // An empty key, which is what the settings give when Vexo is on but no key is saved, ends here
  // with its own text.
  if (trimmed.empty()) return fail(text(std::string(kVexoKeyMissing)));
  auto endpoint = vexo::endpoint_url();
  if (!endpoint) return fail(text(std::string(vexo::kNotConfigured)));
  auto client = net::HttpClient::create(net::ClientOptions{.timeout = kRequestTimeout, .connect_timeout = kConnectTimeout});
  if (!client) return fail(text(client.error().message));
  // Keeps the trimmed key, since stray spaces or a line break would end up in the Authorization
  // header.
  return VexoClient{trimmed, std::move(*endpoint), std::move(*client)};
}

asio::awaitable<Result<std::string>> thumbnail_jpeg(shell::Runtime& rt, db::DbState& db, fs::path library_root,
                                                    std::string asset_id) {
  // The job owns the root and the id but only refers to the database, which the caller must keep
  // alive until the job is done.
  auto loading = shell::on_blocking(rt, [&db, root = std::move(library_root), id = std::move(asset_id)]() -> Result<std::string> {
    try {
      return load_thumbnail_jpeg(db, root, id);
    } catch (const std::exception& e) {
      // Turns an exception from the database or image code into an ordinary error result.
      return fail(text(e.what()));
    }
  });
  Result<std::string> jpeg = co_await std::move(loading);
  co_return jpeg;
}

asio::awaitable<Result<std::vector<std::string>>> vexo_judge(shell::Runtime& rt, const VexoClient& client,
                                                             db::DbState& db, fs::path library_root, RunStop stop,
                                                             std::string asset_id,
                                                             std::vector<records::LocalLabel> labels) {
  // Loaded once and used for every batch. With no labels this is the only work done, and the
  // result is an empty list.
  auto loading = thumbnail_jpeg(rt, db, library_root, asset_id);
  Result<std::string> target = co_await std::move(loading);
  if (!target) co_return fail(std::move(target).error());

  std::vector<std::string> matched;
  // Counts batches from 1 for the progress shown to the user.
  std::uint64_t n = 0;
  // The last batch may be short: if kBatchSize were 4, ten labels would go out as 4, 4 and 2.
  for (std::size_t first = 0; first < labels.size(); first += vexo::kBatchSize) {
    ++n;
    // Read once per batch and again in exchange, so a stop during the loading of examples takes
    // effect before the next request.
    if (stop.requested()) co_return fail(text(std::string(kJudgeStopped)));
    // A view into `labels`, which the coroutine holds by value, so it stays valid across the waits
    // below.
    const std::span<const records::LocalLabel> part(labels.data() + first,
                                                    std::min(vexo::kBatchSize, labels.size() - first));
    std::vector<vexo::BatchLabel> batch;
    for (const records::LocalLabel& label : part) {
      auto listing = shell::on_blocking(rt, [&db, id = label.id, asset_id] { return cls::label_examples(db, id, asset_id); });
      Result<std::vector<cls::LabelExample>> examples = co_await std::move(listing);
      if (!examples) co_return fail(std::move(examples).error());
      vexo::BatchLabel b{label.name, label.description, {}};
      for (const cls::LabelExample& e : *examples) {
        auto example = thumbnail_jpeg(rt, db, library_root, e.asset_id);
        Result<std::string> jpeg = co_await std::move(example);
        // One example that cannot be loaded fails the whole judgement; it is not left out of the
        // request.
        if (!jpeg) co_return fail(std::move(jpeg).error());
        b.examples.push_back(vexo::ExampleImage{std::move(*jpeg), e.positive});
      }
      batch.push_back(std::move(b));
    }
    auto request = vexo::build_request(*target, batch);
    if (!request) co_return fail(std::move(request).error());
    auto waiting = exchange(client, std::move(*request), stop);
    Result<json::Value> reply = co_await std::move(waiting);
    if (!reply) co_return fail(std::move(reply).error());
    // Holds one flag per label of this batch, in the order of `part`, which the loop below relies
    // on.
    Result<std::vector<bool>> checked = vexo::check_reply(*reply, part.size());
    // Comes before the failure return, so a rejected reply also shows in the progress.
    record_batch(stop.classifier, asset_id, n, part, *reply, checked);
    if (!checked) co_return fail(std::move(checked).error());
    // Matches keep the order of `labels`. They are returned only when every batch succeeds; an
    // error in a later batch discards those found before.
    for (std::size_t i = 0; i < part.size(); ++i)
      if ((*checked)[i]) matched.push_back(part[i].id);
  }
  co_return matched;
}

}  // namespace lumenarch::workers::classification
