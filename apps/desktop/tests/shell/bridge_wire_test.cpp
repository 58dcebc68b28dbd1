/*
 * Checks the line protocol in both directions. parse_line turns one line into a Message that holds
 * a Call, an Invalid or a SecondInstance, and each test picks out the alternative it expects with
 * std::get_if. The reply, event and second-launch writers are compared with exact text that ends
 * in a newline. parse_owned_line, which takes the line over instead of viewing it, is held to the
 * same reading as parse_line.
 */
#include "shell/bridge_wire.hpp"

#include <gtest/gtest.h>

#include "base/large_buffer.hpp"
#include "json/write.hpp"

namespace lumenarch::shell::wire {
namespace {

TEST(BridgeWire, CallsWithTheirDefaults) {
  auto m = parse_line(R"({"id":7,"cmd":"ping","args":{"name":"x"},"window":"pin-2"})");
  // get_if gives null when the message holds another alternative, so the ASSERT has to come before
  // the first use of c.
  auto* c = std::get_if<Call>(&m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "7");
  EXPECT_EQ(c->cmd, "ping");
  EXPECT_EQ(json::to_string(c->args), R"({"name":"x"})");
  EXPECT_EQ(c->window, "pin-2");
  EXPECT_FALSE(c->bytes);
  EXPECT_FALSE(c->webview);

  m = parse_line(R"({"id":8,"cmd":"ping","window":"main","webview":"source-discovery"})");
  // The pointer leads into m, so it is fetched again after every assignment to m.
  c = std::get_if<Call>(&m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->webview, "source-discovery");

  m = parse_line(R"({"cmd":"ping","id":{"k":[1,"a"]}})");
  c = std::get_if<Call>(&m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, R"({"k":[1,"a"]})");  // echoed as sent
  // A call with neither args nor bytes gets an empty object, and one without a window belongs to
  // "main".
  EXPECT_EQ(json::to_string(c->args), "{}");
  EXPECT_EQ(c->window, "main");
}

// An id is kept as its source text, never as a number. 18446744073709551616 is 2^64, one past the
// largest unsigned 64-bit value, and 1E2 must not turn into 100, or the sender could not match the
// reply to its call.
TEST(BridgeWire, IdsComeBackAsWritten) {
  struct Case { const char* name; const char* line; const char* id; };
  const Case cases[] = {
      {"beyond 64 bits", R"({"id":18446744073709551616,"cmd":"ping"})", "18446744073709551616"},
      {"below the least 64-bit integer", R"({"cmd":"ping","id":-9223372036854775809})", "-9223372036854775809"},
      {"many digits after the point", R"({"id":0.10000000000000000000001,"cmd":"ping"})", "0.10000000000000000000001"},
      {"an exponent", R"({"id":1E2,"cmd":"ping"})", "1E2"},
      {"a text with escapes", R"({"id":"a\u0062\"c","cmd":"ping"})", R"("a\u0062\"c")"},
      {"spaces around it", R"( { "args" : {"id":1} , "id" : 12 , "cmd":"ping"} )", "12"},
      {"the key written with an escape", R"({"\u0069d":5,"cmd":"ping"})", "5"},
      {"repeated: the last one", R"({"id":1,"cmd":"ping","id":2})", "2"},
  };
  for (const auto& k : cases) {
    auto m = parse_line(k.line);
    auto* c = std::get_if<Call>(&m);
    ASSERT_TRUE(c) << k.name;
    EXPECT_EQ(c->id, k.id) << k.name;
  }
  // The missing cmd makes this line invalid, yet its id, 2^65, is still carried digit for digit.
  auto m = parse_line(R"({"id":36893488147419103232})");
  auto* bad = std::get_if<Invalid>(&m);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->id, "36893488147419103232");
}

TEST(BridgeWire, RawBytesPayload) {
  // The length is given because the first byte is NUL; without it the string would be built empty.
  std::string raw("\x00\xff\x10png", 6);
  std::string line = R"({"id":8,"cmd":"import_image_bytes","bytes":")" + base64_encode(raw) + "\"}";
  auto m = parse_line(line);
  auto* c = std::get_if<Call>(&m);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->bytes);
  EXPECT_EQ(*c->bytes, raw);
  // With bytes present, args stays null instead of taking the {} default.
  EXPECT_TRUE(c->args.is_null());
}

TEST(BridgeWire, InvalidLinesNameTheirFault) {
  struct Case { const char* line; const char* id; const char* message; };
  // Where no id was found the text is "null", which is itself JSON and fits in a reply as it
  // stands. Presence counts, not content: an empty args together with an empty bytes is still
  // "both".
  const Case cases[] = {
      {R"([1])", "null", "invalid bridge message: expected a JSON object"},
      {R"({"cmd":"ping"})", "null", "invalid bridge message: missing id"},
      {R"({"id":1})", "1", "invalid bridge message: missing cmd"},
      {R"({"id":1,"cmd":5})", "1", "invalid bridge message: cmd must be a text"},
      {R"({"id":1,"cmd":"x","args":{},"bytes":""})", "1", "invalid bridge message: a call carries args or bytes, not both"},
      {R"({"id":1,"cmd":"x","bytes":"abc"})", "1", "invalid bridge message: bytes is not valid base64"},
      {R"({"id":1,"cmd":"x","window":null})", "1", "invalid bridge message: window must be a text"},
      {R"({"id":1,"cmd":"x","webview":7})", "1", "invalid bridge message: webview must be a text"},
      {R"({"second_instance":"x"})", "null", "invalid bridge message: second_instance must be an array of texts"},
  };
  for (const auto& k : cases) {
    auto m = parse_line(k.line);
    auto* bad = std::get_if<Invalid>(&m);
    ASSERT_TRUE(bad) << k.line;
    EXPECT_EQ(bad->id, k.id) << k.line;
    EXPECT_EQ(bad->message, k.message) << k.line;
  }
  auto m = parse_line("{\"id\":1,");
  ASSERT_TRUE(std::holds_alternative<Invalid>(m));
}

// An id counts once it has been read completely. In {"id":12 the line stops right after the
// digits, so more could have followed and the id is given as null.
TEST(BridgeWire, ALineTheParserRefusesKeepsTheIdReadBeforeTheFault) {
  const std::string deep(200, '[');
  struct Case { const char* name; std::string line; const char* id; };
  const Case cases[] = {
      {"nesting after the id", R"({"id":7,"cmd":"ping","args":{"x":)" + deep, "7"},
      {"a text id before a cut", R"({"window":"main","id":"a,b","cmd":"pi)", "\"a,b\""},
      {"an id the line stops in", R"({"id":12)", "null"},
      {"nesting inside the id", R"({"id":)" + deep, "null"},
      {"nesting before the id", R"({"args":)" + deep + R"(],"id":9})", "null"},
      {"a member before the id cut short", R"({"cmd":"ping)", "null"},
  };
  for (const auto& k : cases) {
    auto m = parse_line(k.line);
    auto* bad = std::get_if<Invalid>(&m);
    ASSERT_TRUE(bad) << k.name;
    EXPECT_EQ(bad->id, k.id) << k.name;
    EXPECT_TRUE(bad->message.starts_with("invalid bridge message: ")) << k.name;
  }
  auto m = parse_line(cases[0].line);
  // The text before the brackets is 33 characters long, so column 159 is the 126th bracket. With
  // the outer object and args already open, that is the 128th level of nesting.
  EXPECT_EQ(std::get<Invalid>(m).message, "invalid bridge message: recursion limit exceeded at line 1 column 159");
}

TEST(BridgeWire, SecondLaunchRoundTrip) {
  std::vector<std::string> args{"/opt/lumenarch-desktop", "lumenarch://auth/callback?code=1&x=\"q\""};
  std::string line = second_instance_line(args, "/home/u/dir with space");
  EXPECT_EQ(line.back(), '\n');
  // parse_line is given the line without its newline. The view leads into line, which must
  // therefore stay unchanged during the call.
  auto m = parse_line(std::string_view(line).substr(0, line.size() - 1));
  auto* s = std::get_if<SecondInstance>(&m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->args, args);
  EXPECT_EQ(s->cwd, "/home/u/dir with space");

  // An argument that is not UTF-8 still arrives, the rest unchanged.
  line = second_instance_line({"/p", "a\xff" "b", "ok"}, "/");
  m = parse_line(std::string_view(line).substr(0, line.size() - 1));
  s = std::get_if<SecondInstance>(&m);
  ASSERT_TRUE(s) << line;
  // The byte FF comes back as U+FFFD, written EF BF BD. The literals are split before b because b
  // is a hex digit and would be read as part of the escape.
  EXPECT_EQ(s->args, (std::vector<std::string>{"/p", "a\xef\xbf\xbd" "b", "ok"}));
}

// The id and the body of a reply are put in as finished JSON, so a text id arrives with its quotes
// on, while err_body escapes the plain text it is given.
TEST(BridgeWire, ReplyAndEventLines) {
  EXPECT_EQ(reply_line("7", ok_body_json("null")), "{\"id\":7,\"ok\":null}\n");
  EXPECT_EQ(reply_line("\"a\"", err_body("db: \"x\"\n")), "{\"id\":\"a\",\"err\":\"db: \\\"x\\\"\\n\"}\n");
  EXPECT_EQ(event_line("library://assets-changed", json::Value()),
            "{\"event\":\"library://assets-changed\",\"payload\":null}\n");
  // The payload is already JSON here, and a window member is written because a window is named;
  // the event above names none and has no such member.
  EXPECT_EQ(event_line_json("screenshot-session", "\"S1\"", "snip-0"),
            "{\"event\":\"screenshot-session\",\"payload\":\"S1\",\"window\":\"snip-0\"}\n");
  EXPECT_EQ(reply_line("9", bytes_body(std::string("\x89PNG\0", 5))), "{\"id\":9,\"bytes\":\"iVBORwA=\"}\n");
}

TEST(BridgeWire, Base64IsStrict) {
  struct Case { const char* text; std::optional<std::string> bytes; };
  // Two characters carry 12 bits for one byte, so the last four must be zero. In Zg== the g is 32,
  // binary 100000; in Zh== the h is 33, binary 100001, which would be a second spelling of "f".
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zg", std::nullopt},        // padding required
      {"Zh==", std::nullopt},      // non-zero trailing bits
      {"Zm9v\n", std::nullopt},    // no whitespace
      {"Z===", std::nullopt},
      {"=Zm9", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding only at the end
      {"Zm-v", std::nullopt},      // not the standard alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  // Lengths 0 to 4 go through each padding form, and the last text adds NUL and bytes above 7F.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x80", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
}

// What a message says, as one text, to compare two readings of a line.
std::string describe(const Message& m) {
  // An absent bytes or webview prints as "-", which keeps it apart from one that is present but
  // empty.
  if (const auto* c = std::get_if<Call>(&m))
    return "call " + c->id + " " + c->cmd + " " + json::to_string(c->args) + " " + c->bytes.value_or("-") + " " +
           c->window + " " + c->webview.value_or("-");
  if (const auto* bad = std::get_if<Invalid>(&m)) return "invalid " + bad->id + " " + bad->message;
  return "second instance";
}

TEST(BridgeWire, ALineGivenWholeReadsAsTheSameMessage) {
  // Long enough to be taken out of the line.
  const std::string big(base::kLargeBuffer, 'Q');
  // Eight characters longer than big, so that the later of two long texts is the longest.
  const std::string longer(base::kLargeBuffer + 8, 'h');
  struct Case { const char* name; std::string line; };
  const Case cases[] = {
      {"a plain long text", R"({"id":1,"cmd":"layer_export_psd","args":{"path":"/t/a.psd","base64":")" + big + R"("}})"},
      {"spaces around it", R"( { "id" : 2 , "args" : { "name" : ")" + big + R"(" } , "cmd" : "ping" } )"},
      {"a key written with an escape", R"({"id":3,"cmd":"ping","args":{"na\u006de":")" + big + R"("}})"},
      {"the longest of two", R"({"id":4,"cmd":"ping","args":{"a":")" + big + R"(","b":")" + longer + R"("}})"},
      {"an escape inside", R"({"id":5,"cmd":"ping","args":{"name":")" + big + R"(\n"}})"},
      {"beyond ASCII", R"({"id":6,"cmd":"ping","args":{"name":")" + big + "\xc3\xa9\"}}"},
      {"a control byte", R"({"id":7,"cmd":"ping","args":{"name":")" + big + "\x01\"}}"},
      {"the key twice", R"({"id":8,"cmd":"ping","args":{"name":")" + big + R"(","name":"x"}})"},
      {"the key twice, the later long", R"({"id":9,"cmd":"ping","args":{"name":"x","name":")" + big + R"("}})"},
      {"args twice", R"({"id":10,"cmd":"ping","args":{"name":")" + big + R"("},"args":{}})"},
      {"deeper down", R"({"id":11,"cmd":"ping","args":{"o":{"name":")" + big + R"("}}})"},
      {"args and bytes", R"({"id":12,"cmd":"ping","bytes":"","args":{"name":")" + big + R"("}})"},
      {"no cmd", R"({"id":13,"args":{"name":")" + big + R"("}})"},
      {"text after the object", R"({"id":14,"cmd":"ping","args":{"name":")" + big + R"("}} x)"},
      {"cut short", R"({"id":15,"cmd":"ping","args":{"name":")" + big},
      {"args not an object", R"({"id":16,"cmd":"ping","args":")" + big + R"("})"},
  };
  // The reading of parse_line is the reference. The cases vary what surrounds the long text, what
  // is in it and where it sits, and the owned reading has to agree in each, faults and their
  // messages included.
  for (const auto& k : cases) {
    const std::string expected = describe(parse_line(std::string_view(k.line)));
    EXPECT_EQ(describe(parse_owned_line(std::string(k.line))), expected) << k.name;
  }

  // A plain one is the line's own buffer, not a copy of it.
  std::string line = cases[0].line;
  // Taken before the move; a string this long keeps its heap buffer when moved, so the address
  // stays comparable.
  const char* buffer = line.data();
  Message m = parse_owned_line(std::move(line));
  const auto& text = std::get<Call>(m).args.as_object().find("base64")->as_string();
  // In the line the text begins after the id, cmd and path, but here it begins at the buffer's
  // first byte: the characters were shifted to the front of the same allocation.
  EXPECT_EQ(text.data(), buffer);
  EXPECT_EQ(text, big);
}

}  // namespace
}  // namespace lumenarch::shell::wire
