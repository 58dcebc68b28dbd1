// Releasing the program's copy of the sample pack into a folder of the user.
#include <system_error>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "core/onboarding_pack/onboarding_pack.hpp"

namespace lumenarch::core::onboarding_pack {

namespace fs = std::filesystem;

namespace {

// The user's own folders get the usual permissions, not the program's
// private ones.
Status make_folders(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload reports failures instead of throwing, and a folder that already exists
  // is no error.
  fs::create_directories(dir, ec);
  if (ec) return fail(base::fs::io_error(ec.value()));
  return {};
}

Status copy_pack(const Pack& pack, const fs::path& source, const fs::path& temporary) {
  for (const auto& [name, digest] : pack.files) {
    (void)digest;
    TRY(base::fs::copy_file(source / name, temporary / name, base::fs::CopyMode::NoReplace));
  }
  // The manifest goes last. Since verify reads it first, a copy that stopped halfway can never
  // pass as a pack.
  TRY(base::fs::copy_file(source / kManifestName, temporary / kManifestName, base::fs::CopyMode::NoReplace));
  return {};
}

Status put_in_place(const fs::path& temporary, const fs::path& target, const fs::path& parent) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as something that occupies the
  // target and is backed up too.
  if (!fs::exists(fs::symlink_status(target, ec))) return base::fs::rename_noreplace(temporary, target);
  const fs::path backup = parent / (std::string(kBackupPrefix) + base::ids::new_ulid_string());
  TRY(base::fs::rename_noreplace(target, backup));
  // When the copy cannot take the freed name, the earlier target is moved back and the first error
  // is the one returned.
  if (auto moved = base::fs::rename_noreplace(temporary, target); !moved) {
    (void)base::fs::rename_noreplace(backup, target);
    return moved;
  }
  return {};
}

}  // namespace

Status release_pack(const fs::path& source, const fs::path& target) {
  TRY_ASSIGN(Pack pack, verify(source));
  // An intact target is left untouched. Any verification error, a missing folder included, leads
  // on to a fresh copy.
  if (verify(target)) return {};
  const fs::path parent = target.parent_path();
  // A bare name has no parent and a root is its own parent; neither leaves room for a sibling
  // folder.
  if (parent.empty() || parent == target) return fail(AppError::other(std::string(kInvalidTarget)));
  TRY(make_folders(parent));
  const fs::path temporary = parent / (std::string(kTemporaryPrefix) + base::ids::new_ulid_string());
  TRY(make_folders(temporary));
  Status done = copy_pack(pack, source, temporary);
  if (done) {
    if (auto copied = verify(temporary); !copied) done = fail(std::move(copied).error());
  }
  if (done) done = put_in_place(temporary, target, parent);
  std::error_code ec;
  // After a successful rename nothing is left under this name, so this clears up only after a
  // failure.
  if (fs::exists(fs::symlink_status(temporary, ec))) fs::remove_all(temporary, ec);
  return done;
}

}  // namespace lumenarch::core::onboarding_pack
