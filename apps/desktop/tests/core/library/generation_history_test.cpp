// Generation sessions read back from planted "generation_meta" analyses on a
// real migrated library, with annotation exports on disk.
#include "core/library/generation_history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "json/write.hpp"
#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::library {
namespace {

namespace fx = lumenarch::testing::images;
namespace lt = lumenarch::testing;
namespace stdfs = std::filesystem;
using lt::ok;
using lt::sql_text;

// Plants assets and their analyses with raw SQL, reads them back as a GenerationSession and checks
// how rows are grouped into turns, which row supplies the session-wide values and which references
// resolve to assets. output adds an asset together with its analysis, while analysis alone
// attaches one to an asset that already exists; both take an explicit creation time. history then
// runs the query under the connection lock and unwraps the result. AnnotationExportTest extends
// the same fixture with picture files on disk, for references that point to annotation exports and
// not to asset rows.
class GenerationHistoryTest : public ::testing::Test {
 protected:
  // An output asset stored at /out/<id>.png with one analysis.
  void output(const std::string& id, const std::string& payload, std::int64_t at, const std::string& kind = "generation_meta") {
    lib.add_asset(id, ", store_path", ", '/out/" + id + ".png'");
    analysis(id, payload, at, kind);
  }
  void analysis(const std::string& asset, const std::string& payload, std::int64_t at,
                const std::string& kind = "generation_meta") {
    // The counter yields the ids an-1, an-2 and so on. The payload is quoted by sql_text, but
    // asset and kind are spliced in as they are, so they must not contain a single quote.
    lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('an-" + std::to_string(++n) +
             "', '" + asset + "', '" + kind + "', " + sql_text(payload) + ", " + std::to_string(at) + ")");
  }
  GenerationSession history(const std::string& session = "S", std::optional<std::string> project = std::nullopt,
                            std::optional<stdfs::path> annotations = std::nullopt) {
    // conn holds the lock until the function returns. Tests that need the raw result or the
    // connection itself take the lock on their own and call the query directly.
    auto conn = lib.db().lock();
    return ok(generation_history_for_session(*conn, session, project, annotations));
  }
  static std::string text(const GenerationSession& s) { return json::to_json_string(s); }
  // Gives one number per turn, in turn order, so {2, 1} states both how many turns there are and
  // how many images each one holds.
  static std::vector<std::size_t> image_counts(const GenerationSession& s) {
    std::vector<std::size_t> out;
    for (const auto& t : s.turns) out.push_back(t.images.size());
    return out;
  }

  lt::TestLibrary lib;
  // Not reset when a test empties the tables, so analysis ids stay unique within a test.
  int n = 0;
};

TEST_F(GenerationHistoryTest, UnknownSessionIsEmpty) {
  // An unknown session is not an error: the requested id is echoed, media falls back to "image"
  // and the rest is null or empty.
  EXPECT_EQ(text(history()), R"({"session_id":"S","media":"image","video_options":null,"ratio":null,"turns":[],)"
                             R"("references":[],"provider":null,"visual_profile":null})");
}

TEST_F(GenerationHistoryTest, FirstRowGivesTheSessionValuesAndTurnKeysGroup) {
  lib.add_asset("ref1", ", store_path", ", '/refs/1.png'");
  lib.add_asset("dim1");
  const std::string capsule =
      R"({"schemaVersion":1,"profileId":"vp","version":2,"sourceScopeHash":"s","summary":"x","must":[],)"
      R"("prefer":[],"avoid":[],"contentThemes":[],"hash":"h"})";
  // The first row has no prompt: no turn, but it names the session values.
  output("o0", R"({"session_id":"S","references":["/refs/1.png","/refs/1.png"],"dimension_sources":["dim1","dim1",)"
               R"("nope"],"provider":"first","visual_profile_capsule":)" + capsule + "}", 1);
  output("o1", R"({"session_id":"S","prompt":"p","turn_key":"A","provider":"later","media":"video",)"
               R"("video_options":{"d":5},"ratio":"1:1","references":["/refs/1.png","/refs/x.png","/refs/1.png"],)"
               R"("reference_node_ids":["n1",null],"submit_id":"s1","project_id":"P","prompt_raw":"raw"})", 2);
  // The key A is enough to join the turn of o1 despite the other prompt. Only the image is added:
  // the turn keeps the prompt row's own references from o1, without /refs/zzz.png.
  output("o2", R"({"session_id":"S","prompt":"other","turn_key":"A","references":["/refs/zzz.png"]})", 3);
  // Values of the wrong type are dropped without an error: the numeric media becomes "image", and
  // the 3 among the node ids empties the whole list, whereas the null in o1's list is kept as an
  // empty entry.
  output("o3", R"({"session_id":"S","prompt":"p","turn_key":"B","media":7,"video_options":null,)"
               R"("reference_node_ids":["n1",3],"provider":"later","references":["/refs/1.png"]})", 4);
  output("o4", R"({"session_id":"S","prompt":"p","turn_key":"A","visual_profile_capsule":{"bad":1}})", 5);
  GenerationSession s = history();
  // Only neighbouring rows are grouped. o1 and o2 share key A, o3 opens B, and o4 has key A again
  // but follows B, so it starts a third turn: 2, 1, 1.
  EXPECT_EQ(image_counts(s), (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(s.turns[0].images, (std::vector<std::string>{"/out/o1.png", "/out/o2.png"}));
  // Comes from o0, although that row makes no turn. The "later" of o1 shows up only on its own
  // turn.
  EXPECT_EQ(s.provider, "first");
  ASSERT_TRUE(s.visual_profile);
  EXPECT_EQ(s.visual_profile->profile_id, "vp");
  // o0 has no media, ratio or video options, so the values of o1 appear here, and the 7 and null
  // of o3 don't replace them.
  EXPECT_EQ(s.media, "video");
  EXPECT_EQ(s.ratio, "1:1");
  EXPECT_EQ(json::to_string(*s.video_options), R"({"d":5})");
  ASSERT_EQ(s.references.size(), 1u);  // listed twice, one record
  EXPECT_EQ(s.references[0].asset.id, "ref1");
  // dim1 is named twice but gives one record, and "nope" matches no asset and is skipped.
  ASSERT_EQ(s.dimension_assets.size(), 1u);
  EXPECT_EQ(s.dimension_assets[0].asset.id, "dim1");

  const GenerationTurn& t0 = s.turns[0];
  // The turn keeps the paths exactly as written, with the repeat and the path that has no asset.
  // Only ref_assets is limited to paths that resolve.
  EXPECT_EQ(t0.references, (std::vector<std::string>{"/refs/1.png", "/refs/x.png", "/refs/1.png"}));
  ASSERT_EQ(t0.ref_assets.size(), 2u);  // named twice, two records; /refs/x.png is no asset
  EXPECT_EQ(t0.ref_assets[1].asset.id, "ref1");
  EXPECT_EQ(t0.reference_node_ids, (std::vector<std::optional<std::string>>{"n1", std::nullopt}));
  EXPECT_EQ(t0.provider, "later");
  EXPECT_EQ(t0.prompt_raw, "raw");
  const GenerationTurn& t1 = s.turns[1];
  EXPECT_EQ(t1.media, "image");
  EXPECT_FALSE(t1.video_options);
  EXPECT_TRUE(t1.reference_node_ids.empty());
  EXPECT_EQ(json::to_json_string(s.turns[2]),
            R"({"submit_id":null,"project_id":null,"provider":null,"reference_node_ids":[],"prompt":"p",)"
            R"("media":"image","video_options":null,"ratio":null,"turn_key":"A","applied_prompt":null,)"
            R"("prompt_raw":null,"images":["/out/o4.png"]})");
}

TEST_F(GenerationHistoryTest, TurnsWithoutKeys) {
  struct Case {
    const char* name;
    std::string second;
    // Expected images per turn after both rows: {2} means the second row joined the first, {1, 1}
    // that it opened a turn of its own.
    std::vector<std::size_t> counts;
  };
  // The fixed first row has no turn key. A second row joins it only if prompt, submit id and
  // applied prompt all agree and it has no key either.
  const std::string first = R"({"session_id":"S","prompt":"p","submit_id":"a"})";
  const std::vector<Case> cases = {
      {"same submit id", R"({"session_id":"S","prompt":"p","submit_id":"a"})", {2}},
      {"other submit id", R"({"session_id":"S","prompt":"p","submit_id":"b"})", {1, 1}},
      {"other prompt", R"({"session_id":"S","prompt":"q","submit_id":"a"})", {1, 1}},
      {"applied prompt on one side", R"({"session_id":"S","prompt":"p","submit_id":"a","applied_prompt":"x"})",
       {1, 1}},
      {"a key after none", R"({"session_id":"S","prompt":"p","submit_id":"a","turn_key":"K"})", {1, 1}},
  };
  for (const Case& c : cases) {
    // Emptying both tables lets every case reuse the asset ids a1 and a2.
    lib.exec("DELETE FROM analyses; DELETE FROM assets");
    output("a1", first, 1);
    output("a2", c.second, 2);
    EXPECT_EQ(image_counts(history()), c.counts) << c.name;
  }
  // A keyed turn followed by a row without a key but the same prompt.
  lib.exec("DELETE FROM analyses; DELETE FROM assets");
  output("a1", R"({"session_id":"S","prompt":"p","turn_key":"K"})", 1);
  output("a2", R"({"session_id":"S","prompt":"p"})", 2);
  // An equal prompt doesn't carry a row without a key into a keyed turn, so a key on just one side
  // splits in both directions.
  EXPECT_EQ(image_counts(history()), (std::vector<std::size_t>{1, 1}));
}

TEST_F(GenerationHistoryTest, ProjectHiddenDeletedAndMalformedRows) {
  lib.add_project("P");
  lib.add_asset("in-ref", ", store_path", ", '/refs/in.png'");
  lib.add_asset("out-ref", ", store_path", ", '/refs/out.png'");
  lib.add_member("P", "in-ref");
  const std::string refs = R"("references":["/refs/in.png","/refs/out.png"])";
  // The earliest row, whose asset is deleted further down. If it still counted, the session
  // provider would be "deleted" and there would be a fourth turn.
  output("gone", R"({"session_id":"S","prompt":"p0","provider":"deleted"})", 1);
  output("o1", R"({"session_id":"S","prompt":"p1","provider":"kept",)" + refs + "}", 2);
  output("o2", R"({"session_id":"S","prompt":"p2"})", 3);
  output("o3", R"({"session_id":"S","prompt":"p3"})", 4);
  lib.exec("UPDATE assets SET library_hidden = 1 WHERE id = 'o3'");
  // o2 is left out of the project on purpose, so the filtered history must skip from p1 to p3.
  lib.add_member("P", "o1");
  lib.add_member("P", "o3");
  lib.exec("DELETE FROM assets WHERE id = 'gone'");
  // Malformed payloads of the same kind are passed over, not an error.
  output("bad", "{not json", 5);
  lib.add_asset("arr", ", store_path", ", '/out/arr.png'");
  // This payload is valid JSON but an array, so it has no session_id to match, unlike the row
  // above, which can't be parsed at all.
  analysis("arr", "[1,2]", 6);

  GenerationSession all = history();
  EXPECT_EQ(image_counts(all), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(all.provider, "kept");
  EXPECT_EQ(all.references.size(), 2u);

  // The project limits references as well as outputs: /refs/out.png resolves in the unfiltered
  // history but not here, because out-ref is no member of P.
  GenerationSession in_p = history("S", "P");
  ASSERT_EQ(in_p.turns.size(), 2u);
  EXPECT_EQ(in_p.turns[0].prompt, "p1");
  EXPECT_EQ(in_p.turns[1].prompt, "p3");  // hidden outputs are listed
  ASSERT_EQ(in_p.references.size(), 1u);
  EXPECT_EQ(in_p.references[0].asset.id, "in-ref");
  ASSERT_EQ(in_p.turns[0].ref_assets.size(), 1u);
  // A project id that doesn't exist gives no turns, not an error.
  EXPECT_EQ(history("S", "elsewhere").turns.size(), 0u);
}

TEST_F(GenerationHistoryTest, ANumericPromptIsADatabaseError) {
  // A prompt of the wrong type fails the whole read, unlike a numeric media, which just falls back
  // to "image".
  output("o1", R"({"session_id":"S","prompt":5})", 1);
  auto conn = lib.db().lock();
  // The message quotes the column's SQL expression and its index, so rewording or reordering the
  // SELECT changes this text.
  EXPECT_EQ(lt::error_text(generation_history_for_session(*conn, "S", std::nullopt, std::nullopt)),
            "db: Invalid column type Integer at index: 0, name: CASE WHEN json_valid(an.payload) THEN "
            "json_extract(an.payload, '$.prompt') END");
}

TEST_F(GenerationHistoryTest, OneSessionQueryAndAtMostTwoInQueries) {
  for (int i = 0; i < 6; ++i) {
    const std::string id = "r" + std::to_string(i);
    lib.add_asset(id, ", store_path", ", '/refs/" + id + ".png'");
  }
  // Output i refers to its own r<i> and to the shared r5: ten mentions in five turns, but six
  // distinct paths.
  for (int i = 0; i < 5; ++i)
    output("o" + std::to_string(i),
           R"({"session_id":"S","prompt":"p)" + std::to_string(i) + R"(","references":["/refs/r)" +
               std::to_string(i) + R"(.png","/refs/r5.png"]})",
           i + 1);
  std::vector<std::string> statements;
  auto conn = lib.db().lock();
  // SQLite calls the hook as each statement starts to run, passing the vector as context and the
  // prepared statement as the third argument.
  sqlite3_trace_v2(
      conn->raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);
  // Kept as a raw result, because the trace has to come off before any check can leave the test
  // early.
  auto s = generation_history_for_session(*conn, "S", std::nullopt, std::nullopt);
  // The hook points at the local vector, so it must be removed while that vector is still alive.
  sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->turns.size(), 5u);
  EXPECT_EQ(s->turns[4].ref_assets.size(), 2u);
  std::size_t in_queries = 0;
  // Each comparison adds 0 or 1, which counts the statements that look up a list of store paths.
  for (const auto& st : statements) in_queries += st.find("store_path IN (") != std::string::npos;
  // One session query plus two path look-ups. A look-up per turn would push the total past this
  // with five turns.
  EXPECT_EQ(statements.size(), 3u);
  EXPECT_EQ(in_queries, 2u);
}

class AnnotationExportTest : public GenerationHistoryTest {
 protected:
  // Creates the annotations folder under the library root, and a second directory that stands for
  // any place whose pictures must not count as exports.
  void SetUp() override {
    folder = annotations_folder(lib.paths().root);
    stdfs::create_directories(folder);
    outside = lib.src("outside");
    stdfs::create_directories(outside);
  }
  // Writes a real one-colour PNG, so that its dimensions can be read back from the file, and
  // returns its path in the form used as a reference.
  std::string picture(const stdfs::path& p, std::uint32_t w = 12, std::uint32_t h = 8) {
    lt::write_file(p, fx::png(fx::flat(w, h, 10, 20, 30)));
    return p.string();
  }
  // Resolves paths without a project filter. The result is keyed by the given path, and a path
  // that can't be used is simply absent.
  std::unordered_map<std::string, PromptedAssetRecord> resolve(const std::vector<std::string>& paths,
                                                                std::optional<stdfs::path> dir) {
    auto conn = lib.db().lock();
    return ok(prompted_assets_by_store_path(*conn, paths, std::nullopt, dir));
  }
  stdfs::path folder;
  stdfs::path outside;
};

TEST_F(AnnotationExportTest, ExportsAreDescribedByThemselves) {
  const std::string named = picture(folder / "01ABC.png", 12, 8);
  lt::write_file(folder / "01ABC.json", R"({"name":"My note"})");
  // Only the last extension is removed to get the id and the sidecar name: 01DEF.jpg.png gives
  // 01DEF.jpg and reads 01DEF.jpg.json.
  const std::string shaped = picture(folder / "01DEF.jpg.png");
  lt::write_file(folder / "01DEF.jpg.json",
                 R"({"ext":"webp","annotation":{"shapes":[{"token":"红"},{"x":1},{"token":"圈"}]}})");
  const std::string tokenless = picture(folder / "01GHI.png");
  lt::write_file(folder / "01GHI.json", R"({"annotation":{"shapes":[{"x":1}]}})");
  // A sidecar that can't be parsed doesn't discard the export; its name falls back to the file
  // stem.
  const std::string broken_sidecar = picture(folder / "01JKL.png");
  lt::write_file(folder / "01JKL.json", "[not json");

  auto found = resolve({named, shaped, tokenless, broken_sidecar}, folder);
  ASSERT_EQ(found.size(), 4u);
  const PromptedAssetRecord& a = found.at(named);
  // The record is built from the file and its sidecar, not from a database row: size and
  // dimensions are those of the picture, the name comes from the JSON, and the picture also serves
  // as its own thumbnail.
  EXPECT_EQ(json::to_json_string(a.asset),
            R"({"id":"01ABC","name":"My note","ext":"png","origin_path":null,"store_path":")" + named +
                R"(","thumb_path":")" + named + R"(","size":)" + std::to_string(stdfs::file_size(named)) +
                R"(,"width":12,"height":8,"duration":0.0,"phash":null,"colors":null,"rating":null,)"
                R"("source":"annotation","source_url":null,"folder_id":null,"created_at":null,"file_mtime":null,)"
                R"("generation_session_id":null,"reference_count":0,"library_hidden":false})");
  EXPECT_FALSE(a.sections);
  const PromptedAssetRecord& b = found.at(shaped);
  EXPECT_EQ(b.asset.id, "01DEF.jpg");
  // The ext in the sidecar wins over the .png of the file itself.
  EXPECT_EQ(b.asset.ext, "webp");
  ASSERT_TRUE(b.sections && b.sections->size() == 1u);
  EXPECT_EQ((*b.sections)[0].title, "标注");
  // The tokens are joined in shape order, and the shape without a token leaves no gap. With no
  // tokens at all there is no section, as the next record shows.
  EXPECT_EQ((*b.sections)[0].body, "红；圈");
  EXPECT_EQ((*b.sections)[0].id, "anno:01DEF.jpg");
  EXPECT_FALSE(found.at(tokenless).sections);
  EXPECT_EQ(found.at(broken_sidecar).asset.name, "01JKL");

  // Without the folder none of them is known.
  EXPECT_TRUE(resolve({named}, std::nullopt).empty());
}

TEST_F(AnnotationExportTest, PathsThatAreNotUsableExportsArePassedOver) {
  const std::string out_pic = picture(outside / "x.png");
  // The link lies in the folder but its target does not, so being listed there is not enough.
  stdfs::create_symlink(out_pic, folder / "link.png");
  lt::write_file(folder / "junk.mp4", "not a video at all");
  // These bytes are not valid UTF-8, so the stem can't serve as a text id.
  const std::string bad_stem = (folder / std::string("\xff\xfe.png")).string();
  picture(bad_stem);
  // A directory with a picture's name, to show that the extension alone doesn't qualify a path.
  stdfs::create_directories(folder / "sub.png");
  const std::vector<std::string> cases = {
      (folder / ".." / "outside-file.png").string(),
      (folder / ".." / lib.src("outside").filename() / "x.png").string(),
      (folder / "link.png").string(),
      (folder / "junk.mp4").string(),
      bad_stem,
      (folder / "sub.png").string(),
      (folder / "missing.png").string(),
      out_pic,
  };
  picture(lib.paths().root / "outside-file.png");
  auto found = resolve(cases, folder);
  // One bad path neither fails the call nor yields an empty record; it is just missing from the
  // map.
  for (const std::string& c : cases) EXPECT_FALSE(found.contains(c)) << c;
  // A good export among them still resolves.
  const std::string good = picture(folder / "ok.png");
  EXPECT_TRUE(resolve({good, (folder / "link.png").string()}, folder).contains(good));
}

TEST_F(AnnotationExportTest, TheLibraryHistoryCommandsReadOfAnAsset) {
  const std::string exported = picture(folder / "01ANN.png");
  lib.add_project("P");
  output("o1", R"({"session_id":"S","prompt":"p","references":[")" + exported + R"("]})", 1);
  // The look-up goes from the asset to its session through this column, so the session_id in the
  // payload is not enough here.
  lib.exec("UPDATE assets SET generation_session_id = 'S' WHERE id = 'o1'");
  lib.add_asset("plain");
  GenerationSession s = ok(generation_history(lib.db(), "o1", std::nullopt, folder));
  EXPECT_EQ(s.session_id, "S");
  ASSERT_EQ(s.references.size(), 1u);
  EXPECT_EQ(s.references[0].asset.source, "annotation");
  // No session on the asset, an unknown asset, and an asset outside the given project (o1 was
  // never added to P) all give the same empty history. Its session_id is null, whereas asking for
  // an unknown session by id echoes that id.
  for (auto [asset, project] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"plain", std::nullopt}, {"unknown", std::nullopt}, {"o1", "P"}}) {
    EXPECT_EQ(text(ok(generation_history(lib.db(), asset, project, folder))),
              R"({"session_id":null,"media":"image","video_options":null,"ratio":null,"turns":[],)"
              R"("references":[],"provider":null,"visual_profile":null})")
        << asset;
  }
}

}  // namespace
}  // namespace lumenarch::core::library
