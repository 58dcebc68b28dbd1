/*
 * Ties one account of a credential store to the SecretSlot interface, so settings code reads and
 * writes the key without knowing the store.
 */
#pragma once
// The settings' API key slot on the shell's credential store.
#include <string>

#include "core/settings/settings.hpp"
#include "shell/credential_store.hpp"

namespace lumenarch::app {

class CredentialSlot final : public core::settings::SecretSlot {
 public:
  CredentialSlot(shell::CredentialStore& store, std::string account)
      : store_(store), account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override { return store_.get(account_); }
  // No value removes the account's entry instead of storing an empty one.
  Status write(const std::optional<std::string>& value) override {
    return value ? store_.set(account_, *value) : store_.remove(account_);
  }

 private:
  // Not owned: the store must outlive this slot.
  shell::CredentialStore& store_;
  std::string account_;
};

}  // namespace lumenarch::app
