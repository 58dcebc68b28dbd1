/*
 * Judges one image against the enabled labels and stores the outcome. judge_asset reads the
 * revision and the labels, then takes either the Vexo path or the local path, and both end in
 * store with that first revision. Blocking work such as database reads and embeddings is sent to
 * the blocking pool and awaited. The first failure ends the judgement with nothing written by
 * store, since matches and judged labels are gathered in memory until the end.
 */
#include "workers/classification/judge.hpp"

#include <algorithm>
#include <utility>

#include "codex/understand.hpp"
#include "core/classification/images.hpp"
#include "core/classification/store.hpp"
#include "core/classification/vector.hpp"
#include "records/job_records.hpp"
#include "shell/asio_runtime.hpp"
#include "workers/classification/chat.hpp"
#include "workers/classification/classifier.hpp"
#include "workers/classification/discovery.hpp"
#include "workers/classification/server.hpp"
#include "workers/classification/vexo.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cls = core::classification;
namespace vec = core::classification::vector;
using records::LocalLabel;

namespace {

AppError text(std::string_view s) { return AppError::other(std::string(s)); }

// What a judgement starts from; the revision travels unchanged to store, which hands it over with
// the result.
struct Opening {
  std::int64_t revision = 0;
  std::vector<LocalLabel> labels;
};

Result<Opening> open_judgement(db::DbState& db) {
  Opening o;
  // The revision is read before the labels: if a change lands between the two reads, the judgement
  // carries the older number and does not pass for one made after the change.
  TRY_ASSIGN(o.revision, cls::current_revision(db));
  TRY_ASSIGN(o.labels, cls::list_labels(db));
  return o;
}

// Blocking: an image's vector, computed once per key.
Result<std::vector<float>> embed(vec::VectorModel& model, db::DbState& db, const std::string& asset_id,
                                 std::string_view missing) {
  TRY_ASSIGN(std::optional<std::string> thumb, cls::thumb_path(db, asset_id));
  if (!thumb) return fail(text(missing));
  return vec::image_embedding(model, asset_id, *thumb);
}

// Writes the judgement on the blocking pool. The arguments are owned and moved into the task, and
// the model name is copied from its view; only the database is held by reference, so it must live
// until the write is done. A store that reports false becomes the manual-change failure.
asio::awaitable<Status> store(shell::Runtime& rt, db::DbState& db, std::string asset_id, std::int64_t revision,
                              cls::ImageJudgement judgement, bool observation, std::vector<std::string> judged,
                              std::string_view model, std::vector<records::NewLabel> proposals) {
  auto writing = shell::on_blocking(rt, [&db, asset_id = std::move(asset_id), revision, j = std::move(judgement),
                                         observation, judged = std::move(judged), model = std::string(model),
                                         proposals = std::move(proposals)]() -> Status {
    TRY_ASSIGN(bool stored, cls::store_judgement(db, asset_id, revision, j, observation, judged, model, proposals));
    if (!stored) return fail(text(kManualChange));
    return {};
  });
  Status s = co_await std::move(writing);
  co_return s;
}

// Vexo gets all kept labels in one call, and all of them count as judged whether they matched or
// not. The cloud is asked for new tags only in a run without a target label where nothing matched.
asio::awaitable<Status> judge_with_vexo(shell::Runtime& rt, db::DbState& db, fs::path root, RunStop stop,
                                        std::optional<std::string> target, std::string asset_id,
                                        std::int64_t revision, std::vector<LocalLabel> kept, JudgeTools tools) {
  cls::ImageJudgement judgement;
  std::vector<std::string> judged = records::collect_label_ids<LocalLabel>(kept);
  {
    auto asking = vexo_judge(rt, *tools.vexo, db, root, stop, asset_id, kept);
    Result<std::vector<std::string>> matched = co_await std::move(asking);
    if (!matched) co_return fail(std::move(matched).error());
    judgement.matched_tag_ids = std::move(*matched);
  }
  std::vector<records::NewLabel> proposals;
  if (!target && judgement.matched_tag_ids.empty()) {
    auto discovering = discover_tags(tools.discovery, db, stop, asset_id, revision, !kept.empty());
    Result<std::vector<records::NewLabel>> found = co_await std::move(discovering);
    if (!found) co_return fail(std::move(found).error());
    proposals = std::move(*found);
    // The names go into the judgement as well as the proposals, so the stored record shows what
    // was discovered.
    for (const records::NewLabel& p : proposals) judgement.discovered_tag_names.push_back(p.name);
  }
  // Last point at which a stop prevents the write; store itself does not look at the stop.
  if (stop.requested()) co_return fail(text(kJudgeStopped));
  auto storing = store(rt, db, std::move(asset_id), revision, std::move(judgement), !target, std::move(judged),
                       kVexoModelId, std::move(proposals));
  Status s = co_await std::move(storing);
  co_return s;
}

// Without a target, the server is first asked to describe the image and name tags. Then the labels
// are judged one after another from their example images, by embeddings when a vector model is
// present and by a chat question otherwise.
asio::awaitable<Status> judge_locally(shell::Runtime& rt, db::DbState& db, fs::path root, RunStop stop,
                                      std::optional<std::string> target, std::string asset_id, std::int64_t revision,
                                      std::vector<LocalLabel> kept, JudgeTools tools, bool full_pass) {
  cls::ImageJudgement judgement;
  std::vector<std::string> judged;
  auto preparing = thumbnail_data_url(rt, db, root, asset_id);
  Result<std::string> image = co_await std::move(preparing);
  if (!image) co_return fail(std::move(image).error());

  if (!target) {
    // A sample keeps the question short; kept itself stays whole for the name lookup and the label
    // loop below.
    std::vector<LocalLabel> chosen = sample_labels(kept, asset_id);
    if (!tools.server) co_return fail(text(kDiscoveryNeedsServer));
    auto asking = chat_classify(*tools.server, std::move(chosen), {}, *image, true, stop);
    Result<cls::ChatJudgement> reply = co_await std::move(asking);
    if (!reply) co_return fail(std::move(reply).error());
    judgement.description = reply->description;
    // Names are looked up among all kept labels, not only those sampled.
    for (const std::string& name : reply->tags)
      if (!cls::label_id_by_name(kept, name, judgement.matched_tag_ids)) judgement.discovered_tag_names.push_back(name);
  }

  // Stays empty without a vector model; the chat branch below does not use it.
  std::vector<float> target_vector;
  if (tools.vector) {
    auto embedding = shell::on_blocking(rt, [&db, model = tools.vector, asset_id] {
      return embed(*model, db, asset_id, kThumbnailMissing);
    });
    Result<std::vector<float>> v = co_await std::move(embedding);
    if (!v) co_return fail(std::move(v).error());
    target_vector = std::move(*v);
  }

  std::vector<std::string> without_examples;
  for (const LocalLabel& label : kept) {
    // The image's own id is passed along with the label's.
    auto listing = shell::on_blocking(rt, [&db, id = label.id, asset_id] { return cls::label_examples(db, id, asset_id); });
    Result<std::vector<cls::LabelExample>> examples = co_await std::move(listing);
    if (!examples) co_return fail(std::move(examples).error());
    // With no target the comparison with the empty optional is true, so labels without examples
    // are skipped; a label asked for by name is judged even with none.
    if (examples->empty() && label.id != target) {
      without_examples.push_back(label.id);
      continue;
    }
    if (tools.vector) {
      // label and target_vector are captured by reference, which holds because this coroutine
      // waits for the task before either goes away.
      auto voting = shell::on_blocking(rt, [&db, model = tools.vector, &label, &target_vector,
                                            ex = *examples]() -> Result<bool> {
        std::vector<std::string> positives, negatives;
        for (const cls::LabelExample& e : ex) {
          // The vector returned here is dropped: text_embedding receives only the example ids, so
          // this call makes sure each example can be embedded first. One example without a
          // thumbnail fails the whole judgement.
          TRY(embed(*model, db, e.asset_id, kExampleThumbnailMissing));
          (e.positive ? positives : negatives).push_back(e.asset_id);
        }
        return vec::text_embedding(*model, target_vector, label, positives, negatives);
      });
      Result<bool> match = co_await std::move(voting);
      if (!match) co_return fail(std::move(match).error());
      if (*match) judgement.matched_tag_ids.push_back(label.id);
    } else {
      // The chat server sees the examples as images, so each is turned into a data URL with its
      // positive or negative mark before the question about this single label.
      std::vector<cls::ChatExample> shown;
      for (const cls::LabelExample& e : *examples) {
        auto preparing_example = thumbnail_data_url(rt, db, root, e.asset_id);
        Result<std::string> url = co_await std::move(preparing_example);
        if (!url) co_return fail(std::move(url).error());
        shown.push_back(cls::ChatExample{std::move(*url), e.positive});
      }
      if (!tools.server) co_return fail(text(kServerMissing));
      auto asking = chat_classify(*tools.server, {label}, std::move(shown), *image, false, stop);
      Result<cls::ChatJudgement> reply = co_await std::move(asking);
      if (!reply) co_return fail(std::move(reply).error());
      for (std::string& id : reply->matches) judgement.matched_tag_ids.push_back(std::move(id));
    }
    // Reached only after an answer, match or not, so a skipped label is not recorded as judged
    // here.
    judged.push_back(label.id);
  }
  // A full pass counts the skipped labels as judged too. With label A having examples and B none,
  // and no target, judged is A and B on a full pass and only A otherwise.
  if (full_pass) judged.insert(judged.end(), without_examples.begin(), without_examples.end());
  if (stop.requested()) co_return fail(text(kJudgeStopped));
  // The proposals are empty on this path; names found by the server travel only in the judgement's
  // discovered_tag_names.
  auto storing = store(rt, db, std::move(asset_id), revision, std::move(judgement), !target, std::move(judged),
                       kLocalModelId, {});
  Status s = co_await std::move(storing);
  co_return s;
}

}  // namespace

// Picks at most kDiscoveryLabels labels by the lowest sample key, which is computed from the label
// and the image. A list within the limit comes back unchanged and in its own order. Were the limit
// 2, keys 9, 4, 7 would pick the second and third labels, in that order.
std::vector<LocalLabel> sample_labels(std::vector<LocalLabel> labels, std::string_view asset_id) {
  if (labels.size() <= kDiscoveryLabels) return labels;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  for (std::size_t i = 0; i < labels.size(); ++i) keyed.emplace_back(cls::label_sample_key(labels[i], asset_id), i);
  // Stable, so labels with equal keys keep their order in the list.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LocalLabel> out;
  // Each index occurs once in keyed, so no label is moved from twice.
  for (std::size_t i = 0; i < kDiscoveryLabels; ++i) out.push_back(std::move(labels[keyed[i].second]));
  return out;
}

// Reads the thumbnail on the blocking pool. Root and id are owned by the task, so callers may pass
// copies and go on using their own.
asio::awaitable<Result<std::string>> thumbnail_data_url(shell::Runtime& rt, db::DbState& db, fs::path library_root,
                                                        std::string asset_id) {
  auto preparing = shell::on_blocking(rt, [&db, root = std::move(library_root),
                                           id = std::move(asset_id)]() -> Result<std::string> {
    // Standard exceptions become ordinary failures here, so a thumbnail that cannot be read fails
    // this judgement with its text.
    try {
      TRY_ASSIGN(std::optional<std::string> thumb, cls::thumb_path(db, id));
      if (!thumb) return fail(text(kThumbnailMissing));
      return cls::image_data_url(root, *thumb);
    } catch (const std::exception& e) {
      return fail(text(e.what()));
    }
  });
  Result<std::string> url = co_await std::move(preparing);
  co_return url;
}

// The entry for one image. A set tools.vexo decides the path, even if the local tools are set as
// well, and full_pass matters only to the local one.
asio::awaitable<Status> judge_asset(shell::Runtime& rt, db::DbState& db, fs::path library_root, RunStop stop,
                                    std::optional<std::string> target_label, std::string asset_id, JudgeTools tools,
                                    bool full_pass) {
  auto opening = shell::on_blocking(rt, [&db] { return open_judgement(db); });
  Result<Opening> o = co_await std::move(opening);
  if (!o) co_return fail(std::move(o).error());
  std::vector<LocalLabel> kept;
  for (LocalLabel& l : o->labels)
    if (l.enabled && (!target_label || l.id == *target_label)) kept.push_back(std::move(l));
  // An empty list is a failure only for a named label, which is then disabled or no longer listed;
  // a run without a target goes on with no labels.
  if (target_label && kept.empty()) co_return fail(text(kLabelDisabled));
  if (tools.vexo) {
    auto judging = judge_with_vexo(rt, db, std::move(library_root), stop, std::move(target_label),
                                   std::move(asset_id), o->revision, std::move(kept), tools);
    Status s = co_await std::move(judging);
    co_return s;
  }
  auto judging = judge_locally(rt, db, std::move(library_root), stop, std::move(target_label), std::move(asset_id),
                               o->revision, std::move(kept), tools, full_pass);
  Status s = co_await std::move(judging);
  co_return s;
}

}  // namespace lumenarch::workers::classification
