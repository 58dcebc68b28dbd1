/*
 * Checks how preference capsules, rule edits and text rewrites are read from JSON, using tables
 * that pair an input with one expected string. In each row value_of turns the text into a value, a
 * read function builds the record, and outcome yields either the formatter's text or the reader's
 * error. The formatters therefore decide what a successful row can prove: a field they did not
 * print would go unchecked. Records are accepted both as objects and as arrays of fields in order,
 * and the tables cover both forms.
 */
#include "records/preferences.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::Case;
using test::outcome;
using test::value_of;

// A fact with category style, value 水彩, confidence 0.8, count 3 and the explicit flag prints as
// `style=水彩~0.8x3!`. Without the flag the `!` is dropped, and a confidence of 1 prints as `1`,
// with no decimals.
std::string describe(const PreferenceFact& f) {
  return fmt::format("{}={}~{}x{}{}", f.category, f.value, f.confidence, f.evidence_count, f.is_explicit ? "!" : "");
}

// Prints a capsule on one line. A missing project id shows as `none`, the same text a project with
// that id would give.
struct DescribeCapsule {
  std::string operator()(const PreferenceCapsule& c) const {
    auto facts = [](const std::vector<PreferenceFact>& list) {
      std::string out;
      for (const auto& f : list) {
        // The separator goes in front of each fact but the first, so an empty list prints as `[]`.
        if (!out.empty()) out += ';';
        out += describe(f);
      }
      return "[" + out + "]";
    };
    return fmt::format("v{} scope={} preferred={} avoid={} workflow={} {}..{}", c.schema_version,
                       c.scope.project_id.value_or("none"), facts(c.preferred), facts(c.avoid), facts(c.workflow),
                       c.generated_at, c.expires_at);
  }
};
using Capsule = test::OrNone<DescribeCapsule>;

const char* kFact = R"({"category":"style","value":"水彩","confidence":0.8,"evidenceCount":3,"explicit":true})";

// `scope` is pasted in as raw JSON, which lets rows pass an object, an array or null. `extra`
// lands right after the last field and must start with a comma. Doubled braces are fmt's escape
// for literal ones.
std::string capsule(const std::string& scope, const std::string& extra = "") {
  return fmt::format(R"({{"schemaVersion":1,"scope":{},"preferred":[{}],"avoid":[],"workflow":[],)"
                     R"("generatedAt":"2026-12-01T00:00:00Z","expiresAt":"2026-12-02T00:00:00Z"{}}})",
                     scope, kFact, extra);
}

// `{}`, a null `projectId` and `[null]` all read as a scope without a project, but `[]` fails
// because the array form needs its one element. The undeclared `source` key is ignored. The
// version is only required to fit u8: 7 is accepted and 256 is not. In array form a capsule takes
// exactly 7 elements; 6 and 8 fail with different texts.
TEST(PreferenceCapsule, ReadTable) {
  const std::string ok_p1 =
      "v1 scope=p1 preferred=[style=水彩~0.8x3!] avoid=[] workflow=[] 2026-12-01T00:00:00Z..2026-12-02T00:00:00Z";
  const std::string ok_none =
      "v1 scope=none preferred=[style=水彩~0.8x3!] avoid=[] workflow=[] 2026-12-01T00:00:00Z..2026-12-02T00:00:00Z";
  const std::vector<Case> cases = {
      {"null", "none"},
      {capsule(R"({"projectId":"p1"})"), ok_p1},
      {capsule(R"({"projectId":"p1"})", R"(,"source":{"any":[1,2]})"), ok_p1},
      {capsule("{}"), ok_none},
      {capsule(R"({"projectId":null})"), ok_none},
      {capsule(R"(["p1"])"), ok_p1},
      {capsule("[null]"), ok_none},
      {capsule("[]"), "invalid length 0, expected struct PreferenceScope with 1 elements"},
      {capsule("null"), "invalid type: null, expected struct PreferenceScope"},
      {capsule(R"({"projectId":5})"), "invalid type: integer `5`, expected a string"},
      {R"({"schemaVersion":1,"scope":{},"preferred":[],"avoid":[],"generatedAt":"a","expiresAt":"b"})",
       "missing field `workflow`"},
      {R"({"schemaVersion":256,"scope":{},"preferred":[],"avoid":[],"workflow":[],"generatedAt":"a","expiresAt":"b"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"schemaVersion":2,"scope":{},"preferred":null,"avoid":[],"workflow":[],"generatedAt":"a","expiresAt":"b"})",
       "invalid type: null, expected a sequence"},
      {R"([7,{},[],[],[],"a","b"])", "v7 scope=none preferred=[] avoid=[] workflow=[] a..b"},
      {R"([7,{},[],[],[],"a"])", "invalid length 6, expected struct PreferenceCapsule with 7 elements"},
      {R"([7,{},[],[],[],"a","b",null])", "invalid length 8, expected fewer elements in array"},
      {R"("capsule")", "invalid type: string \"capsule\", expected struct PreferenceCapsule"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since every row reports the same source line.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(PreferenceCapsule::read_opt(value_of(c.input)), Capsule{}), c.expected);
  }
}

// Facts are tested through a capsule's `avoid` list. Values are kept as given: ` c ` is not
// trimmed and a confidence of -2.5 is not clamped. The count is a u32, so 4294967295 passes while
// -1 and 1.5 fail.
TEST(PreferenceFact, ReadTable) {
  // Puts `list` in as raw JSON, so a row can also pass something that is not a list, such as `{}`.
  auto with = [](const std::string& list) {
    return fmt::format(R"({{"schemaVersion":1,"scope":{{}},"preferred":[],"avoid":{},"workflow":[],)"
                       R"("generatedAt":"a","expiresAt":"b"}})",
                       list);
  };
  auto avoid = [](const std::string& facts) { return "v1 scope=none preferred=[] avoid=[" + facts + "] workflow=[] a..b"; };
  const std::vector<Case> cases = {
      {with(R"([{"category":"c","value":"v","confidence":1,"evidenceCount":0,"explicit":false}])"), avoid("c=v~1x0")},
      {with(R"([["c","v",0.25,4294967295,true]])"), avoid("c=v~0.25x4294967295!")},
      {with(R"([{"category":" c ","value":"","confidence":-2.5,"evidenceCount":1,"explicit":true,"note":null}])"),
       avoid(" c =~-2.5x1!")},
      {with(R"([{"category":"c","value":"v","confidence":1,"evidenceCount":1.5,"explicit":false}])"),
       "invalid type: floating point `1.5`, expected u32"},
      {with(R"([{"category":"c","value":"v","confidence":1,"evidenceCount":-1,"explicit":false}])"),
       "invalid value: integer `-1`, expected u32"},
      {with(R"([{"category":"c","value":"v","confidence":1,"evidenceCount":1}])"), "missing field `explicit`"},
      {with(R"([{"category":"c","value":"v","confidence":"high","evidenceCount":1,"explicit":true}])"),
       "invalid type: string \"high\", expected f64"},
      {with(R"([["c","v",1,1]])"), "invalid length 4, expected struct PreferenceFact with 5 elements"},
      {with(R"([{"category":"c","value":"v","confidence":1,"evidenceCount":1,"explicit":true},{}])"),
       "missing field `category`"},
      {with("{}"), "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(PreferenceCapsule::read_opt(value_of(c.input)), Capsule{}), c.expected);
  }
}

// Only category, value and polarity are required; the rest default to 0, empty lists and
// unconfirmed. The array form may stop after any of the tested lengths from 3 up, so
// `["palette","v","prefer",0.5]` is complete, but 2 elements are too few and 8 too many. A default
// covers a missing field, not a null one.
TEST(RuleEdit, ReadTable) {
  struct Describe {
    std::string operator()(const RuleEdit& r) const {
      return fmt::format("{}/{}/{} {} +[{}] -[{}]{}", r.category, r.value, r.polarity, r.confidence,
                         fmt::join(r.supporting_asset_ids, ","), fmt::join(r.opposing_asset_ids, ","),
                         r.confirmed_by_user ? " confirmed" : "");
    }
  };
  using Rules = test::Each<Describe>;
  // One bad element fails the whole list, as the row ending in 5 shows. Unlike the read_opt calls,
  // read_list refuses null.
  const std::vector<Case> cases = {
      {R"([{"category":"palette","value":"暖色","polarity":"must"}])", "[palette/暖色/must 0 +[] -[]]"},
      {R"([["palette","暖色","must"]])", "[palette/暖色/must 0 +[] -[]]"},
      {R"([["palette","v","prefer",0.5]])", "[palette/v/prefer 0.5 +[] -[]]"},
      {R"([["c","v","avoid",1,["a1"],["a2","a3"],true]])", "[c/v/avoid 1 +[a1] -[a2,a3] confirmed]"},
      {R"([{"category":"c","value":"v","polarity":"p","confidence":2,"supportingAssetIds":["a"],)"
       R"("opposingAssetIds":[],"confirmedByUser":true,"id":"ignored"}])",
       "[c/v/p 2 +[a] -[] confirmed]"},
      {R"([{"category":"c","value":"v","polarity":"p","supportingAssetIds":null}])",
       "invalid type: null, expected a sequence"},
      {R"([{"category":"c","value":"v","polarity":"p","confidence":null}])", "invalid type: null, expected f64"},
      {R"([{"category":"c","value":"v","polarity":"p","confirmedByUser":null}])",
       "invalid type: null, expected a boolean"},
      {R"([{"category":"c","value":"v","polarity":"p","opposingAssetIds":[1]}])",
       "invalid type: integer `1`, expected a string"},
      {R"([{"category":"c","value":"v"}])", "missing field `polarity`"},
      {R"([["c","v"]])", "invalid length 2, expected struct RuleEdit with 7 elements"},
      {R"([["c","v","p",0,[],[],false,1]])", "invalid length 8, expected fewer elements in array"},
      {R"([{"category":"c","value":"v","polarity":"p"},5])", "invalid type: integer `5`, expected struct RuleEdit"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(RuleEdit::read_list(value_of(c.input)), Rules{}), c.expected);
  }
}

// Here an undeclared key such as `tone` is an error, while capsules, facts and rule edits ignore
// theirs.
TEST(AgentTextRewrite, ReadTable) {
  struct Describe {
    // The brackets make kept spaces visible and tell an empty source, `[]`, from no rewrite at
    // all, `none`.
    std::string operator()(const AgentTextRewrite& r) const { return "[" + r.source + "]"; }
  };
  using Rewrite = test::OrNone<Describe>;
  const std::vector<Case> cases = {
      {"null", "none"},
      {R"({"source":"  改写这段文字  "})", "[  改写这段文字  ]"},
      {R"({"source":""})", "[]"},
      {R"(["x"])", "[x]"},
      {"[]", "invalid length 0, expected struct AgentTextRewrite with 1 elements"},
      {R"(["x","y"])", "invalid length 2, expected fewer elements in array"},
      {R"({"source":"x","tone":"formal"})", "unknown field `tone`, expected `source`"},
      {"{}", "missing field `source`"},
      {R"({"source":null})", "invalid type: null, expected a string"},
      {"12", "invalid type: integer `12`, expected struct AgentTextRewrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(AgentTextRewrite::read_opt(value_of(c.input)), Rewrite{}), c.expected);
  }
}

}  // namespace
}  // namespace lumenarch::records
