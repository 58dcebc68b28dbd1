#include "large_library.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "must.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"
#include "window_session.hpp"

namespace lumenarch::bench {

namespace fs = std::filesystem;

namespace {

// One name in 97 carries the searched word, one in 89 a word that shares
// all but its last letter, so that the result of the word's beginning is
// not taken for its own.
constexpr int kHitEvery = 97;
// Distinct thumbnail files, a few screens' worth at the smallest tiles.
constexpr int kThumbs = 1500;

}  // namespace

void import_library_models(testing::DesktopSession& s) { import_pictures(s, kLibraryPictures, 640, 480); }

// The imported pictures' rows are the models: every written row takes the
// files, sizes and colours of one of them, and a name of its own.
void fill_library(const fs::path& db_path, int total) {
  auto state = must(db::open_state(db_path), "open the library");
  auto conn = state->lock();
  // Thumbnails of their own: a tile's neighbours, and the tiles of the
  // next screens, never share a file the engine has decoded already.
  const fs::path model_thumb = conn->query_row("SELECT thumb_path FROM assets WHERE thumb_path IS NOT NULL LIMIT 1",
                                               [](db::Row r) { return r.get_text(0); })
                                   .value_or("");
  if (model_thumb.empty()) die("the imported pictures have no thumbnails");
  const fs::path thumbs = model_thumb.parent_path();
  for (int i = 0; i < kThumbs; ++i) {
    const auto img = lumenarch::testing::images::photo(256, 192, 1000 + i);
    lumenarch::testing::write_file(thumbs / fmt::format("bench-{}.jpg", i), lumenarch::testing::images::jpeg(img, 80));
  }
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  must(conn->execute_batch(
           "CREATE TEMP TABLE model AS SELECT row_number() OVER (ORDER BY id) - 1 AS k, * FROM assets"),
       "models");
  const std::string sql = fmt::format(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1),
    words(k, w) AS (VALUES (0, 'sunset'), (1, 'forest'), (2, '城市'), (3, '海边'), (4, 'portrait'),
                           (5, 'studio'), (6, '夜景'), (7, 'mountain'), (8, 'street'), (9, '花园'))
    INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, height, duration,
                        phash, colors, source, created_at, file_mtime, folder_id)
    SELECT printf('B%07d', n.i),
           a.w || ' ' || b.w || ' ' || n.i || CASE WHEN n.i % {2} = 0 THEN ' harbor' ELSE '' END
                  || CASE WHEN n.i % 89 = 0 THEN ' harbour' ELSE '' END,
           m.ext, m.origin_path, m.store_path, '{3}/bench-' || (n.i % {4}) || '.jpg', m.size, m.width, m.height, m.duration,
           m.phash, m.colors, m.source, 1700000000 + n.i * 7, m.file_mtime,
           CASE WHEN n.i % 5 IN (1, 2) THEN 'bigfolder' END
    FROM n JOIN model m ON m.k = n.i % {1}
           JOIN words a ON a.k = n.i % 10 JOIN words b ON b.k = (n.i / 10) % 10)sql",
                                      total, kLibraryPictures, kHitEvery, quoted(thumbs.string()), kThumbs);
  must(conn->execute_batch("INSERT INTO folders (id, name, kind) VALUES ('bigfolder', '大文件夹', 'folder')"),
       "the folder");
  must(conn->execute_batch(sql), "write the rows");
  // A colour of one written asset in six and a tag of one in ten, beside
  // the 2 in 5 of the folder.
  must(conn->execute_batch(
           "INSERT OR IGNORE INTO asset_colors (asset_id, bucket) SELECT id, 'red' FROM assets WHERE id LIKE 'B%' AND "
           "CAST(substr(id, 2) AS INTEGER) % 6 = 3;"
           "INSERT INTO tags (id, name) VALUES ('bench-tag', '晴天');"
           "INSERT INTO asset_tags (asset_id, tag_id) SELECT id, 'bench-tag' FROM assets WHERE id LIKE 'B%' AND "
           "CAST(substr(id, 2) AS INTEGER) % 10 = 7;"),
       "colours and tags");
  must(conn->execute_batch("DROP TABLE temp.model"), "drop the models");
  must(tx.commit(), "commit");
  // One transaction this size leaves the whole fill in the write-ahead log,
  // which the program's readers then look through page by page; written by
  // the program's own imports, it would have been folded into the database
  // a few megabytes at a time.
  must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

const std::string& library_page_helpers() {
  static const std::string helpers = page_prelude(std::chrono::minutes(10)) + R"js(
const painted = () => { const im = $$(".grid .tile img"); return im.length > 0 && im.every((i) => i.complete && i.naturalWidth > 0); };
// Resolves at the frame after the first one at which COND holds: that frame
// has been drawn with it. Checked every frame from now on, so a script that
// starts late does not add its own latency to what it measures.
const watch = (cond) => new Promise((resolve) => { let seen = false; const tick = () => { if (seen) return resolve(performance.now()); seen = cond(); requestAnimationFrame(tick); }; requestAnimationFrame(tick); });
const inSight = () => { const g = $(".grid").getBoundingClientRect(); return $$(".grid .tile").filter((t) => { const r = t.getBoundingClientRect(); return r.bottom > g.top && r.top < g.bottom && r.right > g.left && r.left < g.right; }).length; };
)js";
  return helpers;
}

}  // namespace lumenarch::bench
