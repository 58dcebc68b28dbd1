// Imports: files by path, a folder tree, and picture bytes from a data URL.
// Each stores first and links to the project second, so a failed link
// leaves the stored assets in the library and still announces them. The
// link is the last step of the blocking work: no statement runs on the
// runtime's threads.
#include "commands/library/import.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame.hpp"
#include "commands/library/import_data_url.hpp"
#include "commands/library/listing_support.hpp"
#include "commands/library/project_link.hpp"
#include "base/ids.hpp"
#include "core/ingest/ingest.hpp"
#include "core/ingest/folder.hpp"
#include "core/library/paths.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "workers/naming.hpp"

namespace lumenarch::commands::library {

namespace fs = std::filesystem;
using records::AssetRecord;

namespace {

using core::onboarding_pack::kManifestName;
constexpr std::string_view kPackNeedsProject = "请先新建创作，再导入包含画板的初始引导";

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ids_of(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const auto& a : assets) ids.push_back(a.id);
  return ids;
}

// The link failure of import_files and import_folder.
Status link_imported(shell::App& app, db::DbState& db, const std::optional<std::string>& project_id,
                     const std::vector<AssetRecord>& assets) {
  return link_stored_assets(app, db, project_id, ids_of(assets), [&](const AppError& e) {
    log::warn(log_targets::kLibraryCommands, "failed to link imported assets to project {}: {}", *project_id, e.display());
  });
}

// After a successful link: one naming per asset, in order, then the change.
// A workflow template's picture is not named.
struct NameThenAnnounce {
  std::shared_ptr<db::DbState> db;
  bool skip_naming = false;
  void operator()(shell::App& app, const std::vector<AssetRecord>& assets) const {
    if (!skip_naming)
      for (const AssetRecord& a : assets) workers::naming::spawn_auto_name(app, db, a);
    app.emit(events::kAssetsChanged, nullptr);
  }
  void operator()(shell::App& app, const AssetRecord& asset) const {
    if (!skip_naming) workers::naming::spawn_auto_name(app, db, asset);
    app.emit(events::kAssetsChanged, nullptr);
  }
};

// What a sample-pack import answers: the pack's asset count, and whether
// this call installed it (false when the project had it already).
struct PackImport {
  std::int64_t count = 0;
  bool installed = false;
};

// Rewrites the pack's rows for one installation: each row id and the
// project placeholder become fresh ids, inside the JSON texts of payloads
// and drafts as well.
Status remap_rows(std::map<std::string, core::onboarding_pack::Rows>& tables, std::string_view project_id) {
  core::onboarding_pack::IdMap ids{{"pack:project", std::string(project_id)}};
  for (auto& [table, rows] : tables)
    for (const json::Object& row : rows)
      if (const json::Value* id = row.find("id"); id && id->is_string()) ids[id->as_string()] = base::ids::new_ulid_string();
  for (auto& [table, rows] : tables) {
    for (json::Object& row : rows) {
      for (json::Member& m : row) {
        if ((m.key == "payload_json" || m.key == "draft_json") && m.value.is_string()) {
          auto parsed = json::parse(m.value.as_string());
          if (!parsed) return fail(json::app_error(parsed.error()));
          core::onboarding_pack::remap_ids(*parsed, ids);
          m.value = json::Value(json::to_string(*parsed));
        } else {
          core::onboarding_pack::remap_ids(m.value, ids);
        }
      }
    }
  }
  return {};
}

template <class... A>
Result<bool> exists(db::Connection& conn, std::string_view sql, const A&... args) {
  return conn.query_row(sql, [](db::Row r) { return r.get_bool(0); }, args...);
}

// Installs a verified pack into the project under one lock and one
// transaction, from the project check to the commit. Files the install
// wrote are removed again when it fails.
Result<PackImport> import_pack(const core::library::LibraryPaths& paths, db::DbState& db, const fs::path& folder,
                               const std::string& project_id) {
  TRY_ASSIGN(core::onboarding_pack::Pack pack, core::onboarding_pack::verify(folder));
  const auto assets = pack.tables.find("assets");
  const auto count = static_cast<std::int64_t>(assets == pack.tables.end() ? 0 : assets->second.size());

  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  std::vector<fs::path> copied;
  Result<bool> installed = [&]() -> Result<bool> {
    auto lock = db.lock();
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock));
    TRY_ASSIGN(bool live, exists(*lock, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1 AND archived_at IS NULL)",
                                 project_id));
    if (!live) return fail(AppError::other(std::string(kPackNeedsProject)));
    TRY_ASSIGN(bool present,
               exists(*lock, "SELECT EXISTS(SELECT 1 FROM onboarding_imports WHERE project_id=?1 AND pack_version=?2)",
                      project_id, pack.version));
    if (present) return false;  // already in this project: rolled back, nothing written
    TRY(remap_rows(pack.tables, project_id));
    TRY(core::onboarding_pack::install(std::move(tx), folder, pack.version, pack.tables, paths, project_id, copied));
    return true;
  }();
  if (!installed) {
    for (const fs::path& p : copied) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    return fail(std::move(installed).error());
  }
  return PackImport{count, *installed};
}

}  // namespace

const ArgsInfo& ImportFilesArgs::args() {
  using A = ImportFilesArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::sources>("sources"), optional<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& ImportFolderArgs::args() {
  using A = ImportFolderArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::path>("path"), optional<&A::project_id>("projectId")});
  return info;
}

const ArgsInfo& ImportImageBytesArgs::args() {
  using A = ImportImageBytesArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::data_url>("dataUrl"), optional_path<&A::file_name>("fileName"),
                    optional<&A::project_id>("projectId"), required<&A::source>("source")});
  return info;
}

void import_files(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ImportFilesArgs>());
  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, a = std::move(a)]() -> Result<std::vector<AssetRecord>> {
        std::vector<AssetRecord> assets;
        std::string failures;  // one "{path}: {error}" line per failed path
        for (const std::string& source : a.sources) {
          auto a = core::ingest::import_file(*paths, *db, fs::path(source), false);
          if (a) {
            assets.push_back(std::move(*a));
            continue;
          }
          const std::string text = a.error().display();
          log::warn(log_targets::kLibraryCommands, "ingest failed for {}: {}", source, text);
          if (!failures.empty()) failures += '\n';
          failures += fmt::format("{}: {}", source, text);
        }
        if (assets.empty() && !failures.empty()) {
          return fail(AppError::other("未导入任何素材：" + failures));
        }
        TRY(link_imported(*app, *db, a.project_id, assets));
        return assets;
      },
      write_asset_list, NameThenAnnounce{db});
}

void import_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ImportFolderArgs>());

  // A folder with the onboarding manifest is a sample pack, installed as a
  // whole into a project and never imported file by file.
  if (regular_file_at(fs::path(a.path) / kManifestName)) {
    if (!a.project_id) return f.fail(kPackNeedsProject);
    const std::string project_id = *a.project_id;
    std::move(f).run(
        [paths, db, a = std::move(a)]() { return import_pack(*paths, *db, fs::path(a.path), *a.project_id); },
        [](const PackImport& r) { return std::to_string(r.count); },
        [project_id](shell::App& app, const PackImport& r) {
          app.emit(events::kAssetsChanged, nullptr);
          if (r.installed) {
            app.emit(events::kProjectCanvasImported, json::Value(json::Object{{"projectId", json::Value(project_id)}}));
          }
        });
    return;
  }

  shell::App* app = &f.app();
  std::move(f).run(
      [app, paths, db, a = std::move(a)]() -> Result<std::vector<AssetRecord>> {
        std::vector<AssetRecord> assets = core::ingest::import_folder(*paths, *db, fs::path(a.path));
        // The link checks the project even when nothing was imported.
        TRY(link_imported(*app, *db, a.project_id, assets));
        return assets;
      },
      [](const std::vector<AssetRecord>& assets) { return std::to_string(assets.size()); }, NameThenAnnounce{db});
}

void import_image_bytes(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ImportImageBytesArgs>());

  // Decoded before any file is written; a bad payload ends the call here.
  auto bytes = decode_data_url(a.data_url);
  if (!bytes) return f.fail(bytes.error().display());
  a.data_url = {};

  shell::App* app = &f.app();
  const bool from_template = a.source == "workflow-template";
  std::move(f).run(
      [app, paths, db, bytes = std::move(*bytes), a = std::move(a)]() -> Result<AssetRecord> {
        TRY_ASSIGN(AssetRecord asset,
                   core::ingest::import_fetched_media(*paths, *db, bytes, "", a.file_name, std::nullopt, a.source));
        TRY(link_stored_assets(*app, *db, a.project_id, {asset.id}, [&](const AppError& e) {
          log::warn(log_targets::kLibraryCommands, "link pasted/dropped asset {} to project failed: {}", asset.id, e.display());
        }));
        return asset;
      },
      write_json, NameThenAnnounce{db, from_template});
}

}  // namespace lumenarch::commands::library
