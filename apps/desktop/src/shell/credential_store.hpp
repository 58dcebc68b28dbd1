#pragma once
// Secrets of the application (API keys, session tokens) live in the
// desktop's credential store, never in our own files. Entries are named by
// an account text; each store instance belongs to one app data folder, so
// two profiles (or two test homes) never see each other's secrets.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::shell {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `account`, or none when there is no entry.
  virtual Result<std::optional<std::string>> get(const std::string& account) = 0;
  // Creates or replaces the entry of `account`.
  virtual Status set(const std::string& account, const std::string& secret) = 0;
  // Removes the entry; a missing entry counts as removed.
  virtual Status remove(const std::string& account) = 0;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet …),
// reached over D-Bus through libsecret. Errors are `Other` with a message
// naming the store; they never carry the secret.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string app_identifier,
                                                           std::string data_dir);

// A store in memory that records every operation, for tests. With
// `set_unreachable(true)` every operation fails as an absent service does.
class RecordingCredentialStore final : public CredentialStore {
 public:
  struct Op {
    std::string kind;  // "get", "set", "remove"
    std::string account;
    bool operator==(const Op&) const = default;
  };

  Result<std::optional<std::string>> get(const std::string& account) override;
  Status set(const std::string& account, const std::string& secret) override;
  Status remove(const std::string& account) override;

  void set_unreachable(bool v);
  std::vector<Op> ops() const;
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  bool unreachable_ = false;
  std::vector<Op> ops_;
  std::map<std::string, std::string> entries_;
};

}  // namespace lumenarch::shell
