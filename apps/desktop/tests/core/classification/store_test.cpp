// The classification store on real migrated libraries: the label list, the
// examples of a label, the candidate images, label jobs, the judgement
// write with its revision check, and what deleting assets and tags leaves.
#include "core/classification/store.hpp"

#include <gtest/gtest.h>

#include "core/classification/labels.hpp"

#include "base/ids.hpp"
#include "db/migrate.hpp"
#include "support/results.hpp"
#include "support/test_db.hpp"

namespace lumenarch::core::classification {
namespace {

namespace lt = lumenarch::testing;
using lt::error_text;
using lt::ok;

struct Store {
  lt::TestDb db;
  Store() {
    db.migrate_to(db::kLatestVersion);
    // The tests compare the complete list of tags, so any row the migrations put there has to go
    // first.
    db.exec("DELETE FROM tags");
  }
  db::DbState& state() { return db.state(); }

  // An asset row; a null thumbnail with thumb = "".
  void asset(const std::string& id, const std::string& ext = "png", std::int64_t created_at = 1,
             const std::string& thumb = "t.jpg") {
    // The word "NULL" as extension and an empty thumbnail are written as SQL NULL without quotes.
    // Any other value is quoted by the helper.
    db.exec("INSERT INTO assets (id, name, ext, thumb_path, created_at) VALUES (" + lt::sql_text(id) + ", 'n', " +
            (ext == "NULL" ? "NULL" : lt::sql_text(ext)) + ", " + (thumb.empty() ? "NULL" : lt::sql_text(thumb)) +
            ", " + std::to_string(created_at) + ")");
  }
  // The source column is not named, so such a tag gets the column's default.
  void tag(const std::string& id, const std::string& name, bool enabled = true, const std::string& description = "") {
    db.exec("INSERT INTO tags (id, name, classification_description, classification_enabled) VALUES (" +
            lt::sql_text(id) + ", " + lt::sql_text(name) + ", " + lt::sql_text(description) + ", " +
            (enabled ? "1" : "0") + ")");
  }
  void link(const std::string& asset, const std::string& tag, const std::string& origin) {
    db.exec("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES (" + lt::sql_text(asset) + ", " +
            lt::sql_text(tag) + ", " + lt::sql_text(origin) + ")");
  }
  void reject(const std::string& asset, const std::string& tag) {
    db.exec("INSERT INTO local_tag_rejections (asset_id, tag_id) VALUES (" + lt::sql_text(asset) + ", " +
            lt::sql_text(tag) + ")");
  }
  // Stands in for a change made while a judgement is running: whoever read the revision before now
  // holds an old one.
  void bump() { db.exec("UPDATE local_classification_state SET revision = revision + 1"); }

  // "asset:tag name:origin" of every link, sorted.
  std::string links() {
    // Over no rows group_concat gives NULL, and COALESCE turns that into "". The join means that a
    // link whose tag is gone would not show up here.
    return db.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT l.asset_id || ':' || t.name || ':' || "
                     "l.origin AS x FROM asset_tags l JOIN tags t ON t.id = l.tag_id ORDER BY x)");
  }
  std::string rejections() {
    return db.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT r.asset_id || ':' || t.name AS x FROM "
                     "local_tag_rejections r JOIN tags t ON t.id = r.tag_id ORDER BY x)");
  }
  // "name/source/description/enabled" of every tag, by name.
  std::string tags() {
    return db.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT name || '/' || source || '/' || "
                     "classification_description || '/' || classification_enabled AS x FROM tags ORDER BY name)");
  }
  std::string observations() {
    // The time is left out because it comes from the clock and could not be compared with a fixed
    // text.
    return db.scalar("SELECT COALESCE(group_concat(x, ' '), '') FROM (SELECT asset_id || ':' || model || ':' || "
                     "description AS x FROM local_visual_observations ORDER BY x)");
  }
  // Ordered by rowid, so the jobs appear in the order in which they were queued.
  std::string jobs() {
    return db.scalar("SELECT COALESCE(group_concat(tag_id, ' '), '') FROM (SELECT tag_id FROM local_label_jobs "
                     "ORDER BY rowid)");
  }
};

// Writes name and count, then ":ex" if the label has examples and ":off" if it is disabled. A
// label with three links, examples and the switch off reads "manual:3:ex:off".
std::string label_line(const std::vector<records::LocalLabel>& labels) {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += " ";
    out += l.name + ":" + std::to_string(l.count) + (l.has_examples ? ":ex" : "") + (l.enabled ? "" : ":off");
  }
  return out;
}

TEST(ClassificationStore, LabelsByCountThenBinaryNameWithExamplesOnlyFromManualLinksAndRejections) {
  Store s;
  EXPECT_EQ(ok(list_labels(s.state())).size(), 0u);
  for (const char* a : {"a", "b", "c"}) s.asset(a);
  s.tag("t1", "none");
  s.tag("t2", "legacy");
  s.link("a", "t2", "legacy");
  s.tag("t3", "local");
  s.link("a", "t3", "local");
  s.tag("t4", "rejected");
  s.reject("a", "t4");
  s.tag("t5", "manual", false, "说明");
  // One link of each origin: the count takes in all three, while the examples mark comes from the
  // manual one alone.
  s.link("a", "t5", "manual");
  s.link("b", "t5", "local");
  s.link("c", "t5", "legacy");
  s.tag("t6", "Zeta");  // upper case sorts before lower case
  s.link("b", "t6", "local");
  s.tag("t7", "alpha");
  s.link("c", "t7", "legacy");
  auto labels = ok(list_labels(s.state()));
  // Three links put "manual" first. The labels with one link follow in byte order, so "Zeta"
  // stands before "alpha", and the two without links close the list. "rejected" has a count of 0
  // and still carries ":ex", because a rejection teaches as well.
  EXPECT_EQ(label_line(labels), "manual:3:ex:off Zeta:1 alpha:1 legacy:1 local:1 none:0 rejected:0:ex");
  ASSERT_EQ(labels.size(), 7u);
  EXPECT_EQ(labels[0].id, "t5");
  EXPECT_EQ(labels[0].description, "说明");
}

TEST(ClassificationStore, ExamplesAreTwoManualPositivesThenOneRejectionWithThumbnailsBesideTheTarget) {
  Store s;
  s.tag("t", "label");
  s.tag("u", "untaught");
  for (const char* a : {"a1", "a2", "a3", "a4", "a5"}) s.asset(a);
  // This id sorts before a1 and its link is manual, so only the missing thumbnail can keep it out
  // of the examples.
  s.asset("a0-nothumb", "png", 1, "");
  s.link("a0-nothumb", "t", "manual");
  for (const char* a : {"a1", "a2", "a3", "a4", "a5"}) s.link(a, "t", "manual");
  // Smaller ids than every positive, but never examples.
  s.asset("a00-legacy");
  s.link("a00-legacy", "t", "legacy");
  s.asset("a01-local");
  s.link("a01-local", "t", "local");
  // The same trap on the negative side: it sorts before r1 but has no thumbnail to show.
  s.asset("r0-nothumb", "png", 1, "");
  s.reject("r0-nothumb", "t");
  for (const char* r : {"r1", "r2"}) {
    s.asset(r);
    s.reject(r, "t");
  }

  struct Case {
    const char* what;
    std::string tag, target;
    std::vector<LabelExample> want;
  };
  // The target is never its own example. With a1 as target the positives move on to a2 and a3, and
  // with r1 as target the rejection becomes r2. Target "x" is no asset at all, so nothing is
  // skipped.
  const Case cases[] = {
      {"smallest ids", "t", "x", {{"a1", true}, {"a2", true}, {"r1", false}}},
      {"target positive skipped", "t", "a1", {{"a2", true}, {"a3", true}, {"r1", false}}},
      {"target negative skipped", "t", "r1", {{"a1", true}, {"a2", true}, {"r2", false}}},
      {"no examples", "u", "x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(label_examples(s.state(), c.tag, c.target)), c.want) << c.what;
}

TEST(ClassificationStore, CandidatesAreStillImagesWithThumbnailsOldestFirstAndPendingPerModel) {
  Store s;
  s.asset("png", "png", 30);
  s.asset("upper", "JPG", 10);
  s.asset("b-webp", "webp", 20);
  s.asset("a-gif", "gif", 20);  // same time: by id
  s.asset("bmp", "bmp", 40);
  s.asset("jpeg", "jpeg", 50);
  // This row and the next three have the earliest time, 5, so any of them wrongly accepted would
  // appear at the head of the list.
  s.asset("tiff", "tiff", 5);
  s.asset("video", "mp4", 5);
  s.asset("no-ext", "NULL", 5);
  s.asset("no-thumb", "png", 5, "");
  // Each of the two pictures has been observed by a different model, which separates "seen by this
  // model" from "seen by any".
  s.db.exec("INSERT INTO local_visual_observations VALUES ('png', 'm1', 'd', 1), ('bmp', 'm2', 'd', 1)");

  struct Case {
    const char* what;
    bool pending_only;
    std::string model;
    std::vector<std::string> want;
  };
  // The times give 10, 20, 20, 30, 40 and 50, and the tie at 20 goes to the smaller id. An
  // observation ends the wait only for its own model, so "png" is still pending for m2. With the
  // filter off the model has no effect.
  const Case cases[] = {
      {"all", false, "m1", {"upper", "a-gif", "b-webp", "png", "bmp", "jpeg"}},
      {"pending for m1", true, "m1", {"upper", "a-gif", "b-webp", "bmp", "jpeg"}},
      {"pending for m2", true, "m2", {"upper", "a-gif", "b-webp", "png", "jpeg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(candidate_assets(s.state(), c.pending_only, c.model)), c.want) << c.what;
}

TEST(ClassificationStore, ALabelJobIsRetiredOnlyUnderTheRevisionItWasJudgedWith) {
  Store s;
  s.tag("t", "one");
  s.tag("u", "two");
  s.db.exec("INSERT INTO local_label_jobs VALUES ('t'), ('u')");
  const std::int64_t rev = ok(current_revision(s.state()));
  // The revision has not moved since it was read, so the job goes. Only the named one does, and
  // "u" stays queued.
  ok(finish_label_job(s.state(), "t", rev));
  EXPECT_EQ(s.jobs(), "u");
  s.bump();
  EXPECT_EQ(ok(current_revision(s.state())), rev + 1);
  // An old revision is not an error. The call succeeds and leaves the job in the queue, so that
  // the label is judged again under the new state.
  EXPECT_THAT(finish_label_job(s.state(), "u", rev), lt::IsOk());
  EXPECT_EQ(s.jobs(), "u");
  ok(finish_label_job(s.state(), "u", rev + 1));
  EXPECT_EQ(s.jobs(), "");
}

TEST(ClassificationStore, SwitchAndThumbnailLookups) {
  Store s;
  // A freshly migrated library has the switch off until it is set.
  EXPECT_FALSE(ok(is_enabled(s.state())));
  ok(set_enabled(s.state(), true));
  EXPECT_TRUE(ok(is_enabled(s.state())));
  s.asset("a", "png", 1, "/thumbs/a.jpg");
  s.asset("b", "png", 1, "");
  EXPECT_EQ(ok(thumb_path(s.state(), "a")), std::optional<std::string>("/thumbs/a.jpg"));
  // An asset without a thumbnail and an id that does not exist give the same empty answer, so a
  // caller cannot tell them apart by this call.
  EXPECT_EQ(ok(thumb_path(s.state(), "b")), std::nullopt);
  EXPECT_EQ(ok(thumb_path(s.state(), "none")), std::nullopt);
  // Without its one row the state fails as the database layer says.
  s.db.exec("DELETE FROM local_classification_state");
  EXPECT_EQ(error_text(is_enabled(s.state())), "db: Query returned no rows");
  EXPECT_EQ(error_text(current_revision(s.state())), "db: Query returned no rows");
}

// Asset "a" with labels of every standing: Cat and Dog plain, Off disabled,
// Rej rejected for "a", and links of each origin (Man, Leg, Loc).
struct Judged : Store {
  // Every id begins with "t-", which later lets a query pick out the tags a judgement has created.
  // The rejected label has no link, so it can only appear in the links if the rejection is
  // ignored.
  Judged() {
    asset("a");
    tag("t-cat", "Cat");
    tag("t-dog", "Dog");
    tag("t-off", "Off", false);
    tag("t-rej", "Rej");
    reject("a", "t-rej");
    tag("t-man", "Man");
    link("a", "t-man", "manual");
    tag("t-leg", "Leg");
    link("a", "t-leg", "legacy");
    tag("t-loc", "Loc");
    link("a", "t-loc", "local");
  }
  std::int64_t revision() { return ok(current_revision(state())); }
  // Without an explicit revision the current one is read at the time of the call, so a judgement
  // counts as up to date unless a case asks for an old one.
  Result<bool> store(const ImageJudgement& j, std::vector<std::string> judged = {},
                     std::vector<records::NewLabel> proposals = {}, std::string_view asset_id = "a",
                     bool observe = true, std::optional<std::int64_t> rev = std::nullopt) {
    return store_judgement(state(), asset_id, rev.value_or(revision()), j, observe, judged, "m1", proposals);
  }
};

// The links of the fixture before any judgement, in the sorted form that links() gives. A case
// expecting this text says that nothing was linked or unlinked.
constexpr std::string_view kBefore = "a:Leg:legacy a:Loc:local a:Man:manual";

TEST(ClassificationStore, AJudgementAgainstAMovedRevisionOrAGoneAssetWritesNothing) {
  Judged s;
  // Accepted, this would add a tag, link Cat, store a description and remove the local link of the
  // judged t-loc. Each of these would be visible in the checks below.
  const ImageJudgement j{"desc", {"New"}, {"t-cat"}};
  const std::string tags = s.tags();
  // A moved revision is answered with false and not with an error, so the caller can tell a
  // discarded judgement from a failure.
  EXPECT_EQ(ok(s.store(j, {"t-loc"}, {}, "a", true, s.revision() - 1)), false);
  // The revision is current here, so the missing asset alone is the reason for the refusal.
  EXPECT_EQ(ok(s.store(j, {"t-loc"}, {}, "gone")), false);
  EXPECT_EQ(s.links(), kBefore);
  EXPECT_EQ(s.tags(), tags);
  EXPECT_EQ(s.observations(), "");
}

TEST(ClassificationStore, AJudgementLinksMatchedAndDiscoveredLabelsWhereTheUserAllowsIt) {
  struct Case {
    const char* what;
    ImageJudgement judgement;
    std::vector<std::string> judged;
    std::vector<records::NewLabel> proposals;
    std::string links;
    std::string new_tags;  // tags besides the fixture's
  };
  // The judged list says which labels may lose a link, and only a link of origin "local" does, so
  // judging t-loc, t-leg and t-man without a match removes Loc alone. "  #Bird " is cleaned to
  // "Bird" and takes the definition of the proposal spelled the same, "flies", not that of "bird".
  // "Fish" has no proposal and gets an empty definition. Names are compared with existing labels
  // without regard to ASCII case, so "cAT" links Cat and creates nothing.
  const Case cases[] = {
      {"matched labels linked as local", {"d", {}, {"t-cat", "t-dog"}}, {}, {},
       "a:Cat:local a:Dog:local a:Leg:legacy a:Loc:local a:Man:manual", ""},
      {"a rejection is honoured", {"d", {}, {"t-rej"}}, {}, {}, std::string(kBefore), ""},
      {"a disabled label is not linked", {"d", {}, {"t-off"}}, {}, {}, std::string(kBefore), ""},
      {"a manual link stays manual", {"d", {}, {"t-man"}}, {"t-man"}, {}, std::string(kBefore), ""},
      {"a judged label no longer matched loses only its local link", {"d", {}, {}}, {"t-loc", "t-leg", "t-man"}, {},
       "a:Leg:legacy a:Man:manual", ""},
      {"a local link of a label not judged stays", {"d", {}, {}}, {"t-cat"}, {}, std::string(kBefore), ""},
      {"a discovered name is cleaned and created with its proposal's definition",
       {"d", {"  #Bird ", "Fish"}, {}}, {}, {{"bird", "lower case"}, {"Bird", "flies"}},
       "a:Bird:local a:Fish:local a:Leg:legacy a:Loc:local a:Man:manual", "Bird/auto/flies/1 Fish/auto//1"},
      {"a discovered name in another case links the existing label", {"d", {"cAT", "#dog"}, {}}, {}, {},
       "a:Cat:local a:Dog:local a:Leg:legacy a:Loc:local a:Man:manual", ""},
      {"a discovered disabled label is neither created nor linked", {"d", {"off", "OFF"}, {}}, {}, {},
       std::string(kBefore), ""},
      {"a discovered rejected label is not linked", {"d", {"rej"}, {}}, {}, {}, std::string(kBefore), ""},
      {"a name discovered twice is created once", {"d", {"New", "new"}, {}}, {}, {},
       "a:Leg:legacy a:Loc:local a:Man:manual a:New:local", "New/auto//1"},
  };
  for (const auto& c : cases) {
    // A new library for each case, since the links and tags of one would spoil the exact lists of
    // the next.
    Judged s;
    EXPECT_EQ(ok(s.store(c.judgement, c.judged, c.proposals)), true) << c.what;
    EXPECT_EQ(s.links(), c.links) << c.what;
    // No outcome may lift the rejection, not even when the rejected label is matched or discovered
    // again.
    EXPECT_EQ(s.rejections(), "a:Rej") << c.what;
    EXPECT_EQ(s.observations(), "a:m1:d") << c.what;
    std::string added;
    // The fixture's ids begin with "t-", so the rest are tags made by the judgement.
    // "Bird/auto/flies/1" reads as name, source, definition and enabled.
    for (const auto& row : lt::column_of(s.state(), "SELECT name || '/' || source || '/' || "
                                                    "classification_description || '/' || classification_enabled "
                                                    "FROM tags WHERE id NOT LIKE 't-%' ORDER BY name"))
      added += (added.empty() ? "" : " ") + row;
    EXPECT_EQ(added, c.new_tags) << c.what;
    // The ids of created tags are random, so only their form as a ULID can be checked.
    for (const auto& id : lt::column_of(s.state(), "SELECT id FROM tags WHERE id NOT LIKE 't-%'"))
      EXPECT_TRUE(base::ids::is_ulid(id)) << c.what;
  }
}

TEST(ClassificationStore, TheObservationIsReplacedOrLeftAloneAndABadNameUndoesEverything) {
  Judged s;
  ok(s.store({"first", {}, {}}));
  EXPECT_EQ(s.observations(), "a:m1:first");
  // Called directly because the fixture's helper is fixed to model m1. The second model's text
  // takes the place of the first, so an asset keeps one observation and not one for each model.
  ok(store_judgement(s.state(), "a", s.revision(), {"second", {}, {}}, true, {}, "m2", {}));
  EXPECT_EQ(s.observations(), "a:m2:second");
  // The time is taken from the clock, so a lower bound is all that can be asked of it.
  EXPECT_GE(s.db.count("SELECT created_at FROM local_visual_observations"), 1700000000);
  // With observing switched off the labels are still linked, but the text "third" is not kept and
  // the earlier observation stays.
  ok(s.store({"third", {}, {"t-cat"}}, {}, {}, "a", false));
  EXPECT_EQ(s.observations(), "a:m2:second");
  EXPECT_EQ(s.links(), "a:Cat:local a:Leg:legacy a:Loc:local a:Man:manual");

  // The removal of the local link and the new tag are rolled back with it.
  const std::string tags = s.tags();
  // "Good" is valid and comes before the bad name, so an approach that wrote names one by one
  // without a transaction would leave it behind. The stored links must also keep Loc and not gain
  // Dog.
  EXPECT_EQ(error_text(s.store({"fourth", {"Good", "two\nlines"}, {"t-dog"}}, {"t-cat", "t-loc"})),
            "标签需为 1–40 个字符，不能包含换行");
  EXPECT_EQ(s.links(), "a:Cat:local a:Leg:legacy a:Loc:local a:Man:manual");
  EXPECT_EQ(s.tags(), tags);
  EXPECT_EQ(s.observations(), "a:m2:second");
}

TEST(ClassificationStore, DeletingAnAssetOrATagTakesItsRowsAlong) {
  Store s;
  s.asset("a");
  s.asset("b");
  s.tag("t", "one");
  s.tag("u", "two");
  s.link("a", "t", "manual");
  s.link("b", "t", "local");
  s.link("b", "u", "local");
  s.reject("a", "u");
  s.reject("b", "t");
  s.db.exec("INSERT INTO local_label_jobs VALUES ('t'), ('u');"
            "INSERT INTO local_visual_observations VALUES ('a', 'm', 'd', 1), ('b', 'm', 'd', 1)");
  // Only the asset row is deleted by hand. Its link, its rejection and its observation must go
  // through the database's own rules, while those of "b" stay.
  s.db.exec("DELETE FROM assets WHERE id = 'a'");
  EXPECT_EQ(s.links(), "b:one:local b:two:local");
  EXPECT_EQ(s.rejections(), "b:one");
  EXPECT_EQ(s.observations(), "b:m:d");
  // An id that matches no tag is passed over without an error, and the valid one beside it is
  // still deleted.
  const std::vector<std::string> gone = {"t", "missing"};
  ok(delete_labels(s.state(), gone));
  // With "t" gone, b loses the link and the rejection for "one", and the queue loses its job. The
  // link to "two" and the job of "u" are untouched.
  EXPECT_EQ(s.links(), "b:two:local");
  EXPECT_EQ(s.rejections(), "");
  EXPECT_EQ(s.jobs(), "u");
  EXPECT_EQ(s.observations(), "b:m:d");  // it belongs to the asset
}

}  // namespace
}  // namespace lumenarch::core::classification
