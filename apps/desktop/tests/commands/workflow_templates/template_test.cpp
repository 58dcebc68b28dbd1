// The template document: every rule refuses with the one template message,
// and the edges of each limit are accepted.
#include "commands/workflow_templates/template.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::workflow_templates {
namespace {

using json::Value;

// A small valid template of schema 2: two nodes joined by a text edge, a text
// and an image input, one parameter and one output.
Value base_template() {
  // The cases address parts by position: node 0 is writer and node 1 is painter, input 0 is brief
  // and input 1 is photo. The values "x", 1 and null on the writer are accepted as they are, so
  // those fields are not held to a particular value here.
  auto v = json::parse(R"({
    "format": "lumenarch-workflow-template", "schemaVersion": 2, "id": "tpl-1", "name": "海报流程",
    "revision": 0, "description": "",
    "plan": {"summary": "写文案再出图",
             "nodes": [{"id": "writer", "kind": "agent", "action": "x", "skill": 1, "ratio": null},
                       {"id": "painter", "kind": "generation", "prompt": "画"}],
             "edges": [{"from": "writer", "output": "text", "to": "painter", "input": "text"}]},
    "inputs": [{"id": "brief", "label": "需求", "type": "text"}, {"id": "photo", "label": "照片", "type": "image"}],
    "parameters": [{"id": "size", "label": "比例", "node": "painter", "field": "ratio", "defaultValue": "1:1"}],
    "outputs": [{"id": "poster", "label": "海报", "node": "painter", "port": "image"}]})");
  // ASSERT cannot be used in a function that returns a value, hence EXPECT.
  EXPECT_TRUE(v) << v.error().display();
  return std::move(*v);
}

// The key must exist, as the result of find is dereferenced directly. Use set to add a key.
Value& at(Value& v, std::string_view key) { return *v.as_object().find(key); }
// The index must be within the array.
Value& at(Value& v, std::size_t i) { return v.as_array()[i]; }
// Adds the key or replaces its value, so the same call serves for breaking a known field and for
// adding an unknown one.
void set(Value& v, std::string key, Value x) { v.as_object().insert_or_assign(std::move(key), std::move(x)); }
void drop(Value& v, std::string_view key) { v.as_object().erase(key); }
// Like edges and inputs, this returns a reference into the document, so changes through it alter d
// itself. Fetch it again after changing the structure around it.
Value& nodes(Value& d) { return at(at(d, "plan"), "nodes"); }
Value& edges(Value& d) { return at(at(d, "plan"), "edges"); }
Value& inputs(Value& d) { return at(d, "inputs"); }

// For literals known to be valid JSON; the parse result is dereferenced without a check.
Value parsed(std::string_view text) { return *json::parse(text); }

// Copies whole byte sequences, so characters stay intact. Sixty copies of 😀 are 240 bytes but 120
// UTF-16 units, which is why that name is accepted while 61 copies, at 122 units, are refused.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}
// A text of exactly `units` UTF-16 units, mostly of characters outside the
// Basic Multilingual Plane (4 bytes, 2 units each).
std::string units_of(std::size_t units) { return (units % 2 ? "x" : "") + repeat("😀", units / 2); }

// The eight signature bytes. With one zero byte added they make nine, which base64 turns into 12
// characters without padding, so png_base64 can append groups of AAAA and still have a valid
// payload. Its length must be at least 12 for that reason.
const std::string kPng = "\x89PNG\r\n\x1a\n";
// A base64 payload of `chars` characters (a multiple of 4) whose bytes start
// with the PNG signature.
std::string png_base64(std::size_t chars) { return base::base64::encode(kPng + '\0') + repeat("AAAA", chars / 4 - 3); }
// Adds the comma itself, so head must end before it. The bytes are encoded with correct padding;
// the cases for bad padding damage the result afterwards.
std::string data_url(std::string_view head, std::string_view bytes) {
  return std::string(head) + "," + base::base64::encode(bytes);
}
// Without a token the key is left out altogether, which is what an image input expects and what a
// text input refuses.
Value image(std::string url, std::optional<std::string> token = std::nullopt) {
  Value v = Value::object();
  set(v, "dataUrl", std::move(url));
  if (token) set(v, "token", *token);
  return v;
}
Value images(std::initializer_list<Value> list) { return Value(json::Array(list)); }
// Built from kPng, which must stay defined above it, since constants in one source file are
// initialised in order. The 12 bytes encode to 16 characters without padding.
const std::string kPngUrl = data_url("data:image/png;base64", kPng + "rest");

// The content of the text input ("brief") and of the image input ("photo").
void brief_content(Value& d, Value content) { set(at(inputs(d), 0), "content", std::move(content)); }
// Replaces earlier content, so it can be called repeatedly on the same document.
void photo_content(Value& d, Value content) { set(at(inputs(d), 1), "content", std::move(content)); }
// A null imgs leaves the images key out, while an empty array writes it. The case of text with an
// empty image list depends on that difference.
Value text_content(std::string text, Value imgs = nullptr) {
  Value c = Value::object();
  set(c, "text", std::move(text));
  if (!imgs.is_null()) set(c, "images", std::move(imgs));
  return c;
}
// Carries no text key, because an image input refuses one even when it is empty.
Value image_content(Value imgs) {
  Value c = Value::object();
  set(c, "images", std::move(imgs));
  return c;
}
// Makes the smallest node the cases need, with an id and a kind only, so that a refusal comes from
// the id, the kind or the number of nodes.
Value node(std::string id, std::string kind = "skill") {
  Value n = Value::object();
  set(n, "id", std::move(id));
  set(n, "kind", std::move(kind));
  return n;
}
// The ends are not checked here; cases use it to build edges to or from things that may not be
// joined.
Value edge(std::string from, std::string output, std::string to, std::string input) {
  Value e = Value::object();
  set(e, "from", std::move(from));
  set(e, "output", std::move(output));
  set(e, "to", std::move(to));
  set(e, "input", std::move(input));
  return e;
}

// The plan filled with prompts up to exactly `units` UTF-16 units of compact
// JSON (three full prompts on added nodes, the rest on the last one).
void plan_of_units(Value& d, std::size_t units) {
  // The base template has two nodes, so n1 to n4 land at positions 2 to 5.
  for (const char* id : {"n1", "n2", "n3", "n4"}) nodes(d).as_array().push_back(node(id));
  // Three prompts at their own limit of 4,000 units give 12,000. For a plan of 16,000 the last
  // prompt needs 4,000 minus the size of the surrounding JSON, so it stays within its limit and
  // only the size of the plan is tested.
  for (std::size_t i = 2; i < 5; ++i) set(at(nodes(d), i), "prompt", units_of(4000));
  set(at(nodes(d), 5), "prompt", "");
  // Measured with the last prompt present but empty, so its key and quotes are already counted and
  // each unit added later raises the total by one.
  const std::size_t now = base::utf8::utf16_length(json::to_string(at(d, "plan")));
  // Keeps the unsigned subtraction below from wrapping round.
  ASSERT_LE(now, units);
  set(at(nodes(d), 5), "prompt", units_of(units - now));
  // Confirms that the JSON writer did not escape the prompt characters, which would have made the
  // plan longer than intended.
  ASSERT_EQ(base::utf8::utf16_length(json::to_string(at(d, "plan"))), units);
}

// The whole template at exactly `bytes` of compact JSON, carried by three
// large images of the image input and the description.
void document_of_bytes(Value& d, std::size_t bytes) {
  const std::string head = "data:image/png;base64,";
  // A third of the total, less room for the rest of the JSON, rounded down to a multiple of 4 as
  // base64 requires. For 32,000,000 bytes this is 10,664,664 characters, well below the limit of a
  // single data URL, so only the size of the document is tested.
  const std::size_t each = (bytes / 3 - 2000) / 4 * 4;
  // Replaces the three images, with a chosen size for the last, and returns the resulting size of
  // the whole document.
  auto fill = [&](std::size_t last) {
    photo_content(d, image_content(images({image(head + png_base64(each)), image(head + png_base64(each)),
                                           image(head + png_base64(last))})));
    return json::to_string(d).size();
  };
  // The first round shows how much the JSON around the payloads takes. The second gives nearly all
  // the remaining bytes to the last image, in steps of 4, and leaves about 1,000.
  std::size_t now = fill(each);
  ASSERT_LE(now, bytes);
  // Grow the last image until the description can make up the rest.
  now = fill(each + (bytes - now - 1000) / 4 * 4);
  // Growing the image must not pass the target, since the difference is unsigned.
  ASSERT_LE(now, bytes);
  // The description has a limit of 2,000 units, so the remainder must fit in it; otherwise the
  // document would be refused under another rule. It is empty in the base template, and each
  // letter d adds one byte.
  ASSERT_LE(bytes - now, 2000u);
  set(d, "description", std::string(bytes - now, 'd'));
  ASSERT_EQ(json::to_string(d).size(), bytes);
}

// One row of the table: a change made to a new copy of the base template, and whether the result
// must still be accepted.
struct Case {
  std::string what;
  // Some of the changes capture strings of the test by reference, so the rows must not outlive the
  // test body.
  std::function<void(Value&)> change;
  bool accepted;
};

TEST(WorkflowTemplate, AcceptsOrRefusesEachRuleWithTheOneMessage) {
  // Starts with the JPEG signature. It is put under a PNG media type to show that the declared
  // type and the actual bytes need not agree.
  const std::string jpeg = "\xff\xd8\xff\xe0 jfif";
  // This one includes the comma, as it is joined directly to a payload from png_base64. It is 22
  // bytes long, so 11,999,976 characters of payload make a URL of 11,999,998 bytes, and the next
  // multiple of 4 makes 12,000,002. The limit of 12,000,000 lies between the two.
  const std::string png_head = "data:image/png;base64,";
  // Where a rule has a limit, neighbouring rows usually test both of its sides. Numbers must be
  // written as integers: schemaVersion 2 is accepted and 2.0 is not. The largest revision accepted
  // is 2^53-2, one less than the largest integer a double holds without ambiguity.
  const Case cases[] = {
      {"the base template", [](Value&) {}, true},
      // 1. the document and its keys
      {"not an object", [](Value& d) { d = Value::array(); }, false},
      {"an unknown top-level key", [](Value& d) { set(d, "author", "me"); }, false},
      {"no inputs key", [](Value& d) { drop(d, "inputs"); }, false},
      {"empty inputs and parameters",
       [](Value& d) {
         set(d, "inputs", Value::array());
         set(d, "parameters", Value::array());
       },
       true},
      // 3. the top-level fields
      {"another format", [](Value& d) { set(d, "format", "lumenarch-workflow-template "); }, false},
      {"schema 1", [](Value& d) { set(d, "schemaVersion", 1); }, true},
      {"schema 3", [](Value& d) { set(d, "schemaVersion", 3); }, false},
      {"schema 2.0", [](Value& d) { set(d, "schemaVersion", 2.0); }, false},
      {"content with schema 1",
       [](Value& d) {
         set(d, "schemaVersion", 1);
         // The same content is accepted in the next row, where the schema is 2, so the version
         // alone causes this refusal.
         brief_content(d, text_content("hi"));
       },
       false},
      {"content with schema 2", [](Value& d) { brief_content(d, text_content("hi")); }, true},
      {"revision -1", [](Value& d) { set(d, "revision", -1); }, false},
      {"revision 1.0", [](Value& d) { set(d, "revision", 1.0); }, false},
      {"revision 2^53-1", [](Value& d) { set(d, "revision", 9'007'199'254'740'991ULL); }, false},
      {"revision 2^53-2", [](Value& d) { set(d, "revision", 9'007'199'254'740'990ULL); }, true},
      {"revision as text", [](Value& d) { set(d, "revision", "0"); }, false},
      {"id of spaces", [](Value& d) { set(d, "id", "   "); }, false},
      {"id of 80 units", [](Value& d) { set(d, "id", units_of(80)); }, true},
      {"id of 81 units", [](Value& d) { set(d, "id", units_of(81)); }, false},
      {"name of spaces", [](Value& d) { set(d, "name", " \t "); }, false},
      {"name of ideographic spaces", [](Value& d) { set(d, "name", "\u3000\u3000"); }, false},
      {"name of 120 units", [](Value& d) { set(d, "name", std::string(120, 'n')); }, true},
      {"name of 121 units", [](Value& d) { set(d, "name", std::string(121, 'n')); }, false},
      {"name of 60 non-BMP characters", [](Value& d) { set(d, "name", repeat("😀", 60)); }, true},
      {"name of 61 non-BMP characters", [](Value& d) { set(d, "name", repeat("😀", 61)); }, false},
      {"name of 120 CJK characters", [](Value& d) { set(d, "name", repeat("图", 120)); }, true},
      {"description of 2000 units", [](Value& d) { set(d, "description", units_of(2000)); }, true},
      {"description of 2001 units", [](Value& d) { set(d, "description", units_of(2001)); }, false},
      // 4. the plan
      {"an unknown plan key", [](Value& d) { set(at(d, "plan"), "notes", ""); }, false},
      {"a blank summary", [](Value& d) { set(at(d, "plan"), "summary", " "); }, false},
      {"a plan of 16,000 units", [](Value& d) { plan_of_units(d, 16'000); }, true},
      {"a plan of 16,001 units", [](Value& d) { plan_of_units(d, 16'001); }, false},
      {"1 node",
       [](Value& d) {
         // Removing painter would leave a parameter, an output and an edge that name it. They are
         // replaced or emptied as well, so the number of nodes is the only rule broken.
         nodes(d).as_array().pop_back();
         set(d, "parameters", Value::array());
         set(d, "outputs", parsed(R"([{"id":"o","label":"o","node":"writer","port":"text"}])"));
         set(at(d, "plan"), "edges", Value::array());
       },
       false},
      {"24 nodes",
       [](Value& d) {
         // Two nodes of the base template and 22 more make 24, the most allowed.
         for (int i = 0; i < 22; ++i) nodes(d).as_array().push_back(node("n" + std::to_string(i)));
       },
       true},
      {"25 nodes",
       [](Value& d) {
         // One more than above, 25 in all, with ids that are still distinct and valid.
         for (int i = 0; i < 23; ++i) nodes(d).as_array().push_back(node("n" + std::to_string(i)));
       },
       false},
      {"64 edges",
       [](Value& d) {
         // One edge of the base template and 63 more make 64. The added edges are identical, so
         // repeating an edge is accepted too.
         for (int i = 0; i < 63; ++i) edges(d).as_array().push_back(edge("writer", "signal", "painter", "signal"));
       },
       true},
      {"65 edges",
       [](Value& d) {
         // With 64 added there are 65 edges; each is valid by itself, so only the count is at
         // fault.
         for (int i = 0; i < 64; ++i) edges(d).as_array().push_back(edge("writer", "signal", "painter", "signal"));
       },
       false},
      {"edges not an array", [](Value& d) { set(at(d, "plan"), "edges", Value::object()); }, false},
      // 5. plan nodes
      {"an unknown node key", [](Value& d) { set(at(nodes(d), 0), "label", "x"); }, false},
      {"overwriteDescribe on an instruction that describes",
       [](Value& d) { at(nodes(d), 0) = parsed(R"({"id":"writer","kind":"instruction","action":"describe",
                                                   "overwriteDescribe":true})"); },
       true},
      {"overwriteDescribe on an instruction that does something else",
       [](Value& d) { at(nodes(d), 0) = parsed(R"({"id":"writer","kind":"instruction","action":"caption",
                                                   "overwriteDescribe":false})"); },
       false},
      {"overwriteDescribe on another kind",
       [](Value& d) { at(nodes(d), 0) = parsed(R"({"id":"writer","kind":"agent","action":"describe",
                                                   "overwriteDescribe":true})"); },
       false},
      {"overwriteDescribe not a boolean",
       [](Value& d) { at(nodes(d), 0) = parsed(R"({"id":"writer","kind":"instruction","action":"describe",
                                                   "overwriteDescribe":"yes"})"); },
       false},
      {"a node id with a leading digit", [](Value& d) { nodes(d).as_array().push_back(node("1writer")); }, false},
      {"a node id of 32 bytes", [](Value& d) { nodes(d).as_array().push_back(node("w" + std::string(31, '_'))); }, true},
      {"a node id of 33 bytes", [](Value& d) { nodes(d).as_array().push_back(node("w" + std::string(32, '_'))); }, false},
      {"a node id with a hyphen", [](Value& d) { nodes(d).as_array().push_back(node("paint-er")); }, false},
      {"a node id with a non-ASCII letter", [](Value& d) { nodes(d).as_array().push_back(node("painté")); }, false},
      {"two nodes with one id", [](Value& d) { nodes(d).as_array().push_back(node("painter")); }, false},
      {"an unknown kind", [](Value& d) { set(at(nodes(d), 0), "kind", "Agent"); }, false},
      {"each known kind",
       [](Value& d) {
         // The base template already covers agent and generation; these are the other four kinds.
         for (const char* k : {"skill", "trigger", "instruction", "visual-profile"}) {
           // The kind visual-profile contains a hyphen, which a node id may not have, so its id
           // becomes k_vp.
           nodes(d).as_array().push_back(node(std::string("k_") + (k[0] == 'v' ? "vp" : k), k));
         }
       },
       true},
      {"a prompt of 4000 units", [](Value& d) { set(at(nodes(d), 1), "prompt", units_of(4000)); }, true},
      {"a prompt of 4001 units", [](Value& d) { set(at(nodes(d), 1), "prompt", units_of(4001)); }, false},
      {"a prompt that is not text", [](Value& d) { set(at(nodes(d), 1), "prompt", 5); }, false},
      // 6. inputs, parameters, outputs and the one id namespace
      {"an unknown input key", [](Value& d) { set(at(inputs(d), 0), "hint", ""); }, false},
      {"an input sharing a node's id", [](Value& d) { set(at(inputs(d), 0), "id", "writer"); }, false},
      {"a parameter sharing an input's id", [](Value& d) { set(at(at(d, "parameters"), 0), "id", "photo"); },
       false},
      {"an output sharing a node's id", [](Value& d) { set(at(at(d, "outputs"), 0), "id", "painter"); }, false},
      {"an output sharing a parameter's id", [](Value& d) { set(at(at(d, "outputs"), 0), "id", "size"); }, false},
      {"a blank label", [](Value& d) { set(at(at(d, "outputs"), 0), "label", ""); }, false},
      {"an input type of video", [](Value& d) { set(at(inputs(d), 1), "type", "video"); }, false},
      {"49 inputs",
       [](Value& d) {
         // Two inputs of the base template and 47 more make 49. The counter keeps the ids
         // distinct, so the refusal cannot come from a repeated id.
         for (int i = 0; i < 47; ++i) inputs(d).as_array().push_back(parsed(
             R"({"id":"in)" + std::to_string(i) + R"(","label":"l","type":"text"})"));
       },
       false},
      {"48 inputs",
       [](Value& d) {
         // Two and 46 make 48, the largest number accepted.
         for (int i = 0; i < 46; ++i) inputs(d).as_array().push_back(parsed(
             R"({"id":"in)" + std::to_string(i) + R"(","label":"l","type":"text"})"));
       },
       true},
      {"a parameter naming an input", [](Value& d) { set(at(at(d, "parameters"), 0), "node", "brief"); }, false},
      {"a parameter field of prompt", [](Value& d) { set(at(at(d, "parameters"), 0), "field", "prompt"); }, false},
      {"a parameter field of suffix", [](Value& d) { set(at(at(d, "parameters"), 0), "field", "suffix"); }, true},
      {"a parameter without defaultValue", [](Value& d) { drop(at(at(d, "parameters"), 0), "defaultValue"); },
       false},
      {"a defaultValue of 2001 units",
       [](Value& d) { set(at(at(d, "parameters"), 0), "defaultValue", units_of(2001)); }, false},
      {"no outputs", [](Value& d) { set(d, "outputs", Value::array()); }, false},
      {"an output naming an unknown node", [](Value& d) { set(at(at(d, "outputs"), 0), "node", "nobody"); },
       false},
      {"an output port of signal", [](Value& d) { set(at(at(d, "outputs"), 0), "port", "signal"); }, false},
      {"an output port of visual-profile",
       [](Value& d) { set(at(at(d, "outputs"), 0), "port", "visual-profile"); }, true},
      // 7. edges
      {"an unknown edge key", [](Value& d) { set(at(edges(d), 0), "label", ""); }, false},
      {"an edge of signal to signal",
       [](Value& d) { edges(d).as_array().push_back(edge("painter", "signal", "writer", "signal")); }, true},
      {"an edge of text to image",
       [](Value& d) { edges(d).as_array().push_back(edge("writer", "text", "painter", "image")); }, false},
      {"an edge of an unknown type",
       [](Value& d) { edges(d).as_array().push_back(edge("writer", "video", "painter", "video")); }, false},
      {"an edge from an input",
       [](Value& d) { edges(d).as_array().push_back(edge("photo", "image", "painter", "image")); }, true},
      {"an edge to an input",
       [](Value& d) { edges(d).as_array().push_back(edge("writer", "text", "brief", "text")); }, false},
      {"an edge from a parameter",
       [](Value& d) { edges(d).as_array().push_back(edge("size", "text", "painter", "text")); }, false},
      {"an edge without input", [](Value& d) { drop(at(edges(d), 0), "input"); }, false},
      // input content
      {"a text input without text", [](Value& d) { brief_content(d, Value::object()); }, false},
      {"a text of 32,000 units", [](Value& d) { brief_content(d, text_content(units_of(32'000))); }, true},
      {"a text of 32,001 units", [](Value& d) { brief_content(d, text_content(units_of(32'001))); }, false},
      {"an unknown content key",
       [](Value& d) {
         // Starts from content that is accepted on its own, so the added key is what causes the
         // refusal.
         Value c = text_content("hi");
         set(c, "note", "");
         brief_content(d, std::move(c));
       },
       false},
      {"an image input with one image", [&](Value& d) { photo_content(d, image_content(images({image(kPngUrl)}))); },
       true},
      {"an image input with text",
       [&](Value& d) {
         // Even an empty text is refused: the presence of the key counts, not its value.
         Value c = image_content(images({image(kPngUrl)}));
         set(c, "text", "");
         photo_content(d, std::move(c));
       },
       false},
      {"an image input with no images", [](Value& d) { photo_content(d, image_content(Value::array())); }, false},
      {"an image input without images", [](Value& d) { photo_content(d, Value::object()); }, false},
      {"an image input's token is not examined",
       [&](Value& d) {
         // The token is a number and appears twice, either of which a text input would refuse. For
         // an image input the key is allowed but its value is ignored.
         Value img = image(kPngUrl);
         set(img, "token", 7);
         photo_content(d, image_content(images({img, img})));
       },
       true},
      {"an unknown image key",
       [&](Value& d) {
         // An image may hold dataUrl and token; here the URL is valid and only the extra key
         // breaks the rule.
         Value img = image(kPngUrl);
         set(img, "name", "a");
         photo_content(d, image_content(images({img})));
       },
       false},
      {"49 images",
       [&](Value& d) {
         // Small images keep the document far below its size limit, so the count of 49 decides.
         json::Array list(49, image(kPngUrl));
         photo_content(d, image_content(Value(std::move(list))));
       },
       false},
      {"48 images",
       [&](Value& d) {
         // Forty-eight copies of one image also show that repeated images are accepted.
         json::Array list(48, image(kPngUrl));
         photo_content(d, image_content(Value(std::move(list))));
       },
       true},
      {"text with images and tokens",
       [&](Value& d) {
         // A token is the prefix @图片 followed by digits, one or more, and each image of a text
         // input needs its own.
         brief_content(d, text_content("@图片1 @图片22", images({image(kPngUrl, "@图片1"), image(kPngUrl, "@图片22")})));
       },
       true},
      {"text with an empty image list", [](Value& d) { brief_content(d, text_content("x", Value::array())); }, true},
      {"a token without digits",
       [&](Value& d) { brief_content(d, text_content("", images({image(kPngUrl, "@图片")}))); }, false},
      {"a token with a letter",
       [&](Value& d) { brief_content(d, text_content("", images({image(kPngUrl, "@图片1a")}))); }, false},
      {"a token with another prefix",
       [&](Value& d) { brief_content(d, text_content("", images({image(kPngUrl, "@图1")}))); }, false},
      {"a repeated token",
       [&](Value& d) {
         // Both tokens are well formed, so the repetition alone is refused.
         brief_content(d, text_content("", images({image(kPngUrl, "@图片1"), image(kPngUrl, "@图片1")})));
       },
       false},
      {"a text input's image without a token",
       [&](Value& d) { brief_content(d, text_content("", images({image(kPngUrl)}))); }, false},
      // data URLs
      {"png declared, JPEG bytes",
       [&](Value& d) { photo_content(d, image_content(images({image(data_url("data:image/png;base64", jpeg))}))); },
       true},
      {"each accepted media type",
       [&](Value& d) {
         // The same GIF bytes go under four media types that are not PNG, which again shows that
         // type and bytes are checked separately. The ten bytes encode with "==" at the end, so
         // correct padding is accepted as well.
         Value list = Value::array();
         for (const char* head : {"data:image/jpeg;base64", "data:image/webp;base64", "data:image/gif;base64",
                                  "data:image/bmp;base64"}) {
           list.as_array().push_back(image(data_url(head, "GIF89a....")));
         }
         photo_content(d, image_content(std::move(list)));
       },
       true},
      {"plain text bytes",
       [&](Value& d) { photo_content(d, image_content(images({image(data_url("data:image/png;base64", "hello"))}))); },
       false},
      {"an SVG image",
       [&](Value& d) {
         // The bytes carry a PNG signature, so the refusal comes from the media type.
         photo_content(d, image_content(images({image(data_url("data:image/svg+xml;base64", kPng + "x"))})));
       },
       false},
      {"an upper-case media type",
       [&](Value& d) { photo_content(d, image_content(images({image(data_url("data:image/PNG;base64", kPng))}))); },
       false},
      {"no comma",
       [&](Value& d) { photo_content(d, image_content(images({image("data:image/png;base64" + base::base64::encode(kPng))}))); }, false},
      {"padding missing",
       [&](Value& d) {
         std::string url = data_url("data:image/png;base64", kPng + "ab");  // ends in "=="
         // Ten bytes encode to 16 characters; without the last one there are 15, which is not a
         // multiple of 4.
         url.pop_back();
         photo_content(d, image_content(images({image(url)})));
       },
       false},
      {"padding surplus",
       [&](Value& d) {
         // Eleven bytes encode to 16 characters ending in one "=". Two more make 18 characters
         // with three "=".
         photo_content(d, image_content(images({image(data_url("data:image/png;base64", kPng + "abc") + "==")})));
       },
       false},
      {"non-zero unused bits",
       [&](Value& d) {
         // The last group holds only the two bytes of "bc", so the low two bits of its third
         // character are unused and must be zero.
         std::string url = data_url("data:image/png;base64", kPng + "abc");  // "...YmM="
         // Makes sure the right character is replaced if the sample bytes are ever changed.
         ASSERT_EQ(url[url.size() - 2], 'M');
         // M stands for 001100 and N for 001101, so this sets an unused bit. A lenient decoder
         // would return the same bytes; the template must have the one exact spelling.
         url[url.size() - 2] = 'N';
         photo_content(d, image_content(images({image(url)})));
       },
       false},
      {"white space in the payload",
       [&](Value& d) {
         // The line break follows a complete payload, so it is refused even at the very end.
         photo_content(d, image_content(images({image(data_url("data:image/png;base64", kPng + "abc") + "\n")})));
       },
       false},
      {"a data URL just under 12,000,000 bytes",
       [&](Value& d) { photo_content(d, image_content(images({image(png_head + png_base64(11'999'976))}))); },
       true},
      {"a data URL over 12,000,000 bytes",
       [&](Value& d) { photo_content(d, image_content(images({image(png_head + png_base64(11'999'980))}))); },
       false},
      // 2. the whole document
      {"a document of 32,000,000 bytes", [](Value& d) { document_of_bytes(d, 32'000'000); }, true},
      {"a document of 32,000,001 bytes", [](Value& d) { document_of_bytes(d, 32'000'001); }, false},
  };
  for (const Case& c : cases) {
    // A new document for each row, so no change carries over to the next.
    Value doc = base_template();
    c.change(doc);
    Status r = parse_template(doc);
    if (c.accepted) {
      // A wrongly refused row is reported and the loop goes on; the error text is read only when
      // the check fails.
      EXPECT_TRUE(r) << c.what << ": " << r.error().display();
    } else {
      // ASSERT ends the test here, because the checks below read the error, which exists only
      // after a refusal.
      ASSERT_FALSE(r) << c.what;
      // The message is the same whichever rule was broken, so the row name is needed to tell which
      // case failed.
      EXPECT_EQ(r.error().display(), "流程模板格式无效或包含不支持的字段") << c.what;
      EXPECT_EQ(r.error().kind(), AppError::Kind::Other) << c.what;
    }
  }
}

}  // namespace
}  // namespace lumenarch::commands::workflow_templates
