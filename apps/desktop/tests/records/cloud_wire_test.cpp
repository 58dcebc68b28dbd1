// The parts of a cloud reply read alike from bytes, from text and from a
// parsed value: object or array form, every key required, strict numbers.
#include "records/cloud_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/library_rows_json.hpp"
#include "records/preferences.hpp"

namespace lumenarch::records {
namespace {

// How one input read: "ok" or the error text without its position.
template <class T>
std::string outcome(const json::ReadResult<T>& r, const T& want) {
  // The error text goes back exactly as `display()` gives it, so callers reading from text pass
  // the result through `without_position` first. `want` is compared only after a successful read,
  // which is why failing rows can leave it as `{}`.
  if (!r) return r.error().display();
  return *r == want ? "ok" : "a different record";
}

// Searches from the end, so an earlier " at line " inside quoted input would survive. Text without
// such a suffix, "ok" for example, comes back unchanged.
std::string without_position(std::string s) {
  auto at = s.rfind(" at line ");
  if (at != std::string::npos) s.resize(at);
  return s;
}

template <class T>
struct Case {
  const char* input;
  T want;                   // when `error` is empty
  std::string error;        // without the position
  bool text_only = false;   // a duplicate key: a parsed value has only the last one
};

// Each case through the three paths.
template <class T>
void check(const std::vector<Case<T>>& cases) {
  // `expected` holds one string for success and failure alike, so an empty `error` has to become
  // "ok" before comparing.
  for (const auto& c : cases) {
    const std::string expected = c.error.empty() ? "ok" : c.error;
    const std::string text = c.input;
    // The copy has no terminating zero, unlike `text`, so a reader must stop at the length of the
    // view. `from_bytes` points into this vector, which therefore has to outlive the read.
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    const std::string_view from_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto t = json::from_text<T>(text);
    auto b = json::from_text<T>(from_bytes);
    EXPECT_EQ(without_position(outcome(t, c.want)), expected) << "text: " << c.input;
    EXPECT_EQ(without_position(outcome(b, c.want)), expected) << "bytes: " << c.input;
    // The comparisons above cut the position off; this makes sure that a failure while reading
    // text did carry one.
    if (!c.error.empty()) {
      EXPECT_NE(t.error().display().find(" at line "), std::string::npos) << c.input;
    }
    // Parsing keeps the last of two equal keys, so the duplicate can no longer be seen in the
    // value and the expected error could not occur.
    if (c.text_only) continue;
    auto v = json::parse(text);
    // A row that reaches this point must be valid JSON, even when the record is refused. A parse
    // failure ends `check` and skips the remaining rows.
    ASSERT_TRUE(v) << c.input;
    // Compared without cutting anything, so an error from a parsed value must carry no position.
    EXPECT_EQ(outcome(json::from_value<T>(*v), c.want), expected) << "value: " << c.input;
  }
}

// Unknown keys such as `width` are skipped, strings keep their surrounding spaces, and an empty
// `base64` is accepted. An array that is too short names the record and its size, while one that
// is too long has its own message.
TEST(CloudWire, CloudImage) {
  const CloudImage img{"image/png", "iVBO"};
  check<CloudImage>({
      {R"({"mime":"image/png","base64":"iVBO","width":512})", img, ""},
      {R"(["image/png","iVBO"])", img, ""},
      {R"({"mime":" image/png ","base64":""})", CloudImage{" image/png ", ""}, ""},
      {R"({"mime":"image/png"})", {}, "missing field `base64`"},
      {R"({"mime":"a","mime":"b","base64":""})", {}, "duplicate field `mime`", true},
      {R"(["image/png"])", {}, "invalid length 1, expected struct CloudImage with 2 elements"},
      {R"(["image/png","iVBO",1])", {}, "invalid length 3, expected fewer elements in array"},
      {R"("image/png")", {}, "invalid type: string \"image/png\", expected struct CloudImage"},
      {R"({"mime":1,"base64":""})", {}, "invalid type: integer `1`, expected a string"},
  });
  // Writing uses the object form with `mime` first, even though the array form can be read too.
  EXPECT_EQ(json::to_json_string(img), R"({"mime":"image/png","base64":"iVBO"})");
}

// The largest u64, 18446744073709551615, is accepted. One more no longer fits an integer and is
// read as floating point, so it fails by type, whereas -1 is still an integer and fails by value.
// 1024.0 is refused although it is whole.
TEST(CloudWire, CloudArtifact) {
  const CloudArtifact a{"https://x/v.mp4", "video/mp4", 1024, "ab12"};
  check<CloudArtifact>({
      {R"({"sha256":"ab12","bytes":1024,"mime":"video/mp4","url":"https://x/v.mp4","extra":null})", a, ""},
      {R"(["https://x/v.mp4","video/mp4",1024,"ab12"])", a, ""},
      {R"({"url":"u","mime":"m","bytes":0,"sha256":"s"})", CloudArtifact{"u", "m", 0, "s"}, ""},
      {R"({"url":"u","mime":"m","bytes":18446744073709551615,"sha256":"s"})",
       CloudArtifact{"u", "m", 18446744073709551615ull, "s"}, ""},
      {R"({"url":"u","mime":"m","bytes":18446744073709551616,"sha256":"s"})", {},
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"url":"u","mime":"m","bytes":1024.0,"sha256":"s"})", {}, "invalid type: floating point `1024.0`, expected u64"},
      {R"({"url":"u","mime":"m","bytes":"1024","sha256":"s"})", {}, "invalid type: string \"1024\", expected u64"},
      {R"({"url":"u","mime":"m","bytes":-1,"sha256":"s"})", {}, "invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","mime":"m","sha256":"s"})", {}, "missing field `bytes`"},
      {R"({"url":"u","mime":"m","bytes":1,"bytes":2,"sha256":"s"})", {}, "duplicate field `bytes`", true},
      {R"(["u","m",1])", {}, "invalid length 3, expected struct CloudArtifact with 4 elements"},
      {"7", {}, "invalid type: integer `7`, expected struct CloudArtifact"},
  });
}

// The array form takes the index first and the URL second. Index 0 is valid, and the unknown key
// `method` is skipped.
TEST(CloudWire, ReferenceUpload) {
  check<ReferenceUpload>({
      {R"([0,"https://up/0"])", ReferenceUpload{0, "https://up/0"}, ""},
      {R"({"index":3,"upload_url":"https://up/3","method":"PUT"})", ReferenceUpload{3, "https://up/3"}, ""},
      {R"({"index":-1,"upload_url":"u"})", {}, "invalid value: integer `-1`, expected u64"},
      {R"({"index":0.5,"upload_url":"u"})", {}, "invalid type: floating point `0.5`, expected u64"},
      {R"({"upload_url":"u"})", {}, "missing field `index`"},
      {"true", {}, "invalid type: boolean `true`, expected struct ReferenceUpload"},
  });
}

// Elements of one list may mix object and array form, and one bad element fails the whole list.
TEST(CloudWire, ListsAndOptionalRecords) {
  using Images = std::vector<CloudImage>;
  check<Images>({
      {R"([{"mime":"a","base64":"b"},["c","d"]])", Images{{"a", "b"}, {"c", "d"}}, ""},
      {R"([{"mime":"a","base64":"b"},{"mime":"c"}])", {}, "missing field `base64`"},
  });
  using Artifact = std::optional<CloudArtifact>;
  // `null` reads as an empty optional, which counts as success and equals `Artifact{}`.
  check<Artifact>({{"null", Artifact{}, ""}});
  // The named records of the agent runs and of job failures.
  for (const char* input : {"1", "\"x\""}) {
    // Just a fragment is searched for, because the start of the message differs between `1` and
    // `"x"` and the text reader adds a position.
    auto v = json::parse(input);
    EXPECT_NE(json::from_value<CloudJobError>(*v).error().display().find("expected struct CloudJobError"),
              std::string::npos);
    EXPECT_NE(json::from_text<PreferenceFact>(input).error().display().find("expected struct PreferenceFact"),
              std::string::npos);
    EXPECT_NE(json::from_value<PreferenceFact>(*v).error().display().find("expected struct PreferenceFact"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace lumenarch::records
