#pragma once
// An application as it is after a cloud sign-in: the client and an account
// holding a session that is good for an hour. Call it under
// ASSERT_NO_FATAL_FAILURE.
#include <gtest/gtest.h>

#include <memory>

#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "shell/app.hpp"
#include "shell/credential_store.hpp"

namespace lumenarch::testing {

inline void sign_in(shell::App& app, const cloud::client::CloudConfig& config, shell::CredentialStore& store) {
  auto client = cloud::client::CloudClient::create(config);
  ASSERT_TRUE(client);
  auto auth = std::make_shared<cloud::auth::AuthClient>(*client, store);
  records::TokenResponse t;
  t.access_token = "at-1";
  t.refresh_token = "rt-1";
  t.expires_at = base::time::now_unix_seconds() + 3600;
  ASSERT_TRUE(cloud::auth::store_session(*auth, t));
  app.state().manage(std::make_shared<cloud::client::CloudClient>(*client));
  app.state().manage(auth);
}

}  // namespace lumenarch::testing
