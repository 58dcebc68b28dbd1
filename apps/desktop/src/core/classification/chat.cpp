/*
 * Builds the JSON request that asks a local model about one image and turns its reply into label
 * ids or proposed tags. The discover flag picks the mode and must be the same for
 * chat_request_body and check_chat_reply, because the schema sent by the first decides the shape
 * the second accepts. The labels must match too, since the reply names labels and the check maps
 * those names back to ids. Both modes end in one three-member record that goes through the same
 * decoding and limits.
 */
#include "core/classification/chat.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/classification/prompts.hpp"
#include "core/classification/store.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::core::classification {

namespace utf8 = base::utf8;

namespace {

AppError text(std::string_view s) { return AppError::other(std::string(s)); }

constexpr std::size_t kMaxDescription = 1200;
constexpr std::size_t kMaxTags = 6;

// b must lie in 1 to 63: with 0 the right shift would be by 64 bits, which is undefined for a
// 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // m goes into v3 before the round and into v0 after it; the single round between them is the 1
  // of SipHash-1-3.
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 with both key words zero (the constants then stand alone).
std::uint64_t siphash13(std::string_view data) {
  SipState s;
  const std::size_t whole = data.size() / 8 * 8;
  // The step through unsigned char matters where char is signed: 0xFF would otherwise widen to all
  // ones and spoil the higher bytes of the word.
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    s.word(m);
  }
  // The last word carries the length modulo 256 in its top byte and the up to 7 leftover bytes
  // below it. For 30 bytes, whole is 24, so it holds 30 << 56 and bytes 24 to 29. It is mixed in
  // even when nothing is left over, so an empty input still hashes one word.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= byte(i) << (8 * (i - whole));
  s.word(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The labels as the prompt shows them: name, then description.
std::string labels_text(std::span<const records::LocalLabel> labels) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& l : labels) {
    w.begin_object();
    w.field("name", l.name);
    w.field("description", l.description);
    w.end_object();
  }
  w.end_array();
  return out;
}

json::Value text_part(std::string_view s) {
  return json::Object{{"text", std::string(s)}, {"type", "text"}};
}

json::Value image_part(std::string_view url) {
  return json::Object{{"image_url", json::Object{{"url", std::string(url)}}}, {"type", "image_url"}};
}

json::Value typed(std::string_view type) { return json::Object{{"type", std::string(type)}}; }

// chat_request_body searches the finished text for exactly this object, so schema_of and
// ordered_properties must both build it here.
json::Value decision_properties(const records::LocalLabel& label) {
  return json::Object{{"name", json::Object{{"const", label.name}, {"type", "string"}}},
                      {"evidence", typed("string")},
                      {"match", typed("boolean")}};
}

json::Value schema_of(std::span<const records::LocalLabel> labels, bool discover) {
  if (discover) {
    return json::Object{
        {"additionalProperties", false},
        {"properties",
         json::Object{{"description", typed("string")},
                      {"tags", json::Object{{"items", typed("string")}, {"maxItems", 4}, {"type", "array"}}}}},
        {"required", json::Array{"description", "tags"}},
        {"type", "object"}};
  }
  // prefixItems gives each position its own schema, and the equal minimum and maximum fix the
  // length: with labels A and B, entry 0 must name A and entry 1 must name B.
  json::Array decisions;
  for (const auto& l : labels) {
    decisions.push_back(json::Object{{"additionalProperties", false},
                                     {"properties", decision_properties(l)},
                                     {"required", json::Array{"name", "evidence", "match"}},
                                     {"type", "object"}});
  }
  const std::uint64_t n = labels.size();
  return json::Object{{"additionalProperties", false},
                      {"properties", json::Object{{"decisions", json::Object{{"maxItems", n},
                                                                             {"minItems", n},
                                                                             {"prefixItems", std::move(decisions)},
                                                                             {"type", "array"}}}}},
                      {"required", json::Array{"decisions"}},
                      {"type", "object"}};
}

// A decision's properties as the model should write them: name, evidence,
// match (each property's own object keeps its sorted keys).
std::string ordered_properties(const records::LocalLabel& label) {
  const json::Value props = decision_properties(label);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (std::string_view k : {"name", "evidence", "match"}) {
    w.key(k);
    w.value(props[k]);
  }
  w.end_object();
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop below would never end. For other
  // patterns the search resumes after the inserted text, so a replacement containing the pattern
  // is not replaced again.
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool string_array(const json::Value& v) {
  if (!v.is_array()) return false;
  return std::all_of(v.as_array().begin(), v.as_array().end(), [](const json::Value& e) { return e.is_string(); });
}

std::vector<std::string> strings_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(e.as_string());
  return out;
}

// The reply record: exactly description (text), tags and matches (lists of
// text).
std::optional<ChatJudgement> decode_judgement(const json::Value& v) {
  if (!v.is_object() || v.as_object().size() != 3) return std::nullopt;
  const json::Value& d = v["description"];
  const json::Value& t = v["tags"];
  const json::Value& m = v["matches"];
  if (!d.is_string() || !string_array(t) || !string_array(m)) return std::nullopt;
  return ChatJudgement{d.as_string(), strings_of(t), strings_of(m)};
}

}  // namespace

std::optional<GpuDevice> parse_cuda_device(std::string_view listing) {
  std::size_t start = 0;
  // The <= lets a last line without a newline be read: nl is then the end of the listing, and
  // start moves one past it, which ends the loop.
  while (start <= listing.size()) {
    std::size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    const std::string_view line = utf8::trim(listing.substr(start, nl - start));
    start = nl + 1;
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    // The size test is needed because all_of is true for an empty range, which would let a bare
    // "CUDA" through.
    if (!name.starts_with("CUDA") || name.size() == 4) continue;
    if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string_view description = line.substr(colon + 2);
    // "CUDA0: Card A (8 GB)" gives the name "CUDA0" and the description "Card A"; without " (" the
    // rest of the line is kept whole.
    if (const std::size_t paren = description.find(" ("); paren != std::string_view::npos)
      description = description.substr(0, paren);
    return GpuDevice{std::string(name), std::string(description)};
  }
  return std::nullopt;
}

std::string acceleration_label(const std::optional<GpuDevice>& device) {
  if (!device) return "CPU";
  return fmt::format("GPU · {}（CUDA）", device->description);
}

bool label_id_by_name(std::span<const records::LocalLabel> labels, std::string_view name,
                      std::vector<std::string>& out) {
  for (const auto& l : labels) {
    if (base::ascii::iequal(l.name, name)) {
      out.push_back(l.id);
      return true;
    }
  }
  return false;
}

std::uint64_t label_sample_key(const records::LocalLabel& label, std::string_view key) {
  std::string data;
  data.reserve(label.id.size() + key.size() + 2);
  data += label.id;
  // The byte 0xFF never occurs in UTF-8 text, so it marks where each part ends: "ab" with "c" and
  // "a" with "bc" hash different input.
  data += '\xFF';
  data += key;
  data += '\xFF';
  return siphash13(data);
}

std::string chat_request_body(std::span<const records::LocalLabel> labels, std::span<const ChatExample> examples,
                              std::string_view target_url, bool discover) {
  const std::string_view instruction = discover ? prompts::kDiscoverInstruction : prompts::kJudgeInstruction;
  const std::string prompt = fmt::format(fmt::runtime(prompts::kChatPrompt), instruction, labels_text(labels));
  json::Array content;
  content.push_back(text_part(prompt));
  for (const auto& e : examples) {
    content.push_back(text_part(e.positive ? prompts::kPositiveExample : prompts::kNegativeExample));
    content.push_back(image_part(e.image_url));
  }
  content.push_back(text_part(prompts::kTargetImage));
  content.push_back(image_part(target_url));
  const json::Value body = json::Object{
      {"chat_template_kwargs", json::Object{{"enable_thinking", false}}},
      {"max_tokens", 1200},
      {"messages", json::Array{json::Object{{"content", std::move(content)}, {"role", "user"}}}},
      {"response_format",
       json::Object{{"json_schema", json::Object{{"name", "classification"},
                                                 {"schema", schema_of(labels, discover)},
                                                 {"strict", true}}},
                    {"type", "json_schema"}}},
      {"stream", false},
      {"temperature", 0}};
  std::string out = json::to_string(body);
  // Serialising writes the keys sorted, so the order name, evidence, match is set on the finished
  // text. The pattern holds unescaped quotes, while prompt and label texts stand inside JSON
  // strings with their quotes escaped, so nothing in them can match it.
  if (!discover) {
    for (const auto& l : labels) replace_all(out, json::to_string(decision_properties(l)), ordered_properties(l));
  }
  return out;
}

Result<ChatJudgement> check_chat_reply(const json::Value& reply, std::span<const records::LocalLabel> labels,
                                       bool discover) {
  const json::Value& choice = reply["choices"][0];
  // Tested before the content, so an answer cut off at max_tokens is reported as truncated and not
  // as invalid JSON.
  if (const json::Value& finish = choice["finish_reason"]; finish.is_string() && finish.as_string() == "length")
    return fail(text("本地分类输出被截断，此图未写入标签"));
  const json::Value& content = choice["message"]["content"];
  if (!content.is_string()) return fail(text("本地模型没有返回分类结果"));
  auto parsed = json::parse(content.as_string());
  if (!parsed) return fail(text("本地模型返回了无效JSON"));
  json::Value value = std::move(*parsed);

  if (discover) {
    if (!value.is_object()) return fail(text("本地模型未返回有效分类结果，此图未写入标签"));
    // Replaces any matches the model sent. The record must then have exactly three members, which
    // leaves room for description and tags alone.
    value.as_object().insert_or_assign("matches", json::Value::array());
  } else {
    const json::Value& decisions = value["decisions"];
    if (!decisions.is_array()) return fail(text("分类结果缺少判断数组"));
    // Entries may come in any order, but each label needs exactly one. For labels A and B, the
    // reply A, A fails at its second entry, and A alone ends with distinct at 1 against 2.
    std::vector<bool> answered(labels.size(), false);
    std::size_t distinct = 0;
    json::Array matched;
    for (const json::Value& d : decisions.as_array()) {
      const json::Value& name = d["name"];
      // Names are compared exactly, case included, unlike in label_id_by_name. The first label of
      // that name is taken, so the names in labels must be distinct.
      auto it = labels.end();
      if (name.is_string())
        it = std::find_if(labels.begin(), labels.end(),
                          [&](const records::LocalLabel& l) { return l.name == name.as_string(); });
      if (it == labels.end()) return fail(text("模型选择了未知标签"));
      const auto index = static_cast<std::size_t>(it - labels.begin());
      if (answered[index]) return fail(text("模型标签判断重复或遗漏"));
      answered[index] = true;
      ++distinct;
      const json::Value& match = d["match"];
      if (!match.is_bool()) return fail(text("分类结果缺少判断"));
      if (match.as_bool()) matched.push_back(it->id);
    }
    if (distinct != labels.size()) return fail(text("模型标签判断重复或遗漏"));
    // decisions refers into value, so value may be replaced only after the loop. If every match
    // was false, the result is an empty list, not a failure.
    value = json::Object{{"description", ""}, {"tags", json::Value::array()}, {"matches", std::move(matched)}};
  }

  std::optional<ChatJudgement> j = decode_judgement(value);
  if (!j) return fail(text("本地模型未返回有效分类结果，此图未写入标签"));
  if (utf8::char_count(j->description) > kMaxDescription || j->tags.size() > kMaxTags ||
      j->matches.size() > labels.size())
    return fail(text("本地分类结果超出限制，此图未写入标签"));
  if (!discover && !j->tags.empty()) return fail(text("匹配已有标签时模型返回了新标签"));
  // Normalising comes before sorting because duplicates are judged by the final spelling; one name
  // that fails to normalise fails the whole reply.
  TRY_ASSIGN(j->tags, normalize_tag_names(j->tags));
  sort_unique(j->tags);
  sort_unique(j->matches);
  for (const auto& m : j->matches) {
    if (std::none_of(labels.begin(), labels.end(), [&](const records::LocalLabel& l) { return l.id == m; }))
      return fail(text("本地模型返回了未知标签，此图未写入标签"));
  }
  return std::move(*j);
}

}  // namespace lumenarch::core::classification
