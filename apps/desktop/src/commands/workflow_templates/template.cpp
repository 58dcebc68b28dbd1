/*
 * Decides whether a JSON document is an acceptable workflow template. A checker walks it once:
 * outer members and size, then the plan, then the inputs, parameters and outputs, and finally the
 * edges. Ids collected by earlier passes are what later passes check references against, so the
 * passes cannot be reordered freely. The first broken rule stops the walk, and the caller gets one
 * fixed message. The document itself is not changed.
 */
#include "commands/workflow_templates/template.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"

namespace lumenarch::commands::workflow_templates {
namespace {

using json::Value;
using namespace std::string_view_literals;

constexpr std::string_view kFormat = "lumenarch-workflow-template";
constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'990;  // 2^53 - 2
// Measured in UTF-16 units of the plan written back as JSON, while the data URL and identifier
// limits below count bytes.
constexpr std::size_t kMaxPlanUnits = 16'000;
constexpr std::size_t kMaxDataUrlBytes = 12'000'000;
constexpr std::size_t kMaxEntries = 48;
constexpr std::size_t kMaxIdentifierBytes = 32;

// One refusal for every rule: the reader learns nothing about which.
struct Invalid {};
using Check = std::expected<void, Invalid>;
inline std::unexpected<Invalid> invalid() { return std::unexpected(Invalid{}); }

// Takes a bool or a Check.
#define CHECK(expr)                \
  do {                             \
    if (!(expr)) return invalid(); \
  } while (0)

// Refuses unknown members but not missing ones; a missing required member fails later, when a null
// pointer reaches its own test. A value that is not an object fails here, before its members are
// looked up.
bool keys_among(const Value& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_object()) return false;
  return std::ranges::all_of(v.as_object(), [&](const json::Member& m) {
    return std::ranges::find(allowed, std::string_view(m.key)) != allowed.end();
  });
}

// An optional member given as null counts as absent, as it does for command
// arguments.
const Value* present(const Value& obj, std::string_view key) {
  // Members read through plain find do not get this leniency: for them null is a value of the
  // wrong type and is refused.
  const Value* v = obj.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// An absent member is refused, an empty text passes. The length is in UTF-16 units, so a character
// beyond the basic plane, such as most emoji, counts as two.
bool text_within(const Value* v, std::size_t max_units) {
  return v && v->is_string() && base::utf8::utf16_length(v->as_string()) <= max_units;
}

bool non_blank_within(const Value* v, std::size_t max_units) {
  return text_within(v, max_units) && !base::utf8::is_blank(v->as_string());
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Starts with an ASCII letter and goes on with letters, digits or underscores: node_1 passes,
// 1node and _a do not. Since other characters are refused, the byte limit is also a character
// limit.
bool is_identifier(const Value* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->as_string();
  if (s.empty() || s.size() > kMaxIdentifierBytes || !is_ascii_letter(s[0])) return false;
  return std::ranges::all_of(s, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool one_of(const Value* v, std::initializer_list<std::string_view> choices) {
  return v && v->is_string() && std::ranges::find(choices, std::string_view(v->as_string())) != choices.end();
}

bool equals_text(const Value* v, std::string_view s) { return v && v->is_string() && v->as_string() == s; }

// "@图片12" passes; the bare prefix or a trailing letter does not. The digits are not read as a
// number, so "@图片1" and "@图片01" are different tokens.
bool is_token(const std::string& s) {
  constexpr std::string_view prefix = "@图片";
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  return std::ranges::all_of(std::string_view(s).substr(prefix.size()), is_ascii_digit);
}

// A base64 data URL of one of the accepted media types whose bytes start with
// a known picture signature; the signature need not match the declared type.
bool is_image_data_url(const Value* v) {
  if (!v || !v->is_string()) return false;
  const std::string& url = v->as_string();
  // Tested before the decoding, so an oversized text is turned away without being decoded.
  if (url.size() > kMaxDataUrlBytes) return false;
  const std::size_t comma = url.find(',');
  if (comma == std::string::npos) return false;
  constexpr std::array heads = {"data:image/png;base64"sv, "data:image/jpeg;base64"sv, "data:image/webp;base64"sv,
                                "data:image/gif;base64"sv, "data:image/bmp;base64"sv};
  // The part before the comma is compared whole, so an extra parameter or an upper-case letter in
  // it is refused.
  if (std::ranges::find(heads, std::string_view(url).substr(0, comma)) == heads.end()) return false;
  auto bytes = base::base64::decode(std::string_view(url).substr(comma + 1));
  if (!bytes) return false;
  const auto format = media::detect_format(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // Targa has no signature and is not one of the template's formats.
  return format && *format != media::ImageFormat::Tga;
}

// Good for one run, since the id sets fill up and are not cleared. It keeps a reference and
// pointers into the document, which must outlive it and stay unchanged.
class Checker {
 public:
  explicit Checker(const Value& doc) : doc_(doc) {}

  Check run() {
    CHECK(keys_among(doc_, {"format", "schemaVersion", "id", "name", "revision", "description", "plan", "inputs",
                               "parameters", "outputs"}));
    // The size is that of the document written back as JSON, whatever spacing its source text had.
    CHECK(json::to_string(doc_).size() <= kMaxDocumentBytes);
    CHECK(equals_text(doc_.find("format"), kFormat));
    const Value* version = doc_.find("schemaVersion");
    CHECK(version && version->is_unsigned() && (version->as_unsigned() == 1 || version->as_unsigned() == 2));
    // Kept for the inputs, whose permitted members depend on it.
    version_ = version->as_unsigned();
    CHECK(non_blank_within(doc_.find("id"), 80));
    CHECK(non_blank_within(doc_.find("name"), 120));
    const Value* revision = doc_.find("revision");
    CHECK(revision && revision->is_unsigned() && revision->as_unsigned() <= kMaxRevision);
    // Must be there but may be empty, unlike the id and the name.
    CHECK(text_within(doc_.find("description"), 2000));
    // Has to run before the rest: it sets the node and edge pointers that edges() dereferences,
    // and the node ids that parameters and outputs refer to.
    CHECK(plan());
    // A minimum of zero permits an empty list, not a missing one. Outputs need at least one entry.
    CHECK(section("inputs", 0));
    CHECK(section("parameters", 0));
    CHECK(section("outputs", 1));
    CHECK(edges());
    return {};
  }

 private:
  Check plan() {
    const Value* plan = doc_.find("plan");
    CHECK(plan && keys_among(*plan, {"summary", "nodes", "edges"}));
    CHECK(non_blank_within(plan->find("summary"), 2000));
    CHECK(base::utf8::utf16_length(json::to_string(*plan)) <= kMaxPlanUnits);
    nodes_ = plan->find("nodes");
    edges_ = plan->find("edges");
    CHECK(nodes_ && nodes_->is_array() && edges_ && edges_->is_array());
    // Both ends are included, so 2 and 24 nodes pass. The edge list may be empty.
    CHECK(nodes_->as_array().size() >= 2 && nodes_->as_array().size() <= 24);
    CHECK(edges_->as_array().size() <= 64);
    for (const Value& node : nodes_->as_array()) CHECK(plan_node(node));
    return {};
  }

  Check plan_node(const Value& node) {
    CHECK(keys_among(node, {"id", "kind", "action", "skill", "prompt", "ratio", "overwriteDescribe"}));
    // Meant for an instruction node whose action is describe. Elsewhere even false is refused,
    // while null counts as absent.
    if (const Value* overwrite = present(node, "overwriteDescribe")) {
      CHECK(overwrite->is_bool());
      CHECK(equals_text(node.find("kind"), "instruction") && equals_text(node.find("action"), "describe"));
    }
    // Proves the id to be a string, which the next line relies on when it reads it without a test.
    CHECK(new_id(node.find("id")));
    node_ids_.insert(node.find("id")->as_string());
    CHECK(one_of(node.find("kind"), {"agent", "skill", "trigger", "generation", "instruction", "visual-profile"}));
    if (const Value* prompt = present(node, "prompt")) CHECK(text_within(prompt, 4000));
    return {};
  }

  // Nodes, inputs, parameters and outputs share one id space: an input called a is refused once a
  // node has that id. This keeps the start of an edge unambiguous, as it may name either.
  Check new_id(const Value* id) {
    CHECK(is_identifier(id));
    CHECK(all_ids_.insert(id->as_string()).second);
    return {};
  }

  bool names_node(const Value* v) const { return v && v->is_string() && node_ids_.contains(v->as_string()); }

  // A key other than inputs or parameters is handled as outputs, so a further section would need
  // its own branch in both chains below.
  Check section(std::string_view key, std::size_t min_entries) {
    const Value* list = doc_.find(key);
    CHECK(list && list->is_array());
    const std::size_t n = list->as_array().size();
    CHECK(n >= min_entries && n <= kMaxEntries);
    for (const Value& entry : list->as_array()) {
      if (key == "inputs") {
        // In version 1 a content member is refused by its name, even when its value is null.
        CHECK(version_ == 2 ? keys_among(entry, {"id", "label", "type", "content"})
                               : keys_among(entry, {"id", "label", "type"}));
      } else if (key == "parameters") {
        CHECK(keys_among(entry, {"id", "label", "node", "field", "defaultValue"}));
      } else {
        CHECK(keys_among(entry, {"id", "label", "node", "port"}));
      }
      CHECK(new_id(entry.find("id")));
      CHECK(non_blank_within(entry.find("label"), 120));
      if (key == "inputs") {
        const Value* type = entry.find("type");
        CHECK(one_of(type, {"text", "image"}));
        input_ids_.insert(entry.find("id")->as_string());
        if (const Value* content = present(entry, "content")) CHECK(input_content(*content, type->as_string()));
      } else if (key == "parameters") {
        CHECK(names_node(entry.find("node")));
        CHECK(one_of(entry.find("field"), {"ratio", "suffix"}));
        CHECK(text_within(entry.find("defaultValue"), 2000));
      } else {
        CHECK(names_node(entry.find("node")));
        CHECK(one_of(entry.find("port"), {"text", "image", "visual-profile"}));
      }
    }
    return {};
  }

  // A text input needs a text, which may be empty, and can add images. An image input needs at
  // least one image and must have no text. An empty object is therefore refused for both.
  static Check input_content(const Value& content, const std::string& type) {
    CHECK(keys_among(content, {"text", "images"}));
    const bool text_input = type == "text";
    const Value* text = present(content, "text");
    if (text_input) CHECK(text_within(text, 32'000));
    else CHECK(text == nullptr);
    const Value* images = present(content, "images");
    if (!images) {
      CHECK(text_input);
      return {};
    }
    CHECK(images->is_array() && images->as_array().size() <= kMaxEntries);
    CHECK(text_input || !images->as_array().empty());
    // The views point into the document's own strings. The set is local to this call, so tokens
    // must differ within one input, but two inputs may use the same one.
    std::set<std::string_view> tokens;
    for (const Value& image : images->as_array()) {
      CHECK(keys_among(image, {"dataUrl", "token"}));
      CHECK(is_image_data_url(image.find("dataUrl")));
      if (!text_input) continue;  // an image input's token is not examined
      const Value* token = image.find("token");
      CHECK(token && token->is_string() && is_token(token->as_string()));
      CHECK(tokens.insert(token->as_string()).second);
    }
    return {};
  }

  // An edge ends at a node and starts at a node or an input. Its two ends must name the same kind,
  // so text into image is refused.
  Check edges() {
    for (const Value& edge : edges_->as_array()) {
      CHECK(keys_among(edge, {"from", "output", "to", "input"}));
      CHECK(names_node(edge.find("to")));
      const Value* from = edge.find("from");
      CHECK(names_node(from) || (from && from->is_string() && input_ids_.contains(from->as_string())));
      const Value* output = edge.find("output");
      CHECK(one_of(output, {"text", "image", "signal", "visual-profile"}));
      const Value* input = edge.find("input");
      // Equality with an output already known to be an accepted text settles the type and the
      // choice of the input as well.
      CHECK(input && *input == *output);
    }
    return {};
  }

  const Value& doc_;
  std::uint64_t version_ = 0;
  const Value* nodes_ = nullptr;
  const Value* edges_ = nullptr;
  // The first set guards uniqueness across the document; the other two hold what an edge may refer
  // to. Parameter and output ids go into the first alone.
  std::unordered_set<std::string> all_ids_;
  std::unordered_set<std::string> node_ids_;
  std::unordered_set<std::string> input_ids_;
};

#undef CHECK

}  // namespace

// Success carries no parsed form, so the caller goes on working with the same document.
Status parse_template(const json::Value& document) {
  if (!Checker(document).run()) return fail(AppError::other(std::string(kInvalidTemplateMessage)));
  return {};
}

}  // namespace lumenarch::commands::workflow_templates
