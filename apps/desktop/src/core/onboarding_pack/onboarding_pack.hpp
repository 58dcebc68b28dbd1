#pragma once
// The onboarding sample pack: a folder of sample files and the manifest
// "lumenarch-onboarding.json". A folder is a pack only when its manifest is
// byte for byte the text built into the program and every file it lists has
// the listed SHA-256; only then are its rows installed, so the table and
// column names they carry never come from anywhere but this build.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::db {
class Transaction;
}

namespace lumenarch::core::onboarding_pack {

inline constexpr std::string_view kManifestName = "lumenarch-onboarding.json";
inline constexpr std::string_view kVersionMismatch = "初始引导版本不匹配，请重新从入门引导释放文件夹";
inline constexpr std::string_view kFileDamaged = "初始引导文件损坏或被修改：";
inline constexpr std::string_view kInvalidField = "引导数据字段无效";
inline constexpr std::string_view kInvalidTarget = "引导目录无效";
// The pack's folder among the program's resources, and where it is released.
inline constexpr std::string_view kPackFolder = "onboarding-v0917";
inline constexpr std::string_view kReleaseParent = "Lumenarch";
inline constexpr std::string_view kReleaseFolder = "初始引导";
inline constexpr std::string_view kTemporaryPrefix = ".onboarding-";
inline constexpr std::string_view kBackupPrefix = "初始引导-备份-";

// The manifest text built into the program (the committed
// resources/onboarding-v0917/lumenarch-onboarding.json, embedded at build time).
std::string_view builtin_manifest();

// Rows of one table: objects column -> value, columns in ascending order.
using Rows = std::vector<json::Object>;

// The manifest as read; its "name" and unknown keys are not kept.
struct Pack {
  std::string version;
  std::unordered_map<std::string, std::string> files;  // file name -> SHA-256 hex
  std::map<std::string, Rows> tables;
};

// The built-in manifest read as a Pack (the JSON reader's error as "json: ").
Result<Pack> read_builtin();

// Checks the folder: its manifest must be the built-in text, each listed
// file must have its digest. Io errors for unreadable files; the version
// message for another manifest; the damage message with the file's name.
Result<Pack> verify(const std::filesystem::path& folder);

// Copies the pack at `source` to `target` unless `target` already holds an
// intact pack. The copy is made in a fresh temporary folder beside the
// target and verified there; a target that is not an intact pack is kept
// under a fresh backup name before the copy takes its place (and put back
// when that fails). A damaged `source` fails with its verification error
// and writes nothing; the temporary folder never outlives the call.
Status release_pack(const std::filesystem::path& source, const std::filesystem::path& target);

// Placeholder -> replacement.
using IdMap = std::unordered_map<std::string, std::string>;

// Replaces every text that is a whole key of the map, at any depth; member
// names and texts that merely contain a key stay as they are.
void remap_ids(json::Value& value, const IdMap& ids);

// Copies the asset samples into the store and thumbnails folders, inserts
// the rows of the eleven tables and the onboarding_imports row, and commits
// `tx`. On failure `tx` is rolled back as it goes out of scope, and every
// file written into the library is named in `copied` for the caller to
// remove. Emits nothing.
Status install(db::Transaction tx, const std::filesystem::path& folder, std::string_view version,
               std::map<std::string, Rows>& tables, const library::LibraryPaths& paths,
               std::string_view project_id, std::vector<std::filesystem::path>& copied);

// Asked for when a sample pack is imported without a project, or into one
// that is gone.
inline constexpr std::string_view kPackNeedsProject = "请先新建创作，再导入包含画板的初始引导";

// What installing a pack into a project did: the pack's asset count, and
// whether this call installed it (false when the project had it already).
struct ProjectInstall {
  std::int64_t count = 0;
  bool installed = false;
};

// Verifies the pack at `folder` and installs it into the project: fresh ids
// for every row (inside payload and draft texts too), then `install`, all
// under one write pass, one lock and one transaction from the project check
// to the commit. A project that already has this pack version gets nothing.
// Files written by a failed install are removed again.
Result<ProjectInstall> install_into_project(const library::LibraryPaths& paths, db::DbState& db,
                                            const std::filesystem::path& folder, const std::string& project_id);

}  // namespace lumenarch::core::onboarding_pack
