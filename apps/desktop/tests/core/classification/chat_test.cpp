// The local model's side of judging: the request body, the strict reply
// check, the device line and the label helpers.
#include "core/classification/chat.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::classification {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::error_text;
using lumenarch::testing::read_file;
using records::LocalLabel;

// Sets only these three fields; the others keep their defaults.
LocalLabel label(std::string id, std::string name, std::string description = "") {
  return LocalLabel{.id = std::move(id), .name = std::move(name), .description = std::move(description)};
}

std::string fixture(const std::string& name) {
  // The request body has no final newline, while a text file often ends in one. Without this the
  // byte comparison would fail on that alone.
  std::string s = read_file(fs::path(LUMENARCH_FIXTURES_DIR) / "classification" / name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(ChatRequestBody, DiscoveryAndJudgementByteForByte) {
  // The labels cover a description, no description, and one with quotation marks that the body has
  // to escape.
  const std::vector<LocalLabel> labels = {label("t1", "人像", "以人物为主体"), label("t2", "Logo"),
                                          label("t3", "水彩", "有\"水彩\"笔触")};
  const std::string target = "data:image/jpeg;base64,VEFSR0VU";
  // Discovery is given the first two labels and no examples. Judgement below gets all three labels
  // with one matching and one non-matching example.
  EXPECT_EQ(chat_request_body(std::span(labels).first(2), {}, target, true), fixture("discover_body.json"));
  const std::vector<ChatExample> examples = {{"data:image/jpeg;base64,UE9T", true},
                                             {"data:image/jpeg;base64,TkVH", false}};
  EXPECT_EQ(chat_request_body(labels, examples, target, false), fixture("judge_body.json"));
}

// The server's reply around `content` (a JSON value as text, or none).
json::Value reply(std::optional<std::string> content, std::string finish = "stop") {
  // The content goes in as a JSON string that itself holds JSON, so the checker has to parse
  // twice. With nullopt the member is absent, which is not the same as the text "null".
  json::Object message;
  if (content) message.insert_or_assign("content", *content);
  return json::Object{{"choices", json::Array{json::Object{{"finish_reason", finish}, {"message", message}}}}};
}

struct ReplyCase {
  const char* what;
  json::Value reply;
  bool discover;
  std::string outcome;  // the judgement as JSON, or the error text
};

// Folds success and failure into one string, so that a table can state either in the same column.
// The member order written here is the order the expected texts must follow.
std::string outcome_of(const Result<ChatJudgement>& r) {
  if (!r) return r.error().display();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("description", r->description);
  w.field("tags", r->tags);
  w.field("matches", r->matches);
  w.end_object();
  return out;
}

// The second text of each pair is pasted in unquoted as the value of match, which lets a case pass
// true, false or a quoted "yes" to break the type. Names are not escaped, so they must hold no
// quotation marks.
std::string decisions(const std::vector<std::pair<std::string, std::string>>& d) {
  std::string s = R"({"decisions":[)";
  for (std::size_t i = 0; i < d.size(); ++i)
    s += (i ? "," : "") + std::string(R"({"name":")") + d[i].first + R"(","evidence":"e","match":)" + d[i].second + "}";
  return s + "]}";
}

TEST(CheckChatReply, JudgementsAnswerEveryLabelOnce) {
  const std::vector<LocalLabel> labels = {label("c", "猫"), label("a", "Dog"), label("b", "狐")};
  const std::string none = R"({"description":"","tags":[],"matches":[]})";
  // The model answers with names and the result holds ids, sorted: 狐 and 猫 come back as "b" and
  // "c". Each label needs exactly one answer. In "one twice" there are three answers for three
  // labels, so a bare count would not notice that Dog is missing. Names must match in letter case,
  // and a reply with finish reason "length" is refused even if its JSON is complete.
  const std::vector<ReplyCase> cases = {
      {"another order, matches sorted", reply(decisions({{"狐", "true"}, {"猫", "true"}, {"Dog", "false"}})), false,
       R"({"description":"","tags":[],"matches":["b","c"]})"},
      {"all false", reply(decisions({{"猫", "false"}, {"Dog", "false"}, {"狐", "false"}})), false, none},
      {"two of three", reply(decisions({{"猫", "true"}, {"Dog", "false"}})), false, "模型标签判断重复或遗漏"},
      {"one twice", reply(decisions({{"猫", "true"}, {"猫", "true"}, {"狐", "true"}})), false,
       "模型标签判断重复或遗漏"},
      {"other letter case", reply(decisions({{"猫", "true"}, {"dog", "false"}, {"狐", "true"}})), false,
       "模型选择了未知标签"},
      {"match not a boolean", reply(decisions({{"猫", "\"yes\""}, {"Dog", "false"}, {"狐", "true"}})), false,
       "分类结果缺少判断"},
      {"no decisions", reply(R"({"matches":["c"]})"), false, "分类结果缺少判断数组"},
      {"not an object", reply("[1]"), false, "分类结果缺少判断数组"},
      {"cut off though valid", reply(decisions({{"猫", "true"}, {"Dog", "true"}, {"狐", "true"}}), "length"), false,
       "本地分类输出被截断，此图未写入标签"},
      {"no content", reply(std::nullopt), false, "本地模型没有返回分类结果"},
      {"no choices", json::Object{{"choices", json::Array{}}}, false, "本地模型没有返回分类结果"},
      {"content not JSON", reply("{decisions"), false, "本地模型返回了无效JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(check_chat_reply(c.reply, labels, c.discover)), c.outcome) << c.what;
}

TEST(CheckChatReply, DiscoveriesAreNormalisedAndBounded) {
  const std::vector<LocalLabel> labels = {label("c", "猫")};
  // Tags lose their # and outer blanks, are merged and then sorted, so " #水彩 " and "水彩" count
  // once. Discovery leaves matches empty, whatever the model sent and even when a tag equals the
  // label name 猫. Limits refuse the reply instead of cutting it: 1200 characters of description
  // pass whole, 1201 fail. The text "null" is valid JSON and so gets the message for a wrong
  // shape, not the one for broken JSON.
  const std::vector<ReplyCase> cases = {
      {"five tags pass", reply(R"({"description":"d","tags":["e","d","c","b","a"]})"), true,
       R"({"description":"d","tags":["a","b","c","d","e"],"matches":[]})"},
      {"seven tags", reply(R"({"description":"d","tags":["a","b","c","d","e","f","g"]})"), true,
       "本地分类结果超出限制，此图未写入标签"},
      {"cleaned and merged", reply(R"({"description":"d","tags":[" #水彩 ","水彩","猫"]})"), true,
       R"({"description":"d","tags":["水彩","猫"],"matches":[]})"},
      {"a model's matches are replaced", reply(R"({"description":"d","tags":[],"matches":["c"]})"), true,
       R"({"description":"d","tags":[],"matches":[]})"},
      {"null", reply("null"), true, "本地模型未返回有效分类结果，此图未写入标签"},
      {"extra member", reply(R"({"description":"d","tags":[],"mood":"x"})"), true,
       "本地模型未返回有效分类结果，此图未写入标签"},
      {"no description", reply(R"({"tags":["a"]})"), true, "本地模型未返回有效分类结果，此图未写入标签"},
      {"tags not texts", reply(R"({"description":"d","tags":[1]})"), true,
       "本地模型未返回有效分类结果，此图未写入标签"},
      {"description of 1201 characters", reply(R"({"description":")" + std::string(1201, 'x') + R"(","tags":[]})"),
       true, "本地分类结果超出限制，此图未写入标签"},
      {"description of 1200 characters", reply(R"({"description":")" + std::string(1200, 'x') + R"(","tags":[]})"),
       true, R"({"description":")" + std::string(1200, 'x') + R"(","tags":[],"matches":[]})"},
      {"blank tag", reply(R"({"description":"d","tags":["  #  "]})"), true, "标签需为 1–40 个字符，不能包含换行"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(check_chat_reply(c.reply, labels, c.discover)), c.outcome) << c.what;
}

TEST(ParseCudaDevice, TheFirstCudaLineWithDigits) {
  struct Case {
    const char* what;
    std::string listing;
    std::optional<GpuDevice> device;
  };
  // The order of lines decides, not the number: CUDA1 listed before CUDA0 is taken. At least one
  // digit must follow CUDA, and then a colon with a space, so "CUDA0:X" finds nothing. The device
  // name ends before the parenthesis, or with the line if there is none; a line that does not fit
  // is skipped and the search goes on.
  const std::vector<Case> cases = {
      {"typical listing", "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4060 (8187 MiB, 7010 MiB free)\n",
       GpuDevice{"CUDA0", "NVIDIA GeForce RTX 4060"}},
      {"first of several", "CUDA1: A (1 MiB)\r\nCUDA0: B (2 MiB)\n", GpuDevice{"CUDA1", "A"}},
      {"bare CUDA skipped", "CUDA: X (1)\nCUDA2: Y (2)", GpuDevice{"CUDA2", "Y"}},
      {"letters after CUDA skipped", "CUDAx: X (1)\nCUDA_0: Y\n", std::nullopt},
      {"other kinds skipped", "Vulkan0: Z (1)\nCPU: W\n", std::nullopt},
      {"no parenthesis: the whole rest", "CUDA3: Tesla T4 rev2", GpuDevice{"CUDA3", "Tesla T4 rev2"}},
      {"no colon and space", "CUDA0:X (1)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cuda_device(c.listing), c.device) << c.what;
  // The label shows the device's name and leaves out its id.
  EXPECT_EQ(acceleration_label(GpuDevice{"CUDA0", "RTX 4060"}), "GPU · RTX 4060（CUDA）");
  EXPECT_EQ(acceleration_label(std::nullopt), "CPU");
}

TEST(LabelIdByName, AsciiLettersIgnoreCaseOthersMustMatch) {
  // l1 and l3 are equal once ASCII case is ignored, so the list order has to decide between them.
  // Ä and ä differ as bytes and stay different: "ÄPFEL" finds l2 because only its ASCII letters
  // vary, "äpfel" finds nothing.
  const std::vector<LocalLabel> labels = {label("l1", "Logo"), label("l2", "Äpfel"), label("l3", "LOGO")};
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"same spelling", "Logo", {"l1"}},
      {"ASCII case, first wins", "lOGO", {"l1"}},
      {"non-ASCII case differs", "äpfel", {}},
      {"non-ASCII exact, ASCII case differs", "ÄPFEL", {"l2"}},
      {"non-ASCII exact", "Äpfel", {"l2"}},
      {"unknown", "Logos", {}},
  };
  for (const auto& c : cases) {
    // The entry put in beforehand shows that an id is appended and earlier contents stay, and that
    // a failed lookup leaves the list as it was.
    std::vector<std::string> out = {"before"};
    EXPECT_EQ(label_id_by_name(labels, c.name, out), !c.found.empty()) << c.what;
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), c.found.begin(), c.found.end());
    EXPECT_EQ(out, expected) << c.what;
  }
}

TEST(LabelSampleKey, SipHash13WithZeroKeyOverIdAndKey) {
  struct Case {
    const char* what;
    std::string id, key;
    std::uint64_t expected;
  };
  // SipHash reads its input in blocks of 8 bytes, and the second and third cases differ by a
  // single id byte to cover both sides of a block's edge. The expected values are fixed numbers,
  // so a change in how id and key are fed to the hash shows up here.
  const std::vector<Case> cases = {
      {"short id and key", "tag01", "asset01", 4272251969249178858u},
      {"exactly one block", "123456", "", 7352341563498952920u},
      {"one past a block", "1234567", "", 1733486006552220752u},
      {"ULIDs", "01JABCDEFGHJKMNPQRSTVWXYZ0", "01JZZZZZZZZZZZZZZZZZZZZZZZ", 4100115081227175185u},
      {"UTF-8", "标签", "素材", 6404051609030047455u},
  };
  for (const auto& c : cases) EXPECT_EQ(label_sample_key(label(c.id, "n"), c.key), c.expected) << c.what;
}

}  // namespace
}  // namespace lumenarch::core::classification
