// agent_qv_workflow_feedback through the bridge on a real card inbox: the
// argument limits, the draft checks, the feedback file of a proposal and
// the check of a commit against it.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "support/library_app.hpp"

namespace lumenarch::e2e {
namespace {

namespace fs = std::filesystem;
using namespace lumenarch::testing;

// One id for the whole file, so there is one draft file and one feedback file, and each write
// replaces what the earlier step left.
const std::string kId = "1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPlan = R"({\"summary\":\"两步\"})";  // the draft text as it sits in JSON
// The same text after JSON unescaping. The digest is taken over these bytes, without the
// backslashes of the form above.
const std::string kPlanText = R"({"summary":"两步"})";

// Works out the expected digest apart from the program: 32 bytes, each as two lower-case hex
// digits, 64 characters in total.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The cast matters because toupper is undefined for negative char values. On a digest it changes
// a–f and leaves the digits alone.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A draft fixture: draft() plants the agent's result file in the inbox, feedback() sends the
// caller's verdict through the bridge, and feedback_file() is where that verdict is stored. No
// agent runs, so a test decides alone what the draft says.
struct Plans {
  TempDir checkout;
  fs::path src = checkout / "apps/desktop/src";
  std::unique_ptr<LibraryApp> app;
  Plans() {
    fs::create_directories(src);
    app = std::make_unique<LibraryApp>(std::vector<std::string>{"LUMENARCH_BACKEND_SOURCE_DIR=" + src.string()});
  }
  fs::path inbox() const { return checkout / ".agent-z/qv-inbox"; }
  fs::path feedback_file() const { return inbox() / "feedback" / (kId + ".json"); }
  // Doubled braces are literal braces in a format string. The plan goes in already escaped, and
  // the extra part must begin with a comma.
  void draft(int revision, const std::string& phase, const std::string& extra = "") {
    write_file(inbox() / "results" / (kId + ".json"),
               fmt::format(R"({{"schemaVersion":2,"requestId":"{}","phase":"{}","revision":{},"text":"{}"{}}})", kId,
                           phase, revision, kPlan, extra));
  }
  // The text is placed between quotes as it stands, so callers pass it in its escaped form.
  Answer feedback(int revision, const std::string& text_json, const std::string& more = "") {
    return app->call("agent_qv_workflow_feedback", fmt::format(R"({{"requestId":"{}","revision":{},"text":"{}"{}}})",
                                                               kId, revision, text_json, more));
  }
};

TEST(AgentQvFeedbackE2E, ArgumentsAndDraftChecks) {
  Plans t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  const std::string bad = "编排反馈格式无效";
  struct Case {
    const char* name;
    int revision;
    std::string text, more, error;
  };
  // No draft exists during this loop. The first five rows therefore show that the arguments are
  // checked before the draft is looked for; the last one passes those checks and reaches the
  // missing file.
  const Case cases[] = {
      {"revision 0", 0, kPlan, "", bad},
      {"revision 4", 4, kPlan, "", bad},
      {"empty text", 1, "", "", bad},
      {"text of 16001 units", 1, std::string(16001, 'a'), "", bad},
      {"empty error", 1, kPlan, R"(,"error":"")", bad},
      {"no draft yet", 1, kPlan, "", "编排草稿不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.feedback(c.revision, c.text, c.more).error, c.error);
  }
  t.draft(1, "proposal");
  // The verdict must concern the draft as it now stands: another text at the same revision is
  // refused, and so is the same text at another revision.
  EXPECT_EQ(t.feedback(1, R"({\"summary\":\"三步\"})").error, "编排草稿已变化，请重新取回");
  EXPECT_EQ(t.feedback(2, kPlan).error, "编排草稿已变化，请重新取回");
  EXPECT_FALSE(fs::exists(t.feedback_file())) << "nothing written";
}

TEST(AgentQvFeedbackE2E, ProposalThenCommit) {
  Plans t;
  ASSERT_TRUE(t.app->started()) << t.app->output();
  const std::string digest = sha256_hex(kPlanText);
  t.draft(1, "proposal");
  // The answer is the digest as a JSON string, the value a later commit has to carry.
  EXPECT_EQ(t.feedback(1, kPlan).json, "\"" + digest + "\"");
  // With no error given, the feedback is valid and its error is an explicit null.
  const std::string valid = "{\n  \"digest\": \"" + digest + "\",\n  \"error\": null,\n  \"requestId\": \"" + kId +
                            "\",\n  \"revision\": 1,\n  \"schemaVersion\": 2,\n  \"valid\": true\n}";
  EXPECT_EQ(read_file(t.feedback_file()), valid);
  EXPECT_EQ(t.feedback(1, kPlan).json, "\"" + digest + "\"");
  EXPECT_EQ(read_file(t.feedback_file()), valid) << "the same content again";

  // A rejected draft: the commit must bring the same error text.
  t.draft(2, "proposal");
  // The verdict on revision 2 replaces the one on revision 1, and giving an error makes it
  // invalid.
  ASSERT_TRUE(t.feedback(2, kPlan, R"(,"error":"缺少来源")").ok);
  EXPECT_EQ((*json::parse(read_file(t.feedback_file())))["valid"], json::Value(false));
  const std::string none = "编排提交没有匹配的校验反馈";
  struct Case {
    const char* name;
    std::string digest, more, error;  // error empty: accepted
  };
  // The stored feedback holds this digest with this error. A commit is accepted when both agree; a
  // missing error, another error, or the same digest in capitals counts as no match.
  const Case cases[] = {
      {"same error", digest, R"(,"error":"缺少来源")", ""},
      {"without the error", digest, "", none},
      {"another error", digest, R"(,"error":"别的")", none},
      {"upper-case digest", upper(digest), R"(,"error":"缺少来源")", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.draft(2, "commit", R"(,"digest":")" + c.digest + "\"");
    // Read before the call, so that accepted and refused commits alike can be shown to leave the
    // file untouched.
    const std::string before = read_file(t.feedback_file());
    const auto r = t.feedback(2, kPlan, c.more);
    if (c.error.empty()) EXPECT_EQ(r.json, "\"" + digest + "\"");
    else EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(read_file(t.feedback_file()), before) << "a commit writes nothing";
  }
  // Even the commit that was accepted above is refused once the stored verdict is gone.
  fs::remove(t.feedback_file());
  t.draft(2, "commit", R"(,"digest":")" + digest + "\"");
  EXPECT_EQ(t.feedback(2, kPlan, R"(,"error":"缺少来源")").error, none) << "no stored feedback";
}

}  // namespace
}  // namespace lumenarch::e2e
