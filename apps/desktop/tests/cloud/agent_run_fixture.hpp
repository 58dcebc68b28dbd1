/*
 * Gives a test a cloud client that is already signed in, with no sign-in call of its own.
 * Construction runs down the member list: the CA comes first, then the environment variable naming
 * its file, then the fake cloud served under it, and the agent function on top of that. The
 * constructor body then makes the client from the fake's address and stores a session in the auth
 * client.
 */
#pragma once
// A signed-in client of the fake "agent-run" function, with a runtime to
// run the cloud coroutines on and a library root for the artifact cache.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/run_task.hpp"
#include "core/library/paths.hpp"
#include "shell/credential_store.hpp"
#include "shell/runtime.hpp"
#include "support/fake_agent_run.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_support.hpp"

namespace lumenarch::cloud::testing {

struct AgentRunFixture {
  lumenarch::testing::TestCa ca;
  // Stands above the servers and the client, so the variable is set before either is built and is
  // restored only after both are gone.
  lumenarch::testing::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  lumenarch::testing::FakeCloud fake{ca};
  lumenarch::testing::FakeAgentRun agent{fake};
  lumenarch::testing::TempDir root;
  shell::Runtime rt{3, 1};
  shell::RecordingCredentialStore store;
  std::optional<client::CloudClient> client;
  std::shared_ptr<auth::AuthClient> auth;

  AgentRunFixture() {
    auto c = client::CloudClient::create({fake.base_url(), lumenarch::testing::FakeCloud::kPublishableKey});
    EXPECT_TRUE(c);
    client = *c;
    auth = std::make_shared<auth::AuthClient>(*c, store);
    records::TokenResponse t;
    t.access_token = "at-1";
    t.refresh_token = "rt-1";
    // An hour ahead, so the stored token is still current while a test runs.
    t.expires_at = base::time::now_unix_seconds() + 3600;
    EXPECT_TRUE(auth::store_session(*auth, t));
  }
  core::library::LibraryPaths paths() const {
    core::library::LibraryPaths p;
    p.root = root.path();
    return p;
  }
};

}  // namespace lumenarch::cloud::testing
