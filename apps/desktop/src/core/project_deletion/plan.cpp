/*
 * Sorts the assets tied to a project into those a deletion may remove, those something else still
 * uses, and those whose files it must not touch. Candidates read from the database pass a chain of
 * checks: SQL references, job sessions, stored JSON, the file guard, and last the paths held by
 * other assets. The first check an asset fails decides which counter it raises, so a later check
 * sees just what is left. What survives becomes the list of ids and files, and a digest over the
 * lists, counts and file states seals it. The database and the files are read, not changed.
 */
#include "core/project_deletion/plan.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/project_deletion/paths.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::core::project_deletion {

namespace stdfs = std::filesystem;

namespace {

// Binds the project id as ?1, which has to be the one parameter of the query, and reads the count
// from the first column.
Result<std::int64_t> count_of(db::Connection& conn, std::string_view sql, std::string_view project_id) {
  return conn.query_row(sql, [](const db::Row& r) { return r.get_i64(0); }, project_id);
}

// JSON path put in for {0} in the cloud run query. It lands inside single-quoted SQL literals, so
// it must not contain a quote.
constexpr std::string_view kCheckpoint = "$._lumenarchAgentIngestV1";

// One row of kCandidates, its fields in the order of the selected columns. An empty optional is a
// NULL column.
struct Candidate {
  std::string id;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> origin_path;
  std::optional<std::string> session;
};

// Assets the project ties to itself: members, canvas nodes, its jobs' and
// threads' generation sessions, its cloud runs' results and artifacts.
constexpr std::string_view kCandidates = R"sql(
SELECT a.id, a.store_path, a.thumb_path, a.origin_path, a.generation_session_id FROM assets a
WHERE a.id IN (
  SELECT asset_id FROM project_assets WHERE project_id=?1
  UNION SELECT asset_id FROM canvas_nodes WHERE project_id=?1 AND asset_id IS NOT NULL
  UNION SELECT s.id FROM task_queue t JOIN assets s ON s.generation_session_id=json_extract(t.payload,'$.session_id')
    WHERE t.project_id=?1 AND json_valid(t.payload)
  UNION SELECT s.id FROM thread_generation_links l JOIN creative_threads th ON th.id=l.thread_id
    JOIN assets s ON s.generation_session_id=l.generation_conversation_id WHERE th.project_id=?1
  UNION SELECT s.id FROM thread_generation_links l JOIN creative_threads th ON th.id=l.thread_id
    JOIN generation_conversations gc ON gc.conversation_id=l.generation_conversation_id
    JOIN assets s ON s.generation_session_id=gc.session_id WHERE th.project_id=?1
  UNION SELECT final_asset_id FROM cloud_agent_runs WHERE project_id=?1 AND final_asset_id IS NOT NULL
  UNION SELECT x.asset_id FROM cloud_agent_artifact_assets x JOIN cloud_agent_runs r ON r.run_id=x.run_id
    WHERE r.project_id=?1 AND x.asset_id IS NOT NULL
)
ORDER BY a.id)sql";

// References that keep an asset, but for jobs of other projects (checked
// from one read of their sessions).
constexpr std::string_view kReferences = R"sql(
SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?2)
 OR EXISTS(SELECT 1 FROM project_assets WHERE asset_id=?2 AND project_id<>?1)
 OR EXISTS(SELECT 1 FROM canvas_nodes WHERE asset_id=?2 AND project_id<>?1)
 OR EXISTS(SELECT 1 FROM asset_collections WHERE asset_id=?2)
 OR EXISTS(SELECT 1 FROM asset_prompts WHERE asset_id=?2)
 OR EXISTS(SELECT 1 FROM local_agent_runs WHERE target_asset_id=?2)
 OR EXISTS(SELECT 1 FROM assets s JOIN thread_generation_links l JOIN creative_threads th ON th.id=l.thread_id
           WHERE s.id=?2 AND s.generation_session_id IS NOT NULL AND th.project_id<>?1
             AND (l.generation_conversation_id=s.generation_session_id
                  OR EXISTS(SELECT 1 FROM generation_conversations gc
                            WHERE gc.session_id=s.generation_session_id
                              AND gc.conversation_id=l.generation_conversation_id)))
 OR EXISTS(SELECT 1 FROM visual_profile_assets v JOIN project_visual_profiles p ON p.id=v.profile_id
           WHERE v.asset_id=?2)
 OR EXISTS(SELECT 1 FROM cloud_agent_runs r WHERE r.final_asset_id=?2 AND r.project_id IS NOT ?1)
 OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets x JOIN cloud_agent_runs r ON r.run_id=x.run_id
           WHERE x.asset_id=?2 AND r.project_id IS NOT ?1)
 OR EXISTS(SELECT 1 FROM thread_agent_links tl JOIN creative_threads th ON th.id=tl.thread_id
           JOIN cloud_agent_runs r ON r.run_id=tl.run_id
           WHERE th.project_id<>?1
             AND (r.final_asset_id=?2
                  OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets x WHERE x.run_id=r.run_id AND x.asset_id=?2))))sql";

// Sessions named by valid job payloads of other projects or of none, as
// SQLite compares them with the asset's text column.
constexpr std::string_view kOtherJobSessions =
    "SELECT DISTINCT CAST(json_extract(payload,'$.session_id') AS TEXT) FROM task_queue "
    "WHERE project_id IS NOT ?1 AND json_valid(payload) AND json_extract(payload,'$.session_id') IS NOT NULL";

// Stored JSON of everything outside the project that may name an asset.
// The last one carries the asset whose record it is, which does not count.
constexpr std::string_view kScans[] = {
    "SELECT payload_json FROM canvas_nodes WHERE project_id<>?1",
    "SELECT draft_json FROM project_canvases WHERE project_id<>?1",
    "SELECT document_json FROM canvas_workflows WHERE project_id<>?1",
    "SELECT source_payload FROM project_visual_profiles WHERE ?1 IS NOT NULL",
    "SELECT supporting_asset_ids FROM visual_profile_rules v JOIN project_visual_profiles p ON p.id=v.profile_id "
    "WHERE ?1 IS NOT NULL",
    "SELECT opposing_asset_ids FROM visual_profile_rules v JOIN project_visual_profiles p ON p.id=v.profile_id "
    "WHERE ?1 IS NOT NULL",
    "SELECT reference_asset_ids FROM cloud_agent_runs WHERE ?1 IS NOT NULL",
    "SELECT snapshot_json FROM cloud_agent_runs WHERE project_id IS NOT ?1",
    "SELECT checkpoint_json FROM local_agent_runs WHERE ?1 IS NOT NULL",
    "SELECT payload FROM task_queue WHERE project_id IS NOT ?1",
    "SELECT payload FROM task_queue WHERE project_id=?1 AND NOT json_valid(payload)",
    "SELECT json_object('references',json_extract(payload,'$.references'),'parent',"
    "json_extract(payload,'$.parent_asset_path')) FROM task_queue WHERE project_id=?1 AND json_valid(payload)",
    "SELECT payload, asset_id FROM analyses WHERE kind='generation_meta' AND ?1 IS NOT NULL",
};

// The normalised text, without a copy for the common case of a plain path.
std::string_view normalized_view(const std::string& s, std::string& buffer) {
  // The view points into `s` or into `buffer`, so both must outlive it. `C:\lib\a.png` goes
  // through the buffer and comes back as `C:/lib/a.png`; a path with slashes alone is returned as
  // it is.
  if (s.find('\\') == std::string::npos && !s.starts_with("//?/")) return s;
  buffer = normalize_path_text(std::string_view(s));
  return buffer;
}

// Candidates still open at the JSON scans, looked up by id and by
// normalised stored path, each read once for all of them.
class Mentions {
 public:
  // Keeps indexes into `all` and a reference to it, so that vector must outlive this object and
  // stay unchanged. `open` must hold no index twice, or left_ would start too high and never reach
  // zero. The maps hold lists because two candidates can have the same stored path.
  Mentions(const std::vector<Candidate>& all, const std::vector<std::size_t>& open) : all_(all), left_(open.size()) {
    for (std::size_t i : open) {
      open_.insert(i);
      by_id_[all[i].id].push_back(i);
      if (all[i].store_path) by_store_[normalize_path_text(std::string_view(*all[i].store_path))].push_back(i);
    }
  }

  // True once each open candidate is marked, when reading more text could change nothing.
  bool done() const { return left_ == 0; }
  bool mentioned(std::size_t i) const { return marked_.contains(i); }

  // One scanned text; `owner` is an asset whose own record it is.
  void scan(std::string_view text, const std::optional<std::string>& owner) {
    // Text that does not parse cannot be shown to name no asset, so it counts as naming each open
    // candidate except its owner. The mistake then falls on the side of keeping files.
    auto v = json::parse(text);
    if (!v) {
      for (std::size_t i : open_) mark(i, owner);
      return;
    }
    walk(*v, owner);
  }

 private:
  // A mark is final. The insert succeeds just once per candidate, so left_ drops by one however
  // often the asset is named: three mentions of one asset take it from 2 to 1, not below zero.
  void mark(std::size_t i, const std::optional<std::string>& owner) {
    if (owner && all_[i].id == *owner) return;
    if (marked_.insert(i).second) --left_;
  }

  // Descends through arrays and object values; object keys are not compared. A string has to equal
  // an id or a stored path as a whole, so an id inside a longer sentence does not match.
  void walk(const json::Value& v, const std::optional<std::string>& owner) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (auto it = by_id_.find(s); it != by_id_.end()) {
        for (std::size_t i : it->second) mark(i, owner);
      }
      // The same string may be an id of one candidate and a stored path of another, so this lookup
      // runs even after a match above. Without stored paths the normalising is skipped.
      if (!by_store_.empty()) {
        std::string buffer;
        if (auto it = by_store_.find(std::string(normalized_view(s, buffer))); it != by_store_.end()) {
          for (std::size_t i : it->second) mark(i, owner);
        }
      }
    } else if (v.is_array()) {
      for (const json::Value& e : v.as_array()) walk(e, owner);
    } else if (v.is_object()) {
      for (const auto& m : v.as_object()) walk(m.value, owner);
    }
  }

  const std::vector<Candidate>& all_;
  std::unordered_set<std::size_t> open_;
  std::unordered_set<std::size_t> marked_;
  std::size_t left_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_id_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_store_;
};

// Runs the kScans queries in turn and hands each row to `mentions`. The same binding serves them
// all, which is why queries that need no project still test ?1 IS NOT NULL.
Status scan_json(db::Connection& conn, std::string_view project_id, Mentions& mentions) {
  for (std::string_view sql : kScans) {
    if (mentions.done()) break;
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(sql));
    TRY(st.bind_all(project_id));
    // A second column is the owner by convention, so a new query in kScans may select two columns
    // only if the second is the asset the record belongs to.
    const bool owned = st.column_count() > 1;
    TRY(st.for_each([&](const db::Row& r) -> Status {
      TRY_ASSIGN(std::string text, r.get_text(0));
      std::optional<std::string> owner;
      if (owned) {
        TRY_ASSIGN(owner, r.get_opt_text(1));
      }
      // With a NULL owner column the text counts against each candidate it names, just as in the
      // queries of one column.
      mentions.scan(text, owned ? owner : std::nullopt);
      return {};
    }));
  }
  return {};
}

// The path resolved when it can be, else the stored text, normalised.
std::string resolved_text(const std::string& stored) {
  // Following links gives two names of one file the same text. A path that cannot be resolved,
  // such as one whose file is gone, still takes part by its stored spelling.
  std::error_code ec;
  stdfs::path real = stdfs::canonical(stdfs::path(stored), ec);
  return ec ? normalize_path_text(std::string_view(stored)) : normalize_path_text(real);
}

// Every asset's stored, thumbnail and origin path, resolved, with the asset
// that has it (and whether a second one does too).
struct PathOwners {
  // The first asset seen with a path, plus a flag, is enough: the question asked later is only
  // whether anyone but a given asset has it.
  struct Owner {
    std::string id;
    bool many = false;
  };
  std::unordered_map<std::string, Owner> owners;

  // An asset naming one path twice, as stored file and as origin, does not set `many`. If A adds
  // /lib/images/x.png twice it is still A's own; once B adds it, `many` is set and neither has it
  // alone.
  void add(const std::string& path, const std::string& id) {
    auto [it, fresh] = owners.try_emplace(resolved_text(path), Owner{id});
    if (!fresh && it->second.id != id) it->second.many = true;
  }
  // Expects text already made by normalize_path_text from a resolved path, the form of the keys. A
  // path no asset has gives false.
  bool other_than(const std::string& path_text, const std::string& id) const {
    auto it = owners.find(path_text);
    return it != owners.end() && (it->second.many || it->second.id != id);
  }
};

// Order of the plan's file set. Paths that compare equal are one entry, so a file reached twice is
// listed and counted once.
struct PathLess {
  bool operator()(const stdfs::path& a, const stdfs::path& b) const { return base::fs::compare_paths(a, b) < 0; }
};

// Lets unique_ptr free the digest context on the early error returns too.
struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Adds four counts into two: jobs and canvas workflows are generation work, cloud and local runs
// are agent work. A failing query ends the function with its error, so a partial count is never
// returned.
Result<RunningWork> count_running_work(db::Connection& conn, std::string_view project_id) {
  TRY_ASSIGN(std::int64_t jobs,
             count_of(conn, "SELECT COUNT(*) FROM task_queue WHERE project_id=?1 AND status IN ('queued','running')",
                      project_id));
  // A succeeded and accepted run still counts until its result is in the
  // library, which its complete ingest checkpoint tells.
  const std::string cloud_sql = fmt::format(
      "SELECT COUNT(*) FROM cloud_agent_runs WHERE project_id=?1 AND ("
      "status NOT IN ('succeeded','failed','cancelled') OR (status='succeeded' AND feedback_action='accept' AND ("
      "final_asset_id IS NULL OR NOT json_valid(snapshot_json)"
      " OR COALESCE(json_extract(snapshot_json,'{0}.schemaVersion'),0) IS NOT 1"
      " OR json_type(snapshot_json,'{0}.schemaVersion') NOT IN ('integer','real')"
      " OR json_type(snapshot_json,'{0}.fingerprint') IS NOT 'text'"
      " OR json_extract(snapshot_json,'{0}.fingerprint')=''"
      " OR json_type(snapshot_json,'{0}.completedAt') IS NULL"
      " OR json_type(snapshot_json,'{0}.completedAt')='null')))",
      kCheckpoint);
  // IS NOT treats NULL as a value, so missing fields count as unfinished: for a NULL snapshot the
  // version extracts as NULL, COALESCE makes it 0, and 0 IS NOT 1 holds. The type test beside it
  // is needed because JSON true also extracts as 1.
  TRY_ASSIGN(std::int64_t cloud, count_of(conn, cloud_sql, project_id));
  // Local runs have no ingest condition here: once the status is final the run no longer counts.
  TRY_ASSIGN(std::int64_t local,
             count_of(conn,
                      "SELECT COUNT(*) FROM local_agent_runs WHERE project_id=?1 "
                      "AND status NOT IN ('succeeded','failed','cancelled')",
                      project_id));
  // A document counts once however many of its runs are active. For the first element of the array
  // json_each gives the key `$.runs[0]`, so the status is read from `$.runs[0].status`.
  TRY_ASSIGN(std::int64_t workflows,
             count_of(conn,
                      "SELECT COUNT(*) FROM canvas_workflows w WHERE w.project_id=?1 AND ("
                      "json_extract(w.document_json,'$.run.status') IN ('running','waiting')"
                      " OR (json_type(w.document_json,'$.runs')='array' AND EXISTS("
                      "SELECT 1 FROM json_each(w.document_json,'$.runs') r "
                      "WHERE json_extract(w.document_json, r.fullkey || '.status') IN ('running','waiting'))))",
                      project_id));
  return RunningWork{jobs + workflows, cloud + local};
}

Result<std::uint64_t> count_project_assets(db::Connection& conn, std::string_view project_id) {
  TRY_ASSIGN(std::int64_t n, count_of(conn, "SELECT COUNT(*) FROM project_assets WHERE project_id=?1", project_id));
  // Guards the cast below, which would turn -1 into 18446744073709551615.
  if (n < 0) return fail(AppError::db(db::integer_out_of_range(0, n)));
  return static_cast<std::uint64_t>(n);
}

// Hashes a JSON text of the arguments, then the size and time of each file. The order of both
// lists counts, so equal plans must list their items in the same order. The JSON quoting keeps
// neighbours apart: the ids "ab","c" and "a","bc" give different texts, as in
// ["p",["ab","c"],["/lib/images/x.png"],0,0].
Result<std::string> confirmation_digest(std::string_view project_id, const std::vector<std::string>& asset_ids,
                                        const std::vector<stdfs::path>& files, std::uint64_t shared,
                                        std::uint64_t unsafe) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.string(project_id);
  w.begin_array();
  for (const std::string& id : asset_ids) w.string(id);
  w.end_array();
  w.begin_array();
  for (const stdfs::path& f : files) {
    // Refused rather than replaced, since replacement characters could make two different names
    // hash alike.
    if (!base::utf8::is_valid(f.native())) return fail(AppError::other("path contains invalid UTF-8 characters"));
    w.string(f.native());
  }
  w.end_array();
  w.unsigned_integer(shared);
  w.unsigned_integer(unsafe);
  w.end_array();

  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(AppError::other("sha256 failed"));
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  // Takes the files in the order they have in the text, so each size and time belongs to a known
  // path. A file that vanished since it was listed fails the digest instead of being left out.
  for (const stdfs::path& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) return fail(AppError::io_errno());
    unsigned char size[8];
    const auto n = static_cast<std::uint64_t>(st.st_size);
    // Lowest byte first whatever the machine's own order: a size of 258 becomes 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(n >> (8 * i));
    EVP_DigestUpdate(ctx.get(), size, sizeof size);
    // The doubled braces print as single ones, giving `SystemTime { tv_sec: 5, tv_nsec: 0 }`. This
    // exact text is hashed, so a changed space would change the digest of any plan with files.
    const std::string time = fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}",
                                         static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    EVP_DigestUpdate(ctx.get(), time.data(), time.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail(AppError::other("sha256 failed"));
  std::string hex;
  hex.reserve(2 * len);
  // Two digits per byte keep leading zeros, 10 as `0a`, so the 32 bytes of SHA-256 always give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Each candidate ends in exactly one of three places: shared, unsafe or exclusive. The three
// counts therefore add up to the number of candidates, and a new branch in the loops must keep
// that true.
Result<DeletionPlan> plan_deletion(db::Connection& conn, const stdfs::path& library_root,
                                   std::string_view project_id) {
  TRY_ASSIGN(std::string kind, conn.query_row("SELECT kind FROM projects WHERE id=?1",
                                              [](const db::Row& r) { return r.get_text(0); }, project_id));
  std::vector<Candidate> candidates;
  {
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(kCandidates));
    TRY(st.bind_all(project_id));
    // The column numbers follow the select list of kCandidates and have to change with it.
    TRY_ASSIGN(candidates, st.query_map([](const db::Row& r) -> Result<Candidate> {
      Candidate c;
      TRY_ASSIGN(c.id, r.get_text(0));
      TRY_ASSIGN(c.store_path, r.get_opt_text(1));
      TRY_ASSIGN(c.thumb_path, r.get_opt_text(2));
      TRY_ASSIGN(c.origin_path, r.get_opt_text(3));
      TRY_ASSIGN(c.session, r.get_opt_text(4));
      return c;
    }));
  }
  // Paths of one asset from the whole table, not just a candidate, because an asset outside the
  // project may point at the same file.
  struct AssetPaths {
    std::string id;
    std::optional<std::string> store, thumb, origin;
  };
  std::vector<AssetPaths> assets;
  {
    // Only the stored text is read here. Resolving it on disk waits until a candidate gets as far
    // as the owner check.
    TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT id, store_path, thumb_path, origin_path FROM assets"));
    TRY_ASSIGN(assets, st.query_map([](const db::Row& r) -> Result<AssetPaths> {
      AssetPaths a;
      TRY_ASSIGN(a.id, r.get_text(0));
      TRY_ASSIGN(a.store, r.get_opt_text(1));
      TRY_ASSIGN(a.thumb, r.get_opt_text(2));
      TRY_ASSIGN(a.origin, r.get_opt_text(3));
      return a;
    }));
  }

  DeletionPlan plan;
  std::vector<std::size_t> open;  // candidates that reach the JSON scans
  // Filled when the first unreferenced candidate with a session needs it, then used for the rest.
  std::optional<std::unordered_set<std::string>> other_sessions;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // A project of this kind gives up no assets: its candidates all count as shared, `open` stays
    // empty and the plan has no files.
    if (kind == "builtin") {
      ++plan.preserved_shared_count;
      continue;
    }
    TRY_ASSIGN(bool referenced, conn.query_row(kReferences, [](const db::Row& r) { return r.get_bool(0); },
                                               project_id, c.id));
    // Other projects' jobs are the one reference kReferences leaves out. One read of their
    // sessions into a set replaces a search through job payloads for each candidate.
    if (!referenced && c.session) {
      if (!other_sessions) {
        TRY_ASSIGN(db::Statement st, conn.prepare_cached(kOtherJobSessions));
        TRY(st.bind_all(project_id));
        TRY_ASSIGN(std::vector<std::string> sessions, st.query_map([](const db::Row& r) { return r.get_text(0); }));
        other_sessions.emplace(sessions.begin(), sessions.end());
      }
      referenced = other_sessions->contains(*c.session);
    }
    if (referenced) {
      ++plan.preserved_shared_count;
      continue;
    }
    open.push_back(i);
  }

  // Holds a reference to `candidates`, which must not change from here on. One pass over the
  // stored JSON serves the open candidates together; the loop below reads the marks.
  Mentions mentions(candidates, open);
  if (!open.empty()) TRY(scan_json(conn, project_id, mentions));

  // Built at most once, and only if a candidate passes the file guard, because it resolves the
  // paths of the entire asset table on disk.
  std::optional<PathOwners> owners;
  std::set<stdfs::path, PathLess> files;
  for (std::size_t i : open) {
    const Candidate& c = candidates[i];
    if (mentions.mentioned(i)) {
      ++plan.preserved_shared_count;
      continue;
    }
    // Without a stored path there is no main file to vouch for, so the asset is kept. A missing
    // thumbnail path is no obstacle.
    bool unsafe = !c.store_path;
    std::vector<stdfs::path> own;
    for (const auto* p : {&c.store_path, &c.thumb_path}) {
      if (!*p) continue;
      // One refused path keeps the whole asset, even if its other file passed. On success the
      // resolved path is stored, the form that the comparisons below and the plan use.
      auto real = guard_deletable_file(library_root, stdfs::path(**p));
      if (real) own.push_back(std::move(*real));
      else unsafe = true;
    }
    std::vector<std::string> own_text;
    for (const stdfs::path& p : own) own_text.push_back(normalize_path_text(p));
    // Imported in place: the stored file is the user's own source file.
    if (c.origin_path) {
      // Resolved like the asset's own files, so an origin that reaches the stored file through a
      // link is recognised too.
      const std::string origin = resolved_text(*c.origin_path);
      for (const std::string& t : own_text) unsafe = unsafe || t == origin;
    }
    // Tested before the owner check, so an asset that is both unsafe and shared counts as unsafe.
    if (unsafe) {
      ++plan.preserved_unsafe_count;
      continue;
    }
    if (!owners) {
      owners.emplace();
      for (const AssetPaths& a : assets) {
        // Origins are included: a file in the library can be the source another asset was imported
        // from.
        for (const auto* p : {&a.store, &a.thumb, &a.origin}) {
          if (*p) owners->add(**p, a.id);
        }
      }
    }
    bool shared = false;
    // The asset's own entry does not count against it. Two candidates of this project with the
    // same stored file do count against each other, and both are kept as shared.
    for (const std::string& t : own_text) shared = shared || owners->other_than(t, c.id);
    if (shared) {
      ++plan.preserved_shared_count;
      continue;
    }
    // Candidates come ordered by id and the loops keep that order, so the list is ascending
    // without a sort.
    plan.exclusive_asset_ids.push_back(c.id);
    files.insert(own.begin(), own.end());
  }
  // The set has already sorted the files and dropped duplicates. The file count can thus differ
  // from the asset count either way: an asset with a thumbnail brings two files, one without
  // brings one.
  plan.files.assign(files.begin(), files.end());
  plan.exclusive_asset_count = plan.exclusive_asset_ids.size();
  plan.exclusive_file_count = plan.files.size();
  // Comes last because it covers the finished lists and counts. It also reads the status of each
  // file, so planning fails if one cannot be read.
  TRY_ASSIGN(plan.confirmation, confirmation_digest(project_id, plan.exclusive_asset_ids, plan.files,
                                                    plan.preserved_shared_count, plan.preserved_unsafe_count));
  return plan;
}

}  // namespace lumenarch::core::project_deletion
