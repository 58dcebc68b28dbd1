#pragma once
// An application signed in to the fake cloud with a library holding
// project P with thread T: run R of launch L (conversation C) goes in with
// its prompt card on the canvas, and commands are called through the
// dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/generation/call_support.hpp"
#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/run_fixture.hpp"
#include "core/project_canvas/agent_projection.hpp"
#include "core/projects/active_project.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_agent_run.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::cloud_agent::testing {

class CloudAgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project_with_thread("P", "T");
    lib.add_asset("ref");
    app.state().manage(lib.handle());
    app.state().manage(std::make_shared<core::library::LibraryPaths>(lib.paths()));
    app.state().manage(std::make_shared<core::projects::ActiveProject>());
    ASSERT_NO_FATAL_FAILURE(
        lumenarch::testing::sign_in(app, {fake.base_url(), lumenarch::testing::FakeCloud::kPublishableKey}, store));
  }
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    return commands::testing::call(app, cmd, args);
  }
  // Stores `r`; a run with a launch gets its marker and its prompt card.
  records::CloudAgentRun launched(records::CloudAgentRun r) {
    if (r.creative_launch_id) {
      auto marked = core::agent_runs::testing::json_of(
          "{" + core::agent_runs::testing::marker() + "}");
      r.snapshot.as_object().insert_or_assign("_lumenarchProjectAgentLaunchV1",
                                              *marked.find("_lumenarchProjectAgentLaunchV1"));
      auto launch = core::agent_runs::read_launch_marker(r.snapshot);
      EXPECT_TRUE(launch);
      if (launch) {
        EXPECT_TRUE(core::project_canvas::project_agent_launch(lib.db(), *launch));
      }
    }
    core::agent_runs::testing::insert_run(lib.db(), r);
    return r;
  }
  std::string column(const std::string& name) {
    return lib.scalar("SELECT " + name + " FROM cloud_agent_runs WHERE run_id = 'R'");
  }

  lumenarch::testing::TestCa ca;
  lumenarch::testing::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  lumenarch::testing::FakeCloud fake{ca};
  lumenarch::testing::FakeAgentRun agent{fake};
  shell::RecordingCredentialStore store;
  lumenarch::testing::TestLibrary lib;
  lumenarch::testing::TestApp app;
};

}  // namespace lumenarch::commands::cloud_agent::testing
