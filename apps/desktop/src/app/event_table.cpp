/*
 * Holds the catalogue of events as a compile-time array and serves it sorted by name. Entries may
 * be written in any order in kEvents; sorted_by_name copies and sorts them during compilation into
 * kSorted, and a static assertion refuses two entries with one name. event_table hands out a view
 * of the sorted array and find_event searches it by halving, so lookups depend on that order.
 * Nothing here changes at run time, so reading it from several threads needs no lock.
 */
#include "app/event_table.hpp"

#include <algorithm>
#include <array>

#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "workers/classification/status.hpp"
#include "workers/orphan_scan.hpp"

namespace lumenarch::app {
namespace {

using namespace events;

// Each entry gives name, payload text, background emitters, record and TypeScript type, in that
// order. An entry has either a record or a type: where &answer<...> is given, the type stays at
// its default "unknown". Adjust the 28 when adding or removing an entry. Too many initialisers do
// not compile, but one too few leaves a blank entry with an empty name, which the uniqueness check
// accepts; only two blanks would collide.
constexpr std::array<EventEntry, 28> kEvents = {{
    {kAssetsChanged,
     "null; after `rename_asset` `{id}`, after the browser extension saved an image `{asset_id, …}`",
     "the browser collector, the naming worker, the local classifier and result recovery", nullptr,
     "null | { id?: string; asset_id?: string; [key: string]: unknown }"},
    {kImportFailed,
     "`{folder, file, error}`: a file of a folder import that was not imported, as it is found; `skipped: true` "
     "for a file passed over as no picture", {}, nullptr,
     "{ folder: string; file: string; error: string; skipped?: boolean }"},
    {kMigrateProgress, "`{stage, done, total}`; stage is `images`, `layers`, `thumbnails`, `copy` or `db`", {}, nullptr,
     "{ stage: \"images\" | \"layers\" | \"thumbnails\" | \"copy\" | \"db\"; done: number; total: number }"},
    {kAnalysesChanged, "`{asset_id, kind}`", {}, nullptr, "{ asset_id: string; kind: string }"},
    {kColorRebuildProgress, "`{done, total}`, and `ended: true` in the last one", {}, nullptr,
     "{ done: number; total: number; ended?: boolean }"},
    {kExternalFilesChanged, "null", {}, nullptr, "null"},
    {kPresetsChanged, "null", {}, nullptr, "null"},
    {kProjectsChanged, "null", {}, nullptr, "null"},
    {kProjectCanvasImported, "`{projectId}`", {}, nullptr, "{ projectId: string }"},
    {kCreativeChanged,
     "`{projectId, threadId, jobId, turnKey, status}` for a generation card; `{projectId, threadId, runId, status}` "
     "for a cloud agent run",
     "generation runs, their filing and result recovery", nullptr,
     "{ projectId: string; threadId: string; status: string; jobId?: string; turnKey?: string; runId?: string }"},
    {kCodexChunk,
     "`{job_id, kind, …}`: kind `started` (the job's prompt, references and options), `delta` (`text`), "
     "`submit` (`submit_id`), `done` (`images`, `text`, `provider`, `session_id`, `elapsed_ms`), `error` "
     "(`message`), `recover_started` or `recover_polling` (`message`), `poll_retry` (`attempt`, `reason`, "
     "`detail`, `next_at` in Unix milliseconds) while a cloud job's polls fail, `poll_resumed` once one is read "
     "again",
     "generation runs and result recovery", nullptr, "{ job_id: string; kind: string; [key: string]: unknown }"},
    {kCodexSetupProgress, "`{stage, line}`, with `percent` (or null) in stage `install`", {}, nullptr,
     "{ stage: string; line: string; percent?: number | null }"},
    {kCodexHealthChanged, "null", {}, nullptr, "null"},
    {kJimengOrphans, "the tool's image tasks no job knows", "the orphan scan after start-up",
     &answer<std::vector<workers::OrphanTask>>},
    {kCodexAutoActive, "the number of naming jobs running", "the naming worker", nullptr, "number"},
    {kAuthChanged, "the account snapshot", "the sign-in callback; the sign-in state when the cloud ends a session",
     &answer<cloud::auth::AuthSnapshot>},
    {kAuthError, "the error's text, a string", "the sign-in callback", nullptr, "string"},
    {kLocalClassificationProgress, "the classification status", "the local classifier",
     &answer<workers::classification::LocalClassificationStatus>},
    {kExtensionConnected, "null", "the browser collector", nullptr, "null"},
    {kExtensionDisconnected, "null", "the browser collector", nullptr, "null"},
    {kSourceBrowserNewWindow, "the address the page asked to open, a string; to the main window",
     "the source browser", nullptr, "string"},
    {kSourceBrowserTitle, "the page's title, a string; to the main window", "the source browser", nullptr, "string"},
    {kSourceBrowserStatus, "`{url, loading}`; to the main window", "the source browser", nullptr,
     "{ url: string; loading: boolean }"},
    {kScreenshotSession, "the capture session id, a string, or null when the session ends; to one capture window",
     "a capture window when it closes", nullptr, "string | null"},
    {kDreaminaSetupProgress, "`{stage, line}`", {}, nullptr, "{ stage: string; line: string }"},
    {kDreaminaHealthChanged, "null", {}, nullptr, "null"},
    {kDreaminaLogin, "one line of the tool's sign-in output, a string", {}, nullptr, "string"},
    {kDreaminaLoginDone, "null", {}, nullptr, "null"},
}};

// Sorts a copy, since kEvents is constant. The empty braces select the default less-than, applied
// to the name member alone.
constexpr auto sorted_by_name() {
  auto table = kEvents;
  std::ranges::sort(table, {}, &EventEntry::name);
  return table;
}

// Being constexpr, this forces the sort to happen in the compiler, and lets the check below read
// the result.
constexpr auto kSorted = sorted_by_name();

// Relies on the sort: equal names end up side by side, so comparing neighbours is enough. For a,
// b, b the pairs are a/b and b/b, and the second returns false.
constexpr bool names_unique() {
  for (size_t i = 1; i < kSorted.size(); ++i)
    if (kSorted[i - 1].name == kSorted[i].name) return false;
  return true;
}
static_assert(names_unique());

}  // namespace

// The span points into static storage, so it stays valid for the whole run.
std::span<const EventEntry> event_table() { return kSorted; }

const EventEntry* find_event(std::string_view name) {
  // Finds the first entry whose name is not less than the one asked for, which need not be equal.
  // With entries a and c, asking for b lands on c and asking for d lands on the end; both give
  // null. The end test must come first, as the end cannot be dereferenced.
  auto it = std::ranges::lower_bound(kSorted, name, {}, &EventEntry::name);
  if (it == kSorted.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace lumenarch::app
