// The bridge of the built program under pressure: a slow inline command
// beside quick calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

std::string ping_line(int id, const std::string& name) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\",\"args\":{\"name\":\"" + name + "\"}}";
}

std::string pong_line(int id, const std::string& name) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":\"pong, " + name + "\"}";
}

struct Launch {
  TempDir home;
  fs::path socket = home / "b.sock";
  std::unique_ptr<DesktopInstance> app;

  explicit Launch(std::vector<std::string> env = {}) {
    app = std::make_unique<DesktopInstance>(home.path(), socket, std::vector<std::string>{}, std::move(env));
  }
  bool started() { return app->wait_for_output("bridge listening on " + socket.string()); }
};

TEST(BridgeLimits, ASlowInlineCommandDoesNotHoldUpQuickCalls) {
  Launch run;
  ASSERT_TRUE(run.started()) << run.app->output();
  auto db = db::open_state(app_data(run.home.path()) / "library.db");
  ASSERT_TRUE(db) << db.error().display();
  // Two stored templates of 30 MB each: listing them takes a while.
  for (const char* id : {"big-1", "big-2"})
    exec_sql(**db, std::string("INSERT INTO workflow_templates (id, revision, document_json, updated_at) VALUES ('") +
                       id + "', 1, json_object('id', '" + id + "', 'description', hex(zeroblob(15000000))), 1)");
  BridgeClient c(run.socket);
  c.send_line(R"({"id":1,"cmd":"workflow_templates_list"})");
  c.send_line(ping_line(2, "quick"));
  // On one connection the quick answer comes first: the list is read and
  // written off the main thread, which goes on to the next call.
  auto first = c.read_line(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, pong_line(2, "quick"));
  auto second = c.read_line(60s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with(R"({"id":1,"ok":[{"description":"000)")) << second->substr(0, 80);
  const size_t document = std::string(R"({"description":"","id":"big-1"})").size() + 30000000;
  EXPECT_EQ(second->size(), std::string(R"({"id":1,"ok":[,]})").size() + 2 * document) << "both documents whole";
}

}  // namespace
}  // namespace lumenarch::e2e
