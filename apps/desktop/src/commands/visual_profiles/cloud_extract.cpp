/*
 * Turns library images into a draft visual profile by way of a cloud extraction job. Two entry
 * points collect the states and arguments they need and hand the frame a coroutine. That coroutine
 * gathers evidence from the database, awaits the cloud job with it, and saves the returned text as
 * a draft. A failing step ends the coroutine with that step's error, so nothing is saved unless
 * the cloud has answered.
 */
#include "commands/visual_profiles/cloud_extract.hpp"

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/visual_profile.hpp"
#include "commands/frame_async.hpp"
#include "commands/visual_profiles/blocking_step.hpp"
#include "core/visual_profile/capsule.hpp"
#include "core/visual_profile/cloud_draft.hpp"
#include "core/visual_profile/evidence.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::visual_profiles {

namespace asio = boost::asio;
namespace vp = core::visual_profile;
using cloud::auth::AuthClient;
using cloud::client::CloudClient;

const ArgsInfo& CloudExtractArgs::args() {
  using A = CloudExtractArgs;
  static const ArgsInfo info = args_info<A>({optional<&A::project_id>("projectId"), required<&A::folder_id>("folderId"),
                                             optional<&A::expected_asset_ids>("expectedAssetIds")});
  return info;
}

// All four members are required, so a caller that has images alone still sends an empty
// requirements text.
const ArgsInfo& ExtractInputsArgs::args() {
  using A = ExtractInputsArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::scope_key>("scopeKey"), required<&A::name>("name"),
                    required<&A::asset_ids>("assetIds"), required<&A::requirements>("requirements")});
  return info;
}

namespace {

// Counted in bytes, whereas the two limits below count characters.
constexpr std::size_t kMaxScopeKeyBytes = 200;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxRequirementsChars = 4000;
constexpr std::string_view kWorkflowPrefix = "workflow:";

// Passed by value into the coroutines, so the shared pointers keep the states alive across
// suspensions. The runtime is a plain pointer and has to outlive the coroutine.
struct CloudStates {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<CloudClient> cloud;
  std::shared_ptr<AuthClient> auth;
  shell::Runtime* rt;
};

asio::awaitable<Result<vp::VisualProfile>> cloud_extract(CloudStates s, CloudExtractArgs a) {
  // The lambda owns a copy of the arguments because it runs on the blocking pool. The text in
  // front of it prefixes a thrown fault, while a returned error passes through unchanged.
  auto gathering = blocking_step(*s.rt, "冻结快照失败", [db = s.db, a]() {
    return vp::gather_folder_inputs(*db, a.folder_id, a.expected_asset_ids);
  });
  Result<vp::FolderInputs> inputs = co_await std::move(gathering);
  if (!inputs) co_return fail(std::move(inputs).error());

  // No lock is held while the job runs.
  auto extracting = cloud::visual_profile::run_extraction(*s.cloud, *s.auth, vp::evidence_values(inputs->records),
                                                          std::nullopt);
  Result<std::string> draft = co_await std::move(extracting);
  if (!draft) co_return fail(std::move(draft).error());

  // The records gathered before the job are handed on rather than gathered anew, so the draft is
  // saved with the evidence the cloud worked from.
  auto saving = blocking_step(*s.rt, "落库失败", [db = s.db, folder = a.folder_id,
                                                  records = std::move(inputs->records), text = std::move(*draft)]() {
    return vp::save_cloud_folder_draft(*db, folder, records, text);
  });
  co_return co_await std::move(saving);
}

// Images and requirements can stand in for each other, but not both be missing: an empty id list
// with blank requirements is refused, and the same list with one written word passes. Lengths are
// taken before trimming, so 4000 characters plus a trailing blank is too long.
Status check_inputs_args(const ExtractInputsArgs& a) {
  const bool ok = !a.scope_key.empty() && a.scope_key.size() <= kMaxScopeKeyBytes && !base::utf8::is_blank(a.name) &&
                  base::utf8::char_count(a.name) <= kMaxNameChars &&
                  base::utf8::char_count(a.requirements) <= kMaxRequirementsChars &&
                  (!a.asset_ids.empty() || !base::utf8::is_blank(a.requirements));
  if (!ok) return fail(AppError::other("请提供图片或 4000 字以内的视觉要求"));
  return {};
}

asio::awaitable<Result<vp::VisualProfile>> extract_inputs(CloudStates s, ExtractInputsArgs a) {
  if (Status ok = check_inputs_args(a); !ok) co_return fail(std::move(ok).error());
  // The gathering takes the lock itself and runs on this task.
  Result<vp::GatheredInputs> gathered = vp::gather_inputs(*s.db, a.asset_ids, true);
  if (!gathered) co_return fail(std::move(gathered).error());
  // A reference into the gathered result, which must stay alive and unmoved until the card count
  // is taken in the last statement.
  const std::vector<vp::VisualEvidenceCard>& cards = gathered->observations;
  // Trimmed before use, so outer blanks neither alter the hash below nor count as written
  // requirements.
  const std::string requirements(base::utf8::trim(a.requirements));
  json::Value values = vp::evidence_values(cards);

  auto extracting = cloud::visual_profile::run_extraction(*s.cloud, *s.auth, values, requirements);
  Result<std::string> text = co_await std::move(extracting);
  if (!text) co_return fail(std::move(text).error());

  // A scope key of "a1" gives the source key "workflow:a1".
  const std::string source_key = std::string(kWorkflowPrefix) + a.scope_key;
  Result<vp::VisualProfileDraft> draft = vp::parse_cloud_draft(*text, cards, source_key, !requirements.empty());
  if (!draft) co_return fail(std::move(draft).error());
  // A draft can parse well and still hold no rules; it is refused before anything is stored.
  if (draft->rules.empty()) co_return fail(AppError::other("未提炼出可用的视觉规则，请补充图片或文字"));
  // The same cards under other requirements are another source.
  draft->source_scope_hash = base::sha256_hex(draft->source_scope_hash + "\n" + requirements);
  // Records the inputs the cloud was given. The card values are moved in here, so this has to come
  // after the cloud call that also uses them.
  const std::string payload = json::to_string(json::Value(json::Object{
      {"cards", std::move(values)}, {"requirements", json::Value(requirements)}, {"schemaVersion", json::Value(2)}}));
  co_return vp::save_cloud_inputs_draft(*s.db, source_key, base::utf8::trim(a.name), *draft, payload,
                                        static_cast<std::int64_t>(cards.size()));
}

}  // namespace

void visual_profile_cloud_extract(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CloudExtractArgs>());
  FRAME_TRY(f, auto cloud, f.state<CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  CloudStates s{std::move(db), std::move(cloud), std::move(auth), &f.app().runtime()};
  // The call copies both captures into the coroutine's own parameters, so the coroutine does not
  // depend on how long this lambda lives.
  std::move(f).run_async([s = std::move(s), a = std::move(a)]() { return cloud_extract(s, a); });
}

void visual_profile_extract_inputs(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ExtractInputsArgs>());
  FRAME_TRY(f, auto cloud, f.state<CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  CloudStates s{std::move(db), std::move(cloud), std::move(auth), &f.app().runtime()};
  std::move(f).run_async([s = std::move(s), a = std::move(a)]() { return extract_inputs(s, a); });
}

}  // namespace lumenarch::commands::visual_profiles
