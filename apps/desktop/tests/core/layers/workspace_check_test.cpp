// The workspace check and image data URLs: every rule refuses with the one
// text, and a workspace that passes is not changed.
#include "core/layers/workspace_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"
#include "support/results.hpp"

namespace lumenarch::core::layers {
namespace {

namespace fx = lumenarch::testing::images;
using json::Value;
using testing::error_text;

// The first bytes of a PNG whose header claims w × h; nothing after it.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // Appends a 32-bit number to `s`, highest byte first as PNG wants it: 6000 is 0x1770 and becomes
  // 00 00 17 70.
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  };
  // The length of the header chunk's data: four bytes each for width and height plus the five
  // bytes that follow them.
  be32(13);
  s += "IHDR";
  be32(w);
  be32(h);
  // Bit depth 8 and colour type 6 (RGBA), then zero for compression, filter and interlace. The
  // explicit length keeps the three NUL bytes.
  s += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // CRC: header readers do not look at it
  return s;
}

// The prefix is given without its comma, which is added here; the case without a comma therefore
// writes its URL by hand.
std::string url(std::string_view prefix, const std::string& bytes) {
  return std::string(prefix) + "," + base::base64::encode(bytes);
}

const std::string& small_png() {
  // Encoded once and kept for the whole run, so a test can compare decoded bytes with the very
  // bytes that went into the URL.
  static const std::string png = fx::png(fx::flat(4, 3, 10, 20, 30));
  return png;
}
const std::string& small_jpeg() {
  static const std::string jpeg = fx::jpeg(fx::flat(4, 3, 10, 20, 30), 90);
  return jpeg;
}
std::string png_url() { return url("data:image/png;base64", small_png()); }

Value parse(const std::string& text) {
  auto v = json::parse(text);
  // A fixture with a typing error is reported here with its text, and the caller goes on with a
  // default value instead of reading an empty result.
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A current document with a background and one text layer, one undo step
// whose layers point at a history image and at the current text layer, and
// no unfinished request.
Value valid_workspace() {
  // Base64 and the URL prefix hold no character that JSON would need escaped, so adding the quotes
  // is enough to splice the URL into the text below.
  const std::string png = "\"" + png_url() + "\"";
  // In a history layer `image` is an index into the history images when it is zero or more, and
  // names a current layer when negative, counted as -1 minus the index. So 0 is the single history
  // image, and -2 is current layer 1, the text layer t1.
  return parse(R"({
    "document": {"width": 64, "height": 48, "schemaVersion": 1, "layers": [
      {"id": "bg", "background": true, "visible": true, "x": 0, "y": 0, "width": 64, "height": 48,
       "opacity": 1, "dataUrl": )" + png + R"(, "name": "背景"},
      {"id": "t1", "background": false, "visible": false, "x": -10.5, "y": 3, "width": 20, "height": 10,
       "opacity": 0.5, "dataUrl": )" + png + R"(, "textBackup": null,
       "text": {"content": "你好", "fontFamily": "Arial", "bold": false, "align": "left", "color": "#112233",
                "fontSize": 24, "lineHeight": 1.2, "letterSpacing": 0, "boxWidth": 100, "boxHeight": 40}}]},
    "history": {"images": [)" + png + R"(], "documents": [
      {"width": 64, "height": 48, "schemaVersion": 1, "layers": [
        {"id": "bg", "background": true, "visible": true, "x": 0, "y": 0, "width": 64, "height": 48,
         "opacity": 1, "image": 0},
        {"id": "t1", "background": false, "visible": true, "x": 0, "y": 0, "width": 20, "height": 10,
         "opacity": 1, "image": -2}]}]},
    "pending": null,
    "editorOnly": {"zoom": 2}
  })");
}

Value text_pending() {
  // Valid as it stands beside `valid_workspace`: t1 is its layer above the background, and both
  // the declared type and the bytes are JPEG. Cases spoil one field of it at a time.
  return parse(R"({"allowCreate": true, "idempotencyKey": "k-1", "userId": "u", "layerId": "t1",
                   "image": {"mime": "image/jpeg", "base64": ")" + base::base64::encode(small_jpeg()) + "\"}}");
}

Value& member(Value& v, std::string_view key) {
  // Answers a reference into `v`, not a copy, so that edits through it reach the workspace. `v`
  // must be an object that already holds the key, and the reference should not be kept across
  // changes to that object.
  Value* m = v.as_object().find(key);
  EXPECT_NE(m, nullptr) << key;
  return *m;
}
// Adds the key when it is missing, which is how cases bring in textPending or a textBackup, and
// replaces the value when it is there.
void set(Value& object, std::string key, Value value) { object.as_object().insert_or_assign(std::move(key), std::move(value)); }
Value& document(Value& ws) { return member(ws, "document"); }
Value& layer(Value& ws, std::size_t i) { return member(document(ws), "layers").as_array()[i]; }
// Layer 1 is the only layer of the fixture with a text object, so the text cases all edit that
// one.
Value& text(Value& ws) { return member(layer(ws, 1), "text"); }
Value& history(Value& ws) { return member(ws, "history"); }
// Reaches into the first history document, the only one in the fixture. Its layer 1 is the one
// whose `image` is -2.
Value& history_layer(Value& ws, std::size_t i) {
  return member(member(history(ws), "documents").as_array()[0], "layers").as_array()[i];
}
void set_layers(Value& ws, std::size_t count) {
  // The new list is built apart from the old one, because both source layers are read out of the
  // array that the last step replaces. The result is the background and count - 1 text layers, so
  // 17 means 16 layers above the background. Layer 1 still exists, which keeps the history's image
  // -2 valid.
  json::Array layers{layer(ws, 0)};
  for (std::size_t i = 1; i < count; ++i) {
    // A copy, given its own id below; copies that kept the id t1 would be refused for sharing it
    // and not for their number.
    Value l = layer(ws, 1);
    set(l, "id", "layer-" + std::to_string(i));
    layers.push_back(std::move(l));
  }
  set(document(ws), "layers", std::move(layers));
}

using Edit = std::function<void(Value&)>;
// One change to the valid workspace and whether the result still passes. Since every refusal has
// the same text, a case should break a single rule, or a refusal would not show which one caught
// it.
struct Case {
  std::string name;
  Edit edit;
  bool passes;
};

TEST(WorkspaceCheck, EveryRuleRefusesWithTheOneText) {
  // The character takes three bytes in UTF-8, so 5000 of them are 15000 bytes. That this passes
  // and 5001 does not shows that the content limit counts characters, not bytes.
  auto chinese = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "字";
    return s;
  };
  // Limits are tried at the last value that passes and the first that does not. Numbers written
  // with a fraction, such as 100.0, 1.0 and 0.0, are refused where an integer is required, though
  // they equal one. The colour without # has seven characters like a right one, so its length
  // alone cannot refuse it. A bare PNG header passes as an image, so the check reads the size from
  // the header and decodes no pixels. Workspaces that are not objects, or have no document, pass
  // whatever else they hold.
  const std::vector<Case> cases = {
      {"the valid workspace", [](Value&) {}, true},
      {"width 6000 and height 6000", [](Value& ws) { set(document(ws), "width", 6000); set(document(ws), "height", 6000); }, true},
      {"width 6001", [](Value& ws) { set(document(ws), "width", 6001); }, false},
      {"width 100.0", [](Value& ws) { set(document(ws), "width", 100.0); }, false},
      {"schemaVersion 1.0", [](Value& ws) { set(document(ws), "schemaVersion", 1.0); }, false},
      {"schemaVersion 2", [](Value& ws) { set(document(ws), "schemaVersion", 2); }, false},
      {"no layers", [](Value& ws) { set(document(ws), "layers", json::Array{}); }, false},
      {"17 layers", [](Value& ws) { set_layers(ws, 17); }, true},
      {"18 layers", [](Value& ws) { set_layers(ws, 18); }, false},
      {"second layer is a background", [](Value& ws) { set(layer(ws, 1), "background", true); }, false},
      {"first layer is no background", [](Value& ws) { set(layer(ws, 0), "background", false); }, false},
      {"two layers share an id", [](Value& ws) { set(layer(ws, 1), "id", "bg"); }, false},
      {"opacity 1", [](Value& ws) { set(layer(ws, 1), "opacity", 1); }, true},
      {"opacity 1.0000001", [](Value& ws) { set(layer(ws, 1), "opacity", 1.0000001); }, false},
      {"x 100000", [](Value& ws) { set(layer(ws, 1), "x", 100000); }, true},
      {"x -100000", [](Value& ws) { set(layer(ws, 1), "x", -100000); }, true},
      {"x -100001", [](Value& ws) { set(layer(ws, 1), "x", -100001); }, false},
      {"width 0", [](Value& ws) { set(layer(ws, 1), "width", 0); }, false},
      {"a layer without its data URL", [](Value& ws) { layer(ws, 1).as_object().erase("dataUrl"); }, false},
      {"a text object on the background", [](Value& ws) { set(layer(ws, 0), "text", text(ws)); }, false},
      {"a text backup on the second layer", [](Value& ws) { set(layer(ws, 1), "textBackup", text(ws)); }, true},
      {"text that is not an object", [](Value& ws) { set(layer(ws, 1), "text", "hello"); }, false},
      {"colour #aBcDeF", [](Value& ws) { set(text(ws), "color", "#aBcDeF"); }, true},
      {"colour #abc", [](Value& ws) { set(text(ws), "color", "#abc"); }, false},
      {"seven hex digits without #", [](Value& ws) { set(text(ws), "color", "aBcDeF0"); }, false},
      {"align Left", [](Value& ws) { set(text(ws), "align", "Left"); }, false},
      {"5000 Chinese characters", [&](Value& ws) { set(text(ws), "content", chinese(5000)); }, true},
      {"5001 Chinese characters", [&](Value& ws) { set(text(ws), "content", chinese(5001)); }, false},
      {"a text object without boxHeight", [](Value& ws) { text(ws).as_object().erase("boxHeight"); }, false},
      {"510 history images",
       [](Value& ws) { set(history(ws), "images", json::Array(510, Value(png_url()))); }, true},
      {"511 history images",
       [](Value& ws) { set(history(ws), "images", json::Array(511, Value(png_url()))); }, false},
      {"a history image that is no image", [](Value& ws) { set(history(ws), "images", json::Array{"x"}); }, false},
      {"image -1 names the first current layer", [](Value& ws) { set(history_layer(ws, 1), "image", -1); }, true},
      {"image -3 past the current layers", [](Value& ws) { set(history_layer(ws, 1), "image", -3); }, false},
      {"image 2 of 3 history images",
       [](Value& ws) {
         set(history(ws), "images", json::Array(3, Value(png_url())));
         set(history_layer(ws, 1), "image", 2);
       },
       true},
      {"image 3 of 3 history images",
       [](Value& ws) {
         set(history(ws), "images", json::Array(3, Value(png_url())));
         set(history_layer(ws, 1), "image", 3);
       },
       false},
      {"image 0.0", [](Value& ws) { set(history_layer(ws, 1), "image", 0.0); }, false},
      {"a history layer without image", [](Value& ws) { history_layer(ws, 1).as_object().erase("image"); }, false},
      {"a history document that is null",
       [](Value& ws) { member(history(ws), "documents").as_array().push_back(nullptr); }, false},
      {"history without documents", [](Value& ws) { history(ws).as_object().erase("documents"); }, false},
      {"a GIF prefix", [](Value& ws) { set(layer(ws, 0), "dataUrl", url("data:image/gif;base64", small_png())); }, false},
      {"the PNG prefix in capitals",
       [](Value& ws) { set(layer(ws, 0), "dataUrl", url("DATA:IMAGE/PNG;BASE64", small_png())); }, false},
      {"no comma", [](Value& ws) { set(layer(ws, 0), "dataUrl", "data:image/png;base64"); }, false},
      {"a JPEG under the PNG prefix",
       [](Value& ws) { set(layer(ws, 0), "dataUrl", url("data:image/png;base64", small_jpeg())); }, true},
      {"Base64 without its padding",
       [](Value& ws) { set(layer(ws, 0), "dataUrl", "data:image/png;base64,iVBORw0KGgo"); }, false},
      {"a PNG header of 6000 x 6000",
       [](Value& ws) { set(layer(ws, 0), "dataUrl", url("data:image/png;base64", png_header(6000, 6000))); }, true},
      {"a PNG header of 6001 x 6000",
       [](Value& ws) { set(layer(ws, 0), "dataUrl", url("data:image/png;base64", png_header(6001, 6000))); }, false},
      {"a PNG header of 0 x 10",
       [](Value& ws) { set(layer(ws, 0), "dataUrl", url("data:image/png;base64", png_header(0, 10))); }, false},
      {"a pending request", [](Value& ws) { set(ws, "pending", parse(R"({"request":{},"userId":"u"})")); }, true},
      {"a pending request without userId", [](Value& ws) { set(ws, "pending", parse(R"({"request":{}})")); }, false},
      {"textPending", [](Value& ws) { set(ws, "textPending", text_pending()); }, true},
      {"textPending with a 200-byte key",
       [](Value& ws) {
         // The key may be 200 bytes long, the limit included; the next case is one byte longer and
         // refused.
         Value p = text_pending();
         set(p, "idempotencyKey", std::string(200, 'k'));
         set(ws, "textPending", p);
       },
       true},
      {"textPending with a 201-byte key",
       [](Value& ws) {
         // A fresh pending is built in each case, so the longer key is its only difference from
         // the one that passes.
         Value p = text_pending();
         set(p, "idempotencyKey", std::string(201, 'k'));
         set(ws, "textPending", p);
       },
       false},
      {"textPending on the background layer",
       [](Value& ws) {
         // The layer bg does exist in the document, so finding the id is not enough: the text
         // request has to name a layer other than the background.
         Value p = text_pending();
         set(p, "layerId", "bg");
         set(ws, "textPending", p);
       },
       false},
      {"textPending beside a pending",
       [](Value& ws) {
         set(ws, "pending", parse(R"({"request":{},"userId":"u"})"));
         set(ws, "textPending", text_pending());
       },
       false},
      {"textPending without a document",
       [](Value& ws) {
         set(ws, "document", nullptr);
         set(ws, "history", nullptr);
         set(ws, "textPending", text_pending());
       },
       false},
      {"textPending with a PNG", [](Value& ws) {
         // Only the declared type changes while the bytes stay JPEG, so the refusal comes from the
         // type. For layer data URLs the check is looser: there a JPEG under the PNG prefix
         // passes.
         Value p = text_pending();
         set(member(p, "image"), "mime", "image/png");
         set(ws, "textPending", p);
       },
       false},
      {"a workspace that is an array", [](Value& ws) { ws = parse(R"([{"document":{"width":0}}])"); }, true},
      {"a workspace that is text", [](Value& ws) { ws = Value("anything"); }, true},
      {"an empty object", [](Value& ws) { ws = Value::object(); }, true},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so that no edit carries over into the next one.
    Value ws = valid_workspace();
    c.edit(ws);
    // Taken after the edit, so the comparison at the end shows only what the check itself changed.
    // It is made for refused workspaces as well as for those that pass.
    const Value before = ws;
    const auto r = check_workspace_json(ws);
    // The case name is printed with a failure because the shared refusal text says nothing about
    // which case it was.
    EXPECT_EQ(error_text(r), c.passes ? "<ok>" : "分层工程数据无效或超出大小限制") << c.name;
    EXPECT_EQ(ws, before) << c.name;
  }
}

TEST(ImageDataUrl, AnswersTheFileBytesUnchanged) {
  // Decoding answers the encoded file itself and not pixels or a newly encoded image, so a
  // byte-for-byte comparison is right even for JPEG.
  EXPECT_EQ(testing::ok(decode_image_data_url(png_url())), small_png());
  EXPECT_EQ(testing::ok(decode_image_data_url(url("data:image/jpeg;base64", small_jpeg()))), small_jpeg());
  // Prefix and Base64 are both valid here, so it is the decoded content that gets refused: it has
  // to be an image of a kind the check knows, whatever the prefix claims.
  EXPECT_EQ(error_text(decode_image_data_url(url("data:image/jpeg;base64", "GIF89a......"))),
            "分层工程数据无效或超出大小限制");
}

}  // namespace
}  // namespace lumenarch::core::layers
