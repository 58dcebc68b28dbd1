// JSON forms of library and project rows, and the two records read back
// from the cloud.
#include "records/library_rows_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parse.hpp"
#include "record_cases.hpp"

namespace lumenarch::records {
namespace {

using test::written;

// Sets every field that the expected text shows with a value other than `null`, so a key that is
// dropped or swapped changes the output.
AssetRecord full_asset() {
  AssetRecord a;
  a.id = "01HZX";
  a.name = "海边 \"sunset\"";
  a.ext = "png";
  a.origin_path = "/Users/a/Pictures/s.png";
  a.store_path = "/lib/images/2024/01/s.png";
  a.thumb_path = "/lib/thumbnails/s.jpg";
  a.size = 123456;
  a.width = 1920;
  a.height = 1080;
  // The sum is not exactly 0.3; as a double it needs 17 digits, 0.30000000000000004. The expected
  // text therefore fails if the writer rounds.
  a.duration = 0.1 + 0.2;
  a.phash = "0f0f0f0f0f0f0f0f";
  // This is JSON text held in a string. It is written as an escaped string and not as a nested
  // array.
  a.colors = R"(["#aabbcc","#000000"])";
  a.rating = -1;
  a.source = "imported";
  a.source_url = "https://example.org/a?b=c";
  a.folder_id = "f1";
  a.created_at = 1700000000;
  a.file_mtime = 1690000000;
  a.generation_session_id = "gs";
  a.reference_count = 3;
  a.library_hidden = true;
  return a;
}

// Just the id and the name are set, which leaves the other fields at the defaults that
// `kBareAsset` spells out.
AssetRecord bare_asset() {
  AssetRecord a;
  a.id = "a1";
  a.name = "n";
  return a;
}

// Unset optionals appear as `null`, while the count and the flag have real defaults, 0 and false.
// Tests for larger records reuse this text, so a new asset field has to be added here as well.
const char* kBareAsset =
    R"({"id":"a1","name":"n","ext":null,"origin_path":null,"store_path":null,"thumb_path":null,)"
    R"("size":null,"width":null,"height":null,"duration":null,"phash":null,"colors":null,"rating":null,)"
    R"("source":null,"source_url":null,"folder_id":null,"created_at":null,"file_mtime":null,)"
    R"("generation_session_id":null,"reference_count":0,"library_hidden":false})";

TEST(AssetRecordJson, FullAndBare) {
  EXPECT_EQ(written([](json::Writer& w) { full_asset().to_json(w); }),
            R"({"id":"01HZX","name":"海边 \"sunset\"","ext":"png","origin_path":"/Users/a/Pictures/s.png",)"
            R"("store_path":"/lib/images/2024/01/s.png","thumb_path":"/lib/thumbnails/s.jpg","size":123456,)"
            R"("width":1920,"height":1080,"duration":0.30000000000000004,"phash":"0f0f0f0f0f0f0f0f",)"
            R"("colors":"[\"#aabbcc\",\"#000000\"]","rating":-1,"source":"imported",)"
            R"("source_url":"https://example.org/a?b=c","folder_id":"f1","created_at":1700000000,)"
            R"("file_mtime":1690000000,"generation_session_id":"gs","reference_count":3,"library_hidden":true})");
  EXPECT_EQ(written([](json::Writer& w) { bare_asset().to_json(w); }), kBareAsset);
}

// Whole numbers keep a ".0" so that they stay floating point. JSON has no form for NaN or the
// infinities, so they become `null`, the same text as an unset duration.
TEST(AssetRecordJson, DurationForms) {
  struct Case {
    double duration;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {12.0, "12.0"},
      {2.5, "2.5"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {1e16, "1e16"},
  };
  for (const auto& c : cases) {
    AssetRecord a = bare_asset();
    a.duration = c.duration;
    std::string s = written([&](json::Writer& w) { a.to_json(w); });
    // The comma is part of the search, so a longer number that merely starts with the expected
    // digits does not match.
    EXPECT_NE(s.find(std::string(R"("duration":)") + c.text + ","), std::string::npos) << s;
  }
}

// An empty span still gives a complete `[]`, and two equal rows show the separator between them.
TEST(AssetRecordJson, Arrays) {
  EXPECT_EQ(written([](json::Writer& w) { AssetRecord::write_json_array(w, {}); }), "[]");
  std::vector<AssetRecord> two{bare_asset(), bare_asset()};
  EXPECT_EQ(written([&](json::Writer& w) { AssetRecord::write_json_array(w, two); }),
            std::string("[") + kBareAsset + "," + kBareAsset + "]");
}

TEST(AssetRecordJson, ControlCharactersInText) {
  AssetRecord a = bare_asset();
  // The length of 14 covers the characters of the literal up to the quote. The zero is added as a
  // separate one-character string, so the name really contains it and must not end there when
  // written.
  a.name = std::string("a\tb\nc\b\f\r\x01\x1f\\/\x7f\"", 14) + std::string(1, '\0');
  std::string s = written([&](json::Writer& w) { a.to_json(w); });
  EXPECT_TRUE(s.starts_with(std::string(R"({"id":"a1","name":"a\tb\nc\b\f\r\u0001\u001f\\/)") + "\x7f" +
                            R"(\"\u0000","ext":null,)"))
      << s;
}

// The asset's fields and the caption fields share one object; the asset is not nested under a key
// of its own.
TEST(PromptedAssetRecordJson, WithAndWithoutCaption) {
  PromptedAssetRecord bare{bare_asset(), {}, {}, {}, {}};
  const std::string bare_tail = R"(,"caption":null,"sections":null,"dimensions":null,"parse_status":null})";
  std::string bare_asset_json = kBareAsset;
  // Taking off the closing brace lets the caption fields be appended to the bare asset's text.
  bare_asset_json.pop_back();
  EXPECT_EQ(written([&](json::Writer& w) { bare.to_json(w); }), bare_asset_json + bare_tail);

  // The second section has no id and its `id` key is left out, unlike the record's own unset
  // fields, which become `null`. Dimensions follow the byte order of `std::map`, so "Mood" comes
  // before "angle".
  PromptedAssetRecord p{bare_asset(), "cap",
                        std::vector<CaptionSection>{{"主体", "一只猫", "s1"}, {"Light", "soft", std::nullopt}},
                        std::map<std::string, std::string>{{"style", "flat"}, {"Mood", "calm"}, {"angle", "top"}},
                        "parsed"};
  EXPECT_EQ(written([&](json::Writer& w) { p.to_json(w); }),
            bare_asset_json +
                R"(,"caption":"cap","sections":[{"title":"主体","body":"一只猫","id":"s1"},{"title":"Light","body":"soft"}],)"
                R"("dimensions":{"Mood":"calm","angle":"top","style":"flat"},"parse_status":"parsed"})");
  // Sections and dimensions that are set but empty give `[]` and `{}`, which stay distinct from
  // the `null` of unset ones.
  PromptedAssetRecord empty_sections{bare_asset(), "c", std::vector<CaptionSection>{},
                                     std::map<std::string, std::string>{}, std::nullopt};
  EXPECT_EQ(written([&](json::Writer& w) { empty_sections.to_json(w); }),
            bare_asset_json + R"(,"caption":"c","sections":[],"dimensions":{},"parse_status":null})");
}

// The key is chosen by the caller, and the object must already be open. An empty list is still
// written under its key.
TEST(PromptedAssetRecordJson, Entry) {
  std::vector<PromptedAssetRecord> none;
  std::vector<PromptedAssetRecord> one{PromptedAssetRecord{bare_asset(), {}, {}, {}, {}}};
  std::string s = written([&](json::Writer& w) {
    w.begin_object();
    PromptedAssetRecord::write_entry(w, "references", none);
    PromptedAssetRecord::write_entry(w, "dimension_assets", one);
    w.end_object();
  });
  std::string bare_asset_json = kBareAsset;
  bare_asset_json.pop_back();
  EXPECT_EQ(s, R"({"references":[],"dimension_assets":[)" + bare_asset_json +
                   R"(,"caption":null,"sections":null,"dimensions":null,"parse_status":null}]})");
}

// `to_json` appends one value to the list it is given rather than returning it. Keys come out
// sorted, and `textFallback` is left out while it is unset, although empty dimensions are written
// as `{}`.
TEST(CaptionInputRecordJson, SortedKeys) {
  CaptionInputRecord r;
  r.asset_id = "a";
  r.caption_id = "c";
  r.caption_hash = "h";
  r.sections = {{"Subject", "cat"}};
  r.parse_status = "ok";
  r.source_class = "photo";
  std::vector<json::Value> list;
  r.to_json(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::to_string(list[0]),
            R"({"assetId":"a","captionHash":"h","captionId":"c","dimensions":{},"parseStatus":"ok",)"
            R"("sections":[{"body":"cat","title":"Subject"}],"sourceClass":"photo"})");
  r.text_fallback = "fallback";
  r.dimensions = {{"b", "2"}, {"A", "1"}};
  CaptionInputRecord r2 = r;
  // A copy of `r`, so it shares the fallback and the dimensions. Clearing its sections must give
  // `[]` and leave the first record's output alone.
  r2.asset_id = "b";
  r2.sections.clear();
  std::vector<CaptionInputRecord> both{r, r2};
  EXPECT_EQ(json::to_string(CaptionInputRecord::write_json_array(both)),
            R"([{"assetId":"a","captionHash":"h","captionId":"c","dimensions":{"A":"1","b":"2"},)"
            R"("parseStatus":"ok","sections":[{"body":"cat","title":"Subject"}],"sourceClass":"photo",)"
            R"("textFallback":"fallback"},{"assetId":"b","captionHash":"h","captionId":"c",)"
            R"("dimensions":{"A":"1","b":"2"},"parseStatus":"ok","sections":[],"sourceClass":"photo",)"
            R"("textFallback":"fallback"}])");
}

// `archived_at` is the one optional field left unset here: it is written as `null` at first and as
// a plain number once set, always as the last key.
TEST(ProjectJson, ArchivedAndNot) {
  Project p{"p1", "Moodboard", "/w/p1", 1700000000, 4, "user", "manual", 1700000100, 1700000200, std::nullopt};
  EXPECT_EQ(written([&](json::Writer& w) { p.write_json(w); }),
            R"({"id":"p1","name":"Moodboard","workspace_path":"/w/p1","created_at":1700000000,"asset_count":4,)"
            R"("kind":"user","title_source":"manual","updated_at":1700000100,"last_opened_at":1700000200,)"
            R"("archived_at":null})");
  p.archived_at = 1700000300;
  std::vector<Project> list{p};
  EXPECT_EQ(written([&](json::Writer& w) { Project::write_json_array(w, list); }),
            R"([{"id":"p1","name":"Moodboard","workspace_path":"/w/p1","created_at":1700000000,"asset_count":4,)"
            R"("kind":"user","title_source":"manual","updated_at":1700000100,"last_opened_at":1700000200,)"
            R"("archived_at":1700000300}])");
}

TEST(ClassificationLabelItemJson, Forms) {
  // The largest u64 checks that a position is written unsigned. Setting it to 0 afterwards shows
  // that zero is written as a number, unlike the missing thumbnail, which is `null`.
  ClassificationLabelItem item{"a1", "cat", std::nullopt, 18446744073709551615ull};
  EXPECT_EQ(written([&](json::Writer& w) { item.to_json(w); }),
            R"({"id":"a1","name":"cat","thumb_path":null,"position":18446744073709551615})");
  item.thumb_path = "/t.jpg";
  item.position = 0;
  EXPECT_EQ(written([&](json::Writer& w) { item.to_json(w); }),
            R"({"id":"a1","name":"cat","thumb_path":"/t.jpg","position":0})");
}

// Two orders meet in one text: the record's own keys keep a fixed order, while the snapshot is
// sorted at each level. Sorting is by bytes, so "Alpha" precedes "alpha" and "zeta" goes last.
TEST(CloudAgentRunRecordJson, SnapshotKeysSorted) {
  CloudAgentRunRecord r;
  r.run_id = "run";
  r.conversation_id = "conv";
  r.skill_id = "skill";
  r.status = "running";
  r.intent_prompt = "画一只猫";
  r.reference_asset_ids = {"a", "b"};
  // Within the array 1.0 keeps its decimal point and -3 stays an integer, so the snapshot keeps
  // the kind of its numbers on the way through.
  r.snapshot = *json::parse(R"({"zeta":1,"Alpha":{"y":[1.0,2.5,-3],"b":null},"alpha":true})");
  r.created_at = 1;
  r.updated_at = -2;
  EXPECT_EQ(written([&](json::Writer& w) { r.to_json(w); }),
            R"({"runId":"run","conversationId":"conv","skillId":"skill","status":"running",)"
            R"("intentPrompt":"画一只猫","referenceAssetIds":["a","b"],"projectId":null,"threadId":null,)"
            R"("creativeLaunchId":null,"snapshot":{"Alpha":{"b":null,"y":[1.0,2.5,-3]},"alpha":true,"zeta":1},)"
            R"("feedbackAction":null,"finalAssetId":null,"createdAt":1,"updatedAt":-2})");
}

struct ReadCase {
  const char* text;
  const char* expected;  // the message text, or the record's message prefixed with "="
};

// This reader is lenient about content: `{}` and `[]` give a record with an empty message, and
// unknown keys such as `code` are skipped. Only `null` means no error record. Empty input is a
// failure, not "none".
TEST(CloudJobError, FromSlice) {
  const ReadCase cases[] = {
      {"null", "none"},
      {"  null", "none"},
      {R"({"message":"quota exceeded","code":42,"detail":{"a":[1,2]}})", "=quota exceeded"},
      {"{}", "="},
      {R"(["boom"])", "=boom"},
      {"[]", "="},
      {R"({"message":"a","message":"b"})", "duplicate field `message` at line 1 column 24"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"42", "invalid type: integer `42`, expected struct CloudJobError at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct CloudJobError at line 1 column 3"},
      {R"({"message":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = CloudJobError::from_slice(c.text);
    // The "=" prefix separates a record from the other outcomes, so an empty message shows as "="
    // and a message reading "none" could not pass for an absent record.
    std::string got;
    // The order of the checks matters: the read result must have succeeded before the optional
    // inside it is looked at, and that must be set before its message is read.
    if (!r)
      got = r.error().display();
    else if (!*r)
      got = "none";
    else
      got = "=" + (*r)->message;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Unknown keys are skipped at the top level (`token_type`) and inside the user's metadata
// (`extra`).
TEST(TokenResponse, Reads) {
  auto ok = TokenResponse::from_slice(
      R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"expires_at":null,"token_type":"bearer",)"
      R"("user":{"id":"u1","email":"a@b.c","user_metadata":{"nickname":"小明","extra":1}}})");
  // Ends the test on failure, because the following lines read through the result. The user and
  // its metadata are optional and get the same check before use.
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->access_token, "at");
  EXPECT_EQ(ok->refresh_token, "rt");
  EXPECT_EQ(ok->expires_in, 3600);
  EXPECT_FALSE(ok->expires_at);
  ASSERT_TRUE(ok->user);
  EXPECT_EQ(ok->user->id, "u1");
  EXPECT_EQ(ok->user->email, "a@b.c");
  ASSERT_TRUE(ok->user->user_metadata);
  EXPECT_EQ(ok->user->user_metadata->nickname, "小明");
  EXPECT_FALSE(ok->user->user_metadata->avatar_url);

  // A `null` user reads as no user, and the keys arrive in a different order than above.
  auto no_user = TokenResponse::from_slice(
      R"({"user":null,"expires_at":1700000000,"expires_in":1,"refresh_token":"r","access_token":"a"})");
  ASSERT_TRUE(no_user);
  EXPECT_FALSE(no_user->user);
  EXPECT_EQ(no_user->expires_at, 1700000000);

  // Of several missing keys one is reported: the row with just a refresh token also lacks
  // `expires_in`, but names `access_token`. 9223372036854775808 is one above the largest i64, yet
  // still an integer, so it fails by value, while 1.5 fails by type. Both errors point at the last
  // digit of the number.
  const ReadCase failures[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":5})", "missing field `expires_in` at line 1 column 55"},
      {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
      {R"({"access_token":"a","expires_in":1})", "missing field `refresh_token` at line 1 column 35"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token` at line 1 column 34"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 56"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
  };
  for (const auto& c : failures) {
    auto r = TokenResponse::from_slice(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace lumenarch::records
