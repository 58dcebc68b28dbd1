// Reading the Dreamina tool's answers, and the health cache's clock.
#include <gtest/gtest.h>

#include "commands/generation/call_support.hpp"
#include "commands/generation/dreamina_account.hpp"
#include "commands/generation/jimeng.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "codex/fake_dreamina.hpp"

namespace lumenarch::commands::dreamina_account {
namespace {

using lumenarch::commands::testing::call;
using lumenarch::testing::TestApp;

// The flag line lists 2.0 before 2.5, but the result starts with 2.5, so the order of the flag's
// values is not kept. unknown9 is dropped, and seedance1.0fast stands behind the semicolon, where
// the list ends. The 2.0 line names no resolution, which gives it 720p alone.
TEST(DreaminaVideoModels, TableOrderTheCutAndResolutions) {
  const std::string help =
      "Usage: dreamina text2video [flags]\n"
      "  --prompt string   the prompt\n"
      "  --model_version string   model, supported values: seedance2.0, seedance2.5 ,unknown9; seedance1.0fast\n"
      "Models:\n"
      "  - seedance2.5 -> video_resolution 480p/720p/1080p, 4-30s\n"
      "  - seedance2.0 -> 4-15s\n";
  const auto models = video_models_from_help(help);
  EXPECT_EQ(json::to_json_string(models),
            R"([{"model_version":"seedance2.5","resolutions":["480p","720p","1080p"],"min_duration":4,"max_duration":30},)"
            R"({"model_version":"seedance2.0","resolutions":["720p"],"min_duration":4,"max_duration":15}])");

  struct Case {
    std::string help;
    std::vector<std::string> values;
  };
  // Reading stops at a semicolon, at the line's end or at a second marker, so "a;b,c" gives just
  // "a" and a later --model_version line adds nothing. The flag has to be a whole word:
  // --model_versionx yields an empty list.
  const Case cases[] = {
      {"--model_version x supported values: a, b supported values: c\n", {"a", "b"}},
      {"  --model_version s supported values: seedance1.5pro\n", {"seedance1.5pro"}},
      {"--model_versionx supported values: a\n", {}},
      {"--model_version s without the marker\n", {}},
      {"--model_version s supported values: a;b,c\n--model_version t supported values: z\n", {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(supported_values(c.help), c.values) << c.help;
  // A line that names video_resolution but not this model's head is not its line.
  EXPECT_EQ(model_entry("seedance1.5pro", "- seedance1.5pro-> video_resolution 1080p\n", {}).resolutions,
            (std::vector<std::string>{"720p"}));
  // With the space before the arrow the head matches. The text says 4k first and the answer puts
  // 1080p first, so resolutions come back in a fixed order and not as written.
  EXPECT_EQ(model_entry("seedance1.5pro", "- seedance1.5pro -> video_resolution 4k 1080p\n", {}).resolutions,
            (std::vector<std::string>{"1080p", "4k"}));
}

TEST(DreaminaAnswers, JsonAnswerAndTaskCreditSearch) {
  struct JsonCase {
    std::string text;
    std::string out;  // the value, or the error's display text
  };
  // The value starts at the first brace or bracket, and text after its end is ignored, even
  // another open brace. Text without any opening and an opening that never closes get different
  // messages.
  const JsonCase jcases[] = {
      {"log line\n{\"a\":1} trailing {", R"({"a":1})"},
      {"x [1,2] {\"b\":2}", "[1,2]"},
      {"no data here", "即梦: 即梦未返回有效数据"},
      {"{\"a\":", "即梦: 无法解析即梦数据，请更新官方 CLI"},
  };
  for (const JsonCase& c : jcases) {
    auto v = read_json_answer(c.text);
    EXPECT_EQ(v ? json::to_string(*v) : v.error().display(), c.out) << c.text;
  }

  struct CreditCase {
    std::string answer;
    std::optional<double> credit;
  };
  // A matching entry without a usable credit does not end the search among its siblings, as the
  // second case shows. The search does not go down into a matching object, though, so the nested 3
  // is not found. A negative number, a credit in quotes and a numeric submit_id are all passed
  // over.
  const CreditCase ccases[] = {
      {R"({"data":[{"submit_id":"other","commerce_info":{"credit_count":9}},{"submit_id":"t-1","commerce_info":{"credit_count":4.5}}]})", 4.5},
      {R"([{"submit_id":"t-1","commerce_info":{}},{"submit_id":"t-1","commerce_info":{"credit_count":2}}])", 2.0},
      {R"({"submit_id":"t-1","nested":{"submit_id":"t-1","commerce_info":{"credit_count":3}}})", std::nullopt},
      {R"({"submit_id":"t-1","commerce_info":{"credit_count":-1}})", std::nullopt},
      {R"({"submit_id":"t-1","commerce_info":{"credit_count":"3"}})", std::nullopt},
      // Members are searched in key order: "a" before "b".
      {R"({"b":{"submit_id":"t-1","commerce_info":{"credit_count":1}},"a":{"submit_id":"t-1","commerce_info":{"credit_count":7}}})", 7.0},
      {R"({"submit_id":1})", std::nullopt},
  };
  for (const CreditCase& c : ccases) EXPECT_EQ(find_task_credit(*json::parse(c.answer), "t-1"), c.credit) << c.answer;
}

TEST(DreaminaHealth, AnswersFromTheCacheFor120Seconds) {
  codex::testing::FakeDreamina fake;
  TestApp app;
  auto t = std::chrono::steady_clock::now();
  // The clock reads t by reference, so moving t moves the cache's time without sleeping. It has to
  // be reset before t goes out of scope.
  jimeng::set_clock([&t] { return t; });
  jimeng::clear_status();
  const std::string out = R"("ok":{"ok":false,"reason":"Lumenarch 的即梦未登录，请在设置中登录"})";
  EXPECT_EQ(call(app, "dreamina_health"), out);
  EXPECT_EQ(fake.calls().size(), 2u);  // version, user_credit
  // At 119 seconds the stored answer still serves, and a null force counts as not forced: the
  // tool's call count stays at 2.
  t += std::chrono::seconds(119);
  EXPECT_EQ(call(app, "dreamina_health", R"({"force":null})"), out);
  EXPECT_EQ(fake.calls().size(), 2u);
  // This makes exactly 120 seconds, which is already too old. The tool now reports a signed-in
  // account, so the changed answer also shows that it was asked again.
  t += std::chrono::seconds(1);
  fake.scenario("each", "sign_in; account_call \"$@\"");
  EXPECT_EQ(call(app, "dreamina_health"), R"("ok":{"ok":true,"reason":""})");
  EXPECT_EQ(fake.calls().size(), 4u);
  // The clock has not moved since the last answer, so only force can explain the two further
  // calls.
  EXPECT_EQ(call(app, "dreamina_health", R"({"force":true})"), R"("ok":{"ok":true,"reason":""})");
  EXPECT_EQ(fake.calls().size(), 6u);
  // The clock and the cached status outlive this test; left alone, they would reach the next one
  // in the same process.
  jimeng::set_clock(nullptr);
  jimeng::clear_status();
}

}  // namespace
}  // namespace lumenarch::commands::dreamina_account
