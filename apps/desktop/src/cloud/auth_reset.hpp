#pragma once
// Clearing this installation's sign-ins: the cloud session's refresh token in
// the credential store and the Codex tool's sign-in file. A marker file makes
// the reset survive a failure: whoever finds it carries the reset out.
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::shell {
class CredentialStore;
}

namespace lumenarch::cloud::auth {

inline constexpr std::string_view kResetMarker = "installation-auth-reset.pending";
// The credential-store account of the cloud session's refresh token.
inline constexpr std::string_view kRefreshTokenAccount = "supabase-refresh-token";

// A failed reset, and whether it was the credential-store step that failed
// (start-up goes on past that one and tries again next time).
struct PendingResetError {
  AppError error;
  bool store_step = false;
};

// With the marker in `app_data_dir`: removes the refresh token (a missing
// entry counts as removed), then cli-profiles/codex/auth.json, then the
// marker. Without it, nothing. On failure the marker stays.
std::expected<void, PendingResetError> run_pending_auth_reset(const std::filesystem::path& app_data_dir,
                                                              shell::CredentialStore& store);
Status apply_pending_auth_reset(const std::filesystem::path& app_data_dir, shell::CredentialStore& store);

// The --reset-install-auth mode: writes the marker, carries the reset out and
// returns the exit status (0 done; 1 with "Lumenarch login reset: …" on
// standard error).
int reset_install_auth_cli();

}  // namespace lumenarch::cloud::auth
