// The capsule's JSON reader: what the writer wrote reads back unchanged, and
// the text and value forms refuse the same inputs.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/job_records.hpp"

namespace lumenarch::records {
namespace {

// The values cover quotes inside non-ASCII text, a negative version, an empty rule list and an
// empty theme, all of which must survive the round trip.
VisualProfileCapsule sample() {
  VisualProfileCapsule c;
  c.schema_version = 1;
  c.profile_id = "vp1";
  c.version = -4;
  c.source_scope_hash = "ssh";
  c.summary = "暖色 \"柔光\"";
  c.must = {{"palette", "warm", "must"}};
  c.prefer = {};
  c.avoid = {{"light", "harsh", "must"}};  // read as written: polarity not checked
  c.content_themes = {"cats", ""};
  // The reader takes the hash as written and does not compare it with the content, or this sample
  // would not read back.
  c.hash = "not-the-content-hash";
  return c;
}

// The closing brace is left off so that a test can append further keys; each user adds it. The
// keys stand in the writer's order, because one test compares the writer's output with this text.
const std::string kBase =
    R"({"schemaVersion":1,"profileId":"p","version":3,"sourceScopeHash":"h","summary":"s",)"
    R"("must":[{"category":"light","value":"dim","polarity":"must"}],"prefer":[],"avoid":[],)"
    R"("contentThemes":["t"],"hash":"x")";

TEST(CapsuleJson, WhatTheWriterWroteReadsBackEqualFromTextAndValue) {
  const std::string text = json::to_json_string(sample());
  auto from_text = VisualProfileCapsule::from_json_text(text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, sample());
  auto from_value = VisualProfileCapsule::from_value(*json::parse(text));
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, sample());
}

TEST(CapsuleJson, AnExtraKeyIsDroppedAndTheRuleItemsSkipTheirOwnExtras) {
  const std::string text = kBase + R"(,"extra":{"deep":[1,2]}})";
  auto c = VisualProfileCapsule::from_json_text(text);
  ASSERT_TRUE(c) << c.error().display();
  // Writing the capsule again gives the base text, so the unknown key and its nested value were
  // skipped, not carried along.
  EXPECT_EQ(json::to_json_string(*c), kBase + "}");
  std::string with_rule_extra = kBase + "}";
  // The 18 characters replaced are the polarity member plus the brace that closes the rule.
  with_rule_extra.replace(with_rule_extra.find(R"("polarity":"must"})"), 18,
                          R"("polarity":"must","confidence":0.9})");
  auto r = VisualProfileCapsule::from_json_text(with_rule_extra);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->must, (std::vector<VisualRuleValue>{{"light", "dim", "must"}}));
}

TEST(CapsuleJson, RefusedForms) {
  // Removes one key from the parsed base and serializes the rest, so the result is valid JSON that
  // lacks just that field.
  auto without = [](std::string_view key) {
    json::Value v = *json::parse(kBase + "}");
    v.as_object().erase(std::string(key));
    return json::to_string(v);
  };
  struct Case {
    std::string text;
    std::string error;  // the message of the text reader
  };
  // The schemaVersion rows replace the first member and keep the base from its first comma on. The
  // values 256 and -1 lie just outside the 0 to 255 range of a u8.
  const Case cases[] = {
      {without("hash"), "missing field `hash`"},
      {without("contentThemes"), "missing field `contentThemes`"},
      {without("schemaVersion"), "missing field `schemaVersion`"},
      {kBase + R"(,"hash":"y"})", "duplicate field `hash`"},
      {R"({"schemaVersion":256)" + kBase.substr(kBase.find(',')) + "}", "invalid value: integer `256`, expected u8"},
      {R"({"schemaVersion":-1)" + kBase.substr(kBase.find(',')) + "}", "invalid value: integer `-1`, expected u8"},
      {[] {
         std::string t = kBase + "}";
         // The count 11 spans the version key, the colon and its digit.
         t.replace(t.find(R"("version":3)"), 11, R"("version":3.5)");
         return t;
       }(),
       "invalid type: floating point `3.5`, expected i64"},
      {[] {
         std::string t = kBase + "}";
         // Here 18 covers the leading comma and the whole polarity member, which leaves a
         // well-formed rule with two keys.
         t.replace(t.find(R"(,"polarity":"must")"), 18, "");
         return t;
       }(),
       "missing field `polarity`"},
      {[] {
         std::string t = kBase + "}";
         t.replace(t.find(R"(["t"])"), 5, "[7]");
         return t;
       }(),
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    auto t = VisualProfileCapsule::from_json_text(c.text);
    ASSERT_FALSE(t) << c.text;
    // Compares the start of the message, so the reader may add detail after it.
    EXPECT_TRUE(t.error().message.starts_with(c.error)) << t.error().display();
    // The value form refuses the same text; a duplicate has collapsed there.
    if (c.error.starts_with("duplicate")) continue;
    auto v = VisualProfileCapsule::from_value(*json::parse(c.text));
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(v.error().message.starts_with(c.error)) << v.error().display();
  }
}

}  // namespace
}  // namespace lumenarch::records
