// Presets through the bridge: create, list, update and delete, each change
// announced by "presets://changed" before its answer.
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

std::vector<std::string> names_of(const json::Value& presets) {
  std::vector<std::string> out;
  for (auto& p : presets.as_array()) out.push_back(p["name"].as_string());
  return out;
}

// The events queued so far are exactly `count` "presets://changed" with no payload.
void expect_changed_events(LibraryApp& app, std::size_t count) {
  auto events = app.take_events();
  ASSERT_EQ(events.size(), count);
  for (auto& e : events) {
    EXPECT_EQ(e.name, "presets://changed");
    EXPECT_EQ(e.payload, "null");
  }
}

TEST(PresetCommandsE2E, CrudInNameOrderWithChangeEvents) {
  LibraryApp app;
  ASSERT_TRUE(app.started());

  auto empty = app.call("list_presets");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");
  expect_changed_events(app, 0);

  // Byte order of names: the empty name, upper-case Latin, lower-case, Chinese.
  std::vector<std::string> ids;
  for (const char* name : {"b", "中文", "Zeta", "", "alpha", "b"}) {
    auto r = app.call("create_preset", std::string(R"({"name":")") + name + R"(","body":"body of )" + name + "\"}");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.is_string());
    EXPECT_TRUE(base::ids::is_ulid(r.value.as_string())) << r.json;
    ids.push_back(r.value.as_string());
  }
  expect_changed_events(app, 6);

  auto listed = app.call("list_presets");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(names_of(listed.value), (std::vector<std::string>{"", "Zeta", "alpha", "b", "b", "中文"}));
  // The record's keys, in this order.
  const auto& first = listed.value.as_array()[0];
  ASSERT_TRUE(first["created_at"].is_integer());
  std::string expect_first = R"({"id":")" + ids[3] + R"(","name":"","body":"body of ","created_at":)" +
                             std::to_string(first["created_at"].as_unsigned()) + R"(,"updated_at":)" +
                             std::to_string(first["updated_at"].as_unsigned()) + "}";
  EXPECT_TRUE(listed.json.starts_with("[" + expect_first + ",")) << listed.json;
  expect_changed_events(app, 0);

  // Update keeps created_at and moves the preset to its new place; the
  // event comes before the answer.
  auto upd = app.call("update_preset", R"({"id":")" + ids[0] + R"(","name":"Apple","body":"new body"})");
  EXPECT_TRUE(upd.ok) << upd.error;
  EXPECT_EQ(upd.events_before, 1u);
  EXPECT_EQ(upd.json, "null");
  expect_changed_events(app, 1);
  listed = app.call("list_presets");
  EXPECT_EQ(names_of(listed.value), (std::vector<std::string>{"", "Apple", "Zeta", "alpha", "b", "中文"}));
  EXPECT_EQ(listed.value.as_array()[1]["body"].as_string(), "new body");
  EXPECT_EQ(listed.value.as_array()[1]["id"].as_string(), ids[0]);

  // An id that matches nothing is a success, with the event.
  EXPECT_EQ(app.call("update_preset", R"({"id":"no-such","name":"x","body":"y"})").json, "null");
  EXPECT_EQ(app.call("delete_preset", R"({"id":"no-such"})").json, "null");
  expect_changed_events(app, 2);

  EXPECT_EQ(app.call("delete_preset", R"({"id":")" + ids[1] + R"("})").json, "null");
  expect_changed_events(app, 1);
  listed = app.call("list_presets");
  EXPECT_EQ(names_of(listed.value), (std::vector<std::string>{"", "Apple", "Zeta", "alpha", "b"}));

  // Argument failures: the first missing or ill-typed key in declared order,
  // no event, nothing written.
  const ErrorCase cases[] = {
      {"create_preset", R"({"body":"x"})",
       "invalid args `name` for command `create_preset`: command create_preset missing required key name"},
      {"create_preset", R"({"name":"x"})",
       "invalid args `body` for command `create_preset`: command create_preset missing required key body"},
      {"create_preset", R"({"name":null,"body":"x"})",
       "invalid args `name` for command `create_preset`: invalid type: null, expected a string"},
      {"update_preset", R"({"name":1,"body":"x"})",
       "invalid args `id` for command `update_preset`: command update_preset missing required key id"},
      {"update_preset", R"({"id":"a","name":1,"body":"x"})",
       "invalid args `name` for command `update_preset`: invalid type: integer `1`, expected a string"},
      {"delete_preset", R"({"id":["a"]})",
       "invalid args `id` for command `delete_preset`: invalid type: sequence, expected a string"},
  };
  expect_errors(app, cases);
  auto bytes = app.call_bytes("create_preset", "AAEC");
  EXPECT_EQ(bytes.error,
            "invalid args `name` for command `create_preset`: command create_preset expected a value for key name "
            "but the IPC call used a bytes payload");
  expect_changed_events(app, 0);

  // A database failure answers its text, emits nothing and leaves no row.
  app.sql("CREATE TRIGGER e2e_refuse_preset BEFORE INSERT ON presets BEGIN SELECT RAISE(ABORT, 'preset refused'); END;");
  auto refused = app.call("create_preset", R"({"name":"never","body":"x"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "db: preset refused");
  expect_changed_events(app, 0);
  app.sql("DROP TRIGGER e2e_refuse_preset;");
  listed = app.call("list_presets");
  EXPECT_EQ(listed.value.as_array().size(), 5u);
}

}  // namespace
}  // namespace lumenarch::e2e
