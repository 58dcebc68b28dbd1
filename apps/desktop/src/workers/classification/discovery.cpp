/*
 * Asks the cloud to propose new tags for one image and parses its answer against the existing
 * labels. The cheap checks come first, so a moved revision, an absent client or a missing
 * thumbnail ends the attempt before any request goes out. The status message is changed just
 * before the request, and the request itself is raced against the run's stop signal. Nothing is
 * stored here; the proposals go back to the caller.
 */
#include "workers/classification/discovery.hpp"

#include <fmt/format.h>

#include "codex/understand.hpp"
#include "core/classification/discovery.hpp"
#include "core/classification/store.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace cls = core::classification;
using codex::understand::UnderstandOperation;

namespace {

AppError text(std::string s) { return AppError::other(std::move(s)); }

}  // namespace

asio::awaitable<Result<std::vector<records::NewLabel>>> discover_tags(codex::understand::Understander* client,
                                                                      db::DbState& db, RunStop stop,
                                                                      std::string asset_id, std::int64_t revision,
                                                                      bool any_label_judged) {
  // A manual change since the judgement began voids it before the cloud is asked.
  auto current = cls::current_revision(db);
  if (!current) co_return fail(std::move(current).error());
  if (*current != revision) co_return fail(text(std::string(kRevisionMoved)));
  if (!client) co_return fail(text(std::string(kNoDiscoveryClient)));
  auto thumb = cls::thumb_path(db, asset_id);
  if (!thumb) co_return fail(std::move(thumb).error());
  // Two layers: the outer result tells whether the lookup worked, the inner optional whether the
  // image has a thumbnail.
  if (!*thumb) co_return fail(text(std::string(kThumbnailMissing)));
  // The list is not narrowed to enabled labels; both the instruction and the parsing of the answer
  // get it whole.
  auto all = cls::list_labels(db);
  if (!all) co_return fail(std::move(all).error());

  stop.classifier.update_status([&](LocalClassificationStatus& s) {
    // The status may hold no progress record or one for another image by now; its message is then
    // left alone.
    if (!s.vexo_progress || s.vexo_progress->asset.id != asset_id) return;
    s.vexo_progress->message = any_label_judged ? "Vexo 全部批次无已有匹配标签，正在通过 Cloud 补标签…"
                                                : "没有启用的已有标签，未调用 Vexo；正在通过 Cloud 补标签…";
  });

  auto instruction = cls::discovery_instruction(*all);
  if (!instruction) co_return fail(std::move(instruction).error());
  if (stop.requested()) co_return fail(text(std::string(kDiscoveryStopped)));
  codex::understand::GenRequest request;
  request.prompt = std::move(*instruction);
  request.images = {std::filesystem::path(**thumb)};
  auto asking = client->describe(UnderstandOperation::Classify, std::move(request));
  auto raced = co_await shell::async::race(std::move(asking), stop.signal);
  // A stop wins even over an answer that has already arrived.
  if (raced.index() == 1 || stop.requested()) co_return fail(text(std::string(kDiscoveryStopped)));
  auto& answer = std::get<0>(raced);
  if (!answer) co_return fail(text(fmt::format(fmt::runtime(kDiscoveryFailed), answer.error().display())));
  co_return cls::parse_tag_proposals(answer->text, *all);
}

}  // namespace lumenarch::workers::classification
