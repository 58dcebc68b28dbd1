#pragma once
// The signed-in state: the session with its access token, the refresh token
// in the credential store (and cached in memory), one refresh at a time, and
// the authorized send that retries once with a fresh token on 401.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "cloud/client.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"
#include "shell/async.hpp"

namespace lumenarch::json {
class Writer;
}
namespace lumenarch::shell {
class CredentialStore;
}

namespace lumenarch::cloud::auth {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---- Token endpoint -------------------------------------------------------

struct TokenError {
  AppError error;
  bool refresh_rejected = false;
};

// The text of a send that was not sent or not answered, prefixed by `label`.
AppError send_error(std::string_view label, const net::HttpError& e);
// The human message of an authentication error body, if it has one.
std::optional<std::string> error_message(std::string_view body);
// The message and flag of a refused token request (status outside 2xx).
TokenError token_failure(std::string_view grant, unsigned status, std::string_view body);

boost::asio::awaitable<std::expected<records::TokenResponse, TokenError>> request_token(
    const client::CloudClient& cloud, std::string_view grant, const json::Value& body);

// ---- Session --------------------------------------------------------------

struct AuthSession {
  std::string access_token;
  std::optional<std::string> user_id = {};
  std::optional<std::string> email = {};
  std::optional<std::string> display_name = {};
  std::optional<std::string> avatar_url = {};
  Instant expires_at = {};
};

struct EmailLogin {
  std::string state;
  std::string code_verifier;
};
struct WechatLogin {
  std::string state;
};
using PendingLogin = std::variant<EmailLogin, WechatLogin>;

// The expiry of a token reply: the access token's "exp", else `expires_at`,
// else now + `expires_in` but at least 60 s. None when it cannot be told.
std::optional<Instant> token_expiry(const records::TokenResponse& reply, Instant now);

// The credential-store entry of the refresh token.
struct KeychainEntry {
  shell::CredentialStore* store = nullptr;
  std::string account;
};
Result<KeychainEntry> keychain_entry(shell::CredentialStore& store);
// Removes the stored refresh token; a missing entry counts as removed.
Status delete_refresh_token(shell::CredentialStore& store);

class AuthClient {
 public:
  AuthClient(client::CloudClient cloud, shell::CredentialStore& store) : cloud_(std::move(cloud)), store_(&store) {}
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  const client::CloudClient& cloud() const { return cloud_; }
  shell::CredentialStore& store() const { return *store_; }
  shell::async::Permit& refresh_lock() { return refresh_lock_; }

  std::optional<AuthSession> session() const;
  void set_session(std::optional<AuthSession> s);
  std::optional<std::string> cached_refresh_token() const;
  void set_cached_refresh_token(std::optional<std::string> t);
  std::mutex& pending_login_mutex() { return pending_mutex_; }
  std::optional<PendingLogin>& pending_login() { return pending_login_; }

  // Told when the cloud ended the session (a refresh or a retried request
  // refused), so every screen learns it is signed out. Set once at start-up,
  // before any request.
  void on_session_lost(std::function<void()> f) { session_lost_ = std::move(f); }
  void session_lost() const {
    if (session_lost_) session_lost_();
  }

 private:
  client::CloudClient cloud_;
  shell::CredentialStore* store_;
  mutable std::shared_mutex session_mutex_;
  std::optional<AuthSession> session_;
  std::mutex pending_mutex_;
  std::optional<PendingLogin> pending_login_;
  shell::async::Permit refresh_lock_;
  mutable std::shared_mutex refresh_mutex_;
  std::optional<std::string> cached_refresh_token_;
  std::function<void()> session_lost_;
};

// The access token when it is good for more than 60 s from now.
std::optional<std::string> cached_access_token(const AuthClient& a);
// The session's access token whatever its expiry.
Result<std::string> session_access_token(const AuthClient& a);
// Stores the refresh token, then replaces the session. On failure nothing changes.
Status store_session(AuthClient& a, const records::TokenResponse& reply);
// True with a new session from the refresh token; false when none is
// stored. The caller holds refresh_lock.
boost::asio::awaitable<Result<bool>> restore_session(AuthClient& a);
// Forgets the session and the refresh token everywhere; never fails.
void invalidate_session(AuthClient& a);

// A token that stays good for the next minute, refreshing when needed.
boost::asio::awaitable<Result<std::string>> valid_access_token(AuthClient& a);
// Sends `request` authorized, once more with a fresh token after a 401.
// Any reply but a second 401 is the result.
boost::asio::awaitable<Result<net::HttpResponse>> send_authorized(AuthClient& a, net::HttpRequest request,
                                                                  std::string_view label);

// ---- Account snapshot -----------------------------------------------------

struct AuthSnapshot {
  bool cloud_available = false;
  bool logged_in = false;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> access_expires_at;
  std::optional<std::string> reason;

  void to_json(json::Writer& w) const;
};

// "2033-05-18T03:33:20Z", with 3, 6 or 9 fraction digits only when needed.
std::string rfc3339(Instant t);

AuthSnapshot auth_snapshot(const AuthClient& a);
// Signs out here: session, pending sign-in and cached token, then the
// stored token. Nothing is sent to the cloud.
Result<AuthSnapshot> logout(AuthClient& a);
// Refreshes from the stored refresh token under refresh_lock.
boost::asio::awaitable<Result<AuthSnapshot>> restore(AuthClient& a);

}  // namespace lumenarch::cloud::auth
