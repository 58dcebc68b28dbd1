/*
 * Keeps secrets in the desktop's credential service through libsecret, or in a map for the
 * recording store. The service-backed store passes the schema and the same three attributes with
 * each call, so a lookup or removal matches just the entry that application, data folder and
 * account name together. Its calls are libsecret's synchronous ones and hold the calling thread
 * until the service answers. The recording store guards its flag, log and map with one mutex.
 */
#include "shell/credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/vocabulary.hpp"
#include "shell/glib_holder.hpp"

namespace lumenarch::shell {
namespace {

// Named after the application: entries stored by earlier versions are found
// again only under the same name.
const SecretSchema* schema() {
  // The schema keeps a bare pointer into this string, so the string has to be static too and be
  // built before it.
  static const std::string name = std::string(kAppIdentifier) + ".Credential";
  static const SecretSchema s = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// err may be empty here: set() also comes this way when libsecret reports failure without an
// error, and the text is then "unknown error".
AppError store_error(const char* what, const glib::Error& err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  return AppError::other(fmt::format("系统凭据存储不可用（{}）: {}", what, msg));
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string app, std::string dir) : app_(std::move(app)), dir_(std::move(dir)) {}

  Result<std::optional<std::string>> get(const std::string& account) override {
    glib::Error err;
    // Wiped as it is freed.
    using Secret = glib::Holder<gchar, secret_password_free>;
    auto pw = Secret::adopt(secret_password_lookup_sync(schema(), nullptr, err.out(), "application", app_.c_str(),
                                                        "data_dir", dir_.c_str(), "account", account.c_str(),
                                                        nullptr));
    // The error is looked at before the pointer, because a null password stands for a failed
    // lookup as well as for a missing entry.
    if (err) return fail(store_error("读取", err));
    if (!pw) return std::optional<std::string>{};
    std::string out(pw.get());
    return std::optional<std::string>(std::move(out));
  }

  Status set(const std::string& account, const std::string& secret) override {
    glib::Error err;
    // The label is what a keyring manager shows its user; lookups go by the attributes and ignore
    // it.
    std::string label = fmt::format("{} {}", kProductName, account);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, err.out(), "application",
                                             app_.c_str(), "data_dir", dir_.c_str(), "account",
                                             account.c_str(), nullptr);
    if (err || !ok) return fail(store_error("写入", err));
    return {};
  }

  Status remove(const std::string& account) override {
    glib::Error err;
    // The call's own result is left unread: it is also false when nothing matched, which counts as
    // removed here. Just err tells a failure.
    secret_password_clear_sync(schema(), nullptr, err.out(), "application", app_.c_str(), "data_dir",
                               dir_.c_str(), "account", account.c_str(), nullptr);
    if (err) return fail(store_error("删除", err));
    return {};
  }

 private:
  std::string app_;
  std::string dir_;
};

AppError unreachable() {
  return AppError::other("系统凭据存储不可用: the credential store is unreachable");
}

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string app_identifier,
                                                           std::string data_dir) {
  return std::make_unique<SecretServiceStore>(std::move(app_identifier), std::move(data_dir));
}

Result<std::optional<std::string>> RecordingCredentialStore::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  // Logged ahead of the reachability check, so ops() lists refused attempts too; set and remove
  // keep the same order.
  ops_.push_back({"get", account});
  if (unreachable_) return fail(unreachable());
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status RecordingCredentialStore::set(const std::string& account, const std::string& secret) {
  std::lock_guard lock(mutex_);
  ops_.push_back({"set", account});
  if (unreachable_) return fail(unreachable());
  entries_[account] = secret;
  return {};
}

Status RecordingCredentialStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  ops_.push_back({"remove", account});
  if (unreachable_) return fail(unreachable());
  entries_.erase(account);
  return {};
}

void RecordingCredentialStore::set_unreachable(bool v) {
  std::lock_guard lock(mutex_);
  unreachable_ = v;
}

// Hands out a copy, so the caller can read it without the mutex while other threads go on
// recording.
std::vector<RecordingCredentialStore::Op> RecordingCredentialStore::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

std::map<std::string, std::string> RecordingCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace lumenarch::shell
