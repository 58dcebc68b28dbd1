/*
 * Turns a confirmed visual profile into a capsule and stamps it with a SHA-256 hash of its own
 * content. The profile is loaded under the database lock, its rules are split by polarity, and the
 * filled fields are then written as canonical JSON, which is what gets hashed. Equal field values
 * therefore give the same hash, while a change to a field name, to the trimming or to the text
 * format changes the hash of an unchanged profile.
 */
#include "core/visual_profile/capsule.hpp"

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "core/visual_profile/store.hpp"
#include "json/write.hpp"

namespace lumenarch::core::visual_profile {

namespace {

json::Value rule_values(const std::vector<records::VisualRuleValue>& rules) {
  json::Array out;
  out.reserve(rules.size());
  for (const auto& r : rules)
    out.emplace_back(json::Object{{"category", r.category}, {"value", r.value}, {"polarity", r.polarity}});
  return json::Value(std::move(out));
}

// The nine hashed fields, as a value.
json::Value hashed_fields(const records::VisualProfileCapsule& c) {
  json::Array themes(c.content_themes.begin(), c.content_themes.end());
  return json::Value(json::Object{
      {"schemaVersion", json::Value(static_cast<unsigned>(c.schema_version))},
      {"profileId", c.profile_id},
      {"version", json::Value(static_cast<long long>(c.version))},
      {"sourceScopeHash", c.source_scope_hash},
      {"summary", c.summary},
      {"must", rule_values(c.must)},
      {"prefer", rule_values(c.prefer)},
      {"avoid", rule_values(c.avoid)},
      {"contentThemes", json::Value(std::move(themes))},
  });
}

// Recurses through arrays and objects without adding white space. For example, an object with b =
// [1,2] and a = null becomes {"a":null,"b":[1,2]}. Array order is kept, so reordering rules or
// themes changes the text.
void append_canonical(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "null";
      return;
    case json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case json::Kind::Unsigned:
      out += std::to_string(v.as_unsigned());
      return;
    case json::Kind::Negative:
      out += std::to_string(v.as_negative());
      return;
    case json::Kind::Float:
      // A number append_float cannot write becomes null, so the text still holds a value at this
      // place.
      if (!json::append_float(out, v.as_float())) out += "null";
      return;
    case json::Kind::String:
      json::append_string(out, v.as_string());
      return;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::Object: {
      // Members are held in ascending byte order of their keys already.
      out.push_back('{');
      bool first = true;
      for (const json::Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, m.key);
        out.push_back(':');
        append_canonical(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Polarity is matched exactly, so a rule with another word lands in none of the capsule's lists. A
// value that is blank after trimming is kept here as an empty string, unlike blank themes, which
// generation_capsule drops.
std::vector<records::VisualRuleValue> collect_rules(std::span<const VisualRule> rules, std::string_view polarity) {
  std::vector<records::VisualRuleValue> out;
  for (const VisualRule& r : rules)
    if (r.polarity == polarity)
      out.push_back({r.category, std::string(base::utf8::trim(r.value)), std::string(polarity)});
  return out;
}

Result<records::VisualProfileCapsule> generation_capsule(db::DbState& db, std::string_view profile_id) {
  auto lock = db.lock();
  TRY_ASSIGN(VisualProfile p, load_profile(lock.conn(), profile_id));
  if (p.status != "confirmed") return fail(AppError::other(std::string(kNotConfirmedMessage)));
  records::VisualProfileCapsule c;
  c.schema_version = 1;
  c.profile_id = p.id;
  c.version = p.version;
  c.source_scope_hash = p.source_scope_hash;
  c.summary = p.summary;
  c.must = collect_rules(p.rules, "must");
  c.prefer = collect_rules(p.rules, "prefer");
  c.avoid = collect_rules(p.rules, "avoid");
  for (const ContentTheme& t : p.content_themes) {
    std::string_view value = base::utf8::trim(t.value);
    if (!value.empty()) c.content_themes.emplace_back(value);
  }
  // This has to come last: hashed_fields reads the capsule as it stands, so a field filled in
  // later would not be covered by the hash.
  c.hash = base::sha256_hex(canonical_json(hashed_fields(c)));
  return c;
}

std::string canonical_json(const json::Value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

}  // namespace lumenarch::core::visual_profile
