/*
 * Carries out a requested reset of this installation's sign-ins, driven by a marker file. The
 * command-line mode writes the marker and then runs the same routine that finishes a reset left
 * over from before. The marker is removed last, so a failure at an earlier step leaves it for
 * another run, and the steps must stay repeatable.
 */
#include "cloud/auth_reset.hpp"

#include <cstdio>
#include <string>

#include "base/fs.hpp"
#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "core/tools/cli_credentials.hpp"
#include "core/tools/tool_paths.hpp"
#include "shell/platform.hpp"

namespace lumenarch::cloud::auth {
namespace stdfs = std::filesystem;

std::expected<void, PendingResetError> run_pending_auth_reset(const stdfs::path& app_data_dir,
                                                              shell::CredentialStore& store) {
  using Fail = std::unexpected<PendingResetError>;
  const stdfs::path marker = app_data_dir / kResetMarker;
  std::error_code ec;
  // Looks at the entry itself without following a link, so even a dangling link counts as a
  // marker.
  const auto st = stdfs::symlink_status(marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(PendingResetError{AppError::io_errno(ec.value())});
  if (!stdfs::exists(st)) return {};
  // Only this step sets store_step, which lets the caller tell a credential-store failure from a
  // file failure.
  if (Status removed = delete_refresh_token(store); !removed) return Fail(PendingResetError{removed.error(), true});
  if (Status s = core::tools::remove_codex_auth(app_data_dir); !s) return Fail(PendingResetError{s.error()});
  if (Status s = core::tools::remove_file_if_exists(marker); !s) return Fail(PendingResetError{s.error()});
  return {};
}

Status apply_pending_auth_reset(const stdfs::path& app_data_dir, shell::CredentialStore& store) {
  auto r = run_pending_auth_reset(app_data_dir, store);
  if (!r) return fail(std::move(r.error().error));
  return {};
}

namespace {

Status reset_install_auth() {
  auto app_data = core::tools::app_data_dir();
  if (!app_data) return fail(AppError::other("应用数据目录不可用"));
  TRY(base::fs::create_dir_all(*app_data));
  // Written before anything is removed, so an interrupted reset can be resumed. Its presence alone
  // is tested, not its content.
  TRY(base::fs::write_atomic(*app_data / kResetMarker, "1"));
  auto platform = shell::Platform::system(std::string(kAppIdentifier), *app_data);
  return apply_pending_auth_reset(*app_data, platform.credentials());
}

}  // namespace

int reset_install_auth_cli() {
  Status st = reset_install_auth();
  if (st) return 0;
  std::string line = "Lumenarch login reset: " + st.error().display() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace lumenarch::cloud::auth
