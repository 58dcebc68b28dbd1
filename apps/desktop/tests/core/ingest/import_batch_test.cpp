// Batch imports: several files prepared at once must give what one import
// after another gives, and decoded pictures stay within their budget.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/external/files.hpp"
#include "core/ingest/folder.hpp"
#include "core/ingest/import_journal.hpp"
#include "core/ingest/ingest.hpp"
#include "db/write_gate.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::ingest {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
namespace lt = lumenarch::testing;
using lt::write_file;

// Text with the run's folders and the ids of its assets replaced by stable
// names, so that two runs can be compared.
struct Normalizer {
  std::vector<std::pair<std::string, std::string>> names;
  std::string operator()(std::string text) const {
    for (const auto& [from, to] : names) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
};

// What a run leaves: its answers, its rows in insertion order and its
// stored files with their content, all normalised.
struct Outcome {
  std::vector<std::string> answers;
  std::vector<std::string> rows;
  std::vector<std::string> files;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  for (const auto* part : {&o.answers, &o.rows, &o.files}) {
    for (const auto& line : *part) *os << "\n  " << line;
    *os << "\n  --";
  }
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.answers == b.answers && a.rows == b.rows && a.files == b.files;
}

using Answers = std::vector<std::pair<std::size_t, Result<records::AssetRecord>>>;

Outcome outcome_of(lt::TestLibrary& lib, const fs::path& sources, const Answers& answers) {
  Normalizer norm;
  norm.names.emplace_back(lib.paths().root.string(), "<library>");
  norm.names.emplace_back(sources.string(), "<sources>");
  const std::string ids = lib.scalar("SELECT group_concat(id, ' ') FROM (SELECT id FROM assets ORDER BY rowid)");
  std::size_t n = 0;
  for (std::size_t at = 0; at < ids.size();) {
    const std::size_t end = std::min(ids.find(' ', at), ids.size());
    norm.names.emplace_back(ids.substr(at, end - at), fmt::format("<asset{}>", n++));
    at = end + 1;
  }
  Outcome out;
  for (const auto& [i, a] : answers) {
    out.answers.push_back(norm(fmt::format("{}: {}", i, a ? "asset " + a->id + " " + a->name : a.error().display())));
  }
  const std::string rows = lib.scalar(
      "SELECT group_concat(r, char(10)) FROM (SELECT quote(id)||'|'||quote(name)||'|'||quote(ext)||'|'||"
      "quote(origin_path)||'|'||quote(store_path)||'|'||quote(thumb_path)||'|'||quote(size)||'|'||quote(width)||'|'||"
      "quote(height)||'|'||quote(duration)||'|'||quote(phash)||'|'||quote(colors)||'|'||quote(rating)||'|'||"
      "quote(source)||'|'||(SELECT COUNT(*) FROM asset_colors c WHERE c.asset_id = a.id) AS r "
      "FROM assets a ORDER BY rowid)");
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t end = std::min(rows.find('\n', at), rows.size());
    out.rows.push_back(norm(rows.substr(at, end - at)));
    at = end + 1;
  }
  std::set<std::string> files;
  for (const char* dir : {"images", "thumbnails"}) {
    for (const auto& e : fs::recursive_directory_iterator(lib.paths().root / dir)) {
      if (!e.is_regular_file()) continue;
      auto digest = external::file_fingerprint(e.path());
      files.insert(norm(e.path().string()) + " " + (digest ? *digest : "unreadable"));
    }
  }
  out.files.assign(files.begin(), files.end());
  return out;
}

// Sources of one run, written afresh (files vanish during a run).
struct Sources {
  fs::path root;
  fs::path folder;
  fs::path stored;  // imported before the batch
  std::vector<fs::path> vanish;
};

Sources write_sources(const fs::path& root) {
  Sources s{root, root / "folder", root / "stored.png", {}};
  const auto write = [&](const std::string& rel, const std::string& bytes) {
    fs::create_directories((s.folder / rel).parent_path());
    write_file(s.folder / rel, bytes);
  };
  const std::string a = fx::png(fx::scene(120, 80, 1)), b = fx::jpeg(fx::photo(100, 70, 2), 90);
  const std::string stored = fx::png(fx::scene(90, 60, 3));
  write_file(s.stored, stored);
  write("a.png", a);
  write("a again.png", a);            // the same bytes inside the folder
  write("b.jpg", b);
  write("stored copy.png", stored);   // the same bytes as a stored asset
  write("corrupt.png", "\x89PNG\r\n\x1a\nnot really");
  write("plain text.jpg", "hello");
  write("gone.png", fx::png(fx::scene(64, 48, 4)));  // new, deleted before its decision
  write("sub/gone copy.jpg", b);      // the same bytes as b.jpg, deleted before its decision
  write("sub/c.webp", fx::webp(fx::scene(50, 40, 5)));
  write("sub/d.bmp", fx::bmp(fx::photo(40, 30, 6)));
  write("sub/a third time.png", a);
  s.vanish = {s.folder / "gone.png", s.folder / "sub/gone copy.jpg"};
  return s;
}

// The folder through import_folder, removing the vanishing files between
// their preparation and their decision.
Outcome import_tree(const fs::path& root, std::size_t workers) {
  lt::TestLibrary lib;
  const Sources s = write_sources(root);
  EXPECT_TRUE(import_file(lib.paths(), lib.db(), s.stored, false));
  const std::vector<fs::path> walk = folder_image_files(s.folder);
  BatchOptions options{.workers = workers, .before_decision = [&](std::size_t i) {
                         for (const auto& v : s.vanish)
                           if (walk[i] == v) fs::remove(v);
                       }};
  Answers answers;
  for (auto& a : import_folder(lib.paths(), lib.db(), s.folder, options)) answers.emplace_back(answers.size(), a);
  return outcome_of(lib, root, answers);
}

// A list through import_batch: every answer, failures included.
Outcome import_list(const fs::path& root, std::size_t workers) {
  lt::TestLibrary lib;
  const Sources s = write_sources(root);
  EXPECT_TRUE(import_file(lib.paths(), lib.db(), s.stored, false));
  write_file(root / "drawing.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)");
  const std::vector<fs::path> files = {
      s.folder / "a.png",         s.folder / "corrupt.png",       root / "missing.png",
      s.folder / "a again.png",   s.folder / "gone.png",          s.folder / "b.jpg",
      s.folder / "sub/gone copy.jpg", root / "drawing.svg",       s.folder / "stored copy.png",
      s.folder / "plain text.jpg", s.folder / "sub/d.bmp",        root / "drawing.svg",
  };
  Answers answers;
  import_batch(
      lib.paths(), lib.db(), files, false,
      [&](std::size_t i, Result<records::AssetRecord> a) {
        answers.emplace_back(i, std::move(a));
        return true;
      },
      BatchOptions{.workers = workers, .before_decision = [&](std::size_t i) {
                     for (const auto& v : s.vanish)
                       if (files[i] == v) fs::remove(v);
                   }});
  EXPECT_EQ(answers.size(), files.size());
  return outcome_of(lib, root, answers);
}

struct DifferentialCase {
  std::string name;
  Outcome (*run)(const fs::path&, std::size_t);
  std::size_t stored_answers;  // answers that name an asset
  std::size_t rows;
};

void PrintTo(const DifferentialCase& c, std::ostream* os) { *os << lt::case_label(c.name); }

class BatchDifferential : public ::testing::TestWithParam<DifferentialCase> {};

TEST_P(BatchDifferential, SeveralWorkersGiveWhatOneGives) {
  const auto& c = GetParam();
  lt::TempDir one, several;
  const Outcome sequential = c.run(one.path(), 1);
  const Outcome parallel = c.run(several.path(), 4);
  EXPECT_EQ(parallel, sequential);
  std::size_t stored = 0;
  for (const auto& a : sequential.answers) stored += a.find(": asset ") != std::string::npos;
  EXPECT_EQ(stored, c.stored_answers);
  EXPECT_EQ(sequential.rows.size(), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Imports, BatchDifferential,
    ::testing::Values(
        // stored + a, b, gone, c, d; the copies answer a, b or the stored asset
        DifferentialCase{"folder through import_folder", import_tree, 8, 6},
        // stored + a, gone, b, svg, d; failures: corrupt, missing, gone copy, text
        DifferentialCase{"list through import_batch", import_list, 8, 6}));

// Large flat pictures: cheap to make, costly to decode.
TEST(BatchMemory, FiftyLargePicturesStayWithinTheDecodeBudget) {
  constexpr std::uint32_t kWidth = 2400, kHeight = 1600;
  constexpr std::uint64_t kDecoded = std::uint64_t{kWidth} * kHeight * 4;
  lt::TestLibrary lib;
  lt::TempDir dir;
  // One encode; the copies differ after the picture's end, so each is new.
  const std::string picture = fx::png(fx::flat(kWidth, kHeight, 40, 90, 160));
  std::vector<fs::path> files;
  for (int i = 0; i < 50; ++i) {
    files.push_back(dir.path() / fmt::format("large{:02}.png", i));
    write_file(files.back(), picture + fmt::format("{:04}", i));
  }
  const auto rss_mib = [](std::string_view key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    return 0.0;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const double before = rss_mib("VmRSS:");
  std::size_t stored = 0;
  import_batch(
      lib.paths(), lib.db(), files, false,
      [&](std::size_t, Result<records::AssetRecord> a) {
        EXPECT_TRUE(a) << (a ? "" : a.error().display());
        stored += a.has_value();
        return true;
      },
      BatchOptions{.workers = 8, .decoded_bytes = 2 * kDecoded});
  const double grown = rss_mib("VmHWM:") - before;
  EXPECT_EQ(stored, files.size());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 50);
  // The budget of two decoded pictures (29 MiB) and 24 MiB for everything
  // else; eight pictures at once come to about 100 MiB.
  const double bound = 2.0 * kDecoded / (1 << 20) + 24;
  EXPECT_LT(grown, bound) << "peak grew by " << grown << " MiB";
}

// A relocation closing the gate mid-batch: the files prepared with a pass
// are imported, the batch stops at the first refused one, and whatever was
// prepared after it leaves nothing behind.
TEST(BatchGate, AGateClosedMidBatchEndsTheFolderImportWithoutStrayFiles) {
  lt::TestLibrary lib;
  lt::TempDir dir;
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) write_file(dir / fmt::format("p{:02}.png", i), fx::png(fx::scene(48, 32, i)));
  std::optional<Result<db::Closure>> closure;
  std::thread closer;
  const BatchOptions options{.workers = 3, .before_decision = [&](std::size_t i) {
                               if (i != 2) return;
                               closer = std::thread([&] { closure.emplace(lib.db().write_gate().close_for_relocation()); });
                               // Closed before any later file asks for its pass.
                               while (!lib.db().write_gate().is_closed()) std::this_thread::yield();
                             }};
  const auto assets = import_folder(lib.paths(), lib.db(), dir.path(), options);
  closer.join();
  ASSERT_TRUE(closure && *closure);
  // Files 0 to 2 held passes; at most six more (the window) had theirs.
  EXPECT_GE(assets.size(), 3u);
  EXPECT_LE(assets.size(), 9u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), static_cast<std::int64_t>(assets.size()));
  EXPECT_EQ(lib.files_under("images"), assets.size());
  EXPECT_EQ(lib.files_under("thumbnails"), assets.size());
  const fs::path journal = lib.paths().root / kImportJournalFolder;
  EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
}

}  // namespace
}  // namespace lumenarch::core::ingest
