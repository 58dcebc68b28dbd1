// Import benchmark: generated JPEG and PNG pictures (12 MP and 1 MP, a
// quarter each) imported into an empty library on every core, then imported
// again (every file a duplicate). Prints images per second, peak resident
// memory, and the single-worker media pipeline (probe, decode, thumbnail,
// hash, colours) on a sample of the same files as the yardstick.
//
//   import_bench [--count N] [--threads T] [--dir PATH] [--keep] [--sync-normal]
//
// --keep leaves the generated files for the next run (the library is made
// afresh each time); --sync-normal runs the library connection with
// PRAGMA synchronous=NORMAL, to show what the per-commit WAL flush costs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/ingest/ingest.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "media/codec.hpp"
#include "media/color.hpp"
#include "media/phash.hpp"
#include "media/probe.hpp"
#include "media/thumb.hpp"
#include "peak_memory.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace stdfs = std::filesystem;
using namespace lumenarch;
namespace lt = lumenarch::testing;
namespace images = lumenarch::testing::images;
using Clock = std::chrono::steady_clock;

namespace {

// Generation and the pipeline sample both read this table, so a change to a size or format here
// alters the files and the yardstick together.
struct Kind {
  const char* label;
  std::uint32_t w, h;
  bool png;
};
// The position in this table is what File::kind holds. The modulus in main and the sampling loop
// both use a literal 4, so adding or removing a row means changing those too.
constexpr Kind kKinds[] = {
    {"12 MP JPEG", 4000, 3000, false},
    {"12 MP PNG", 4000, 3000, true},
    {"1 MP JPEG", 1152, 864, false},
    {"1 MP PNG", 1152, 864, true},
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs body once for each index below n, handing indices out one at a time so that slow 12 MP
// files do not hold up a fixed share of the work. It returns only after all the threads have
// joined, which keeps the references captured by body valid. An exception that leaves body ends
// the process, because it would escape a thread function.
template <class F>
void parallel(int threads, std::size_t n, F&& body) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Each worker stops at its first claim that is not below n, so the counter overshoots: 5
      // items on 2 threads leave it at 7.
      for (std::size_t k; (k = next++) < n;) body(k);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  // hardware_concurrency may return 0 when the number is unknown; the maximum turns that into one
  // worker.
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The process id keeps simultaneous runs apart. It also changes from run to run, so files left
  // by --keep are found again only when the same --dir is passed.
  stdfs::path dir = stdfs::temp_directory_path() / ("lumenarch-import-bench-" + std::to_string(getpid()));
  bool keep = false;
  bool sync_normal = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches no branch and is ignored, as are unknown
    // arguments.
    if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--sync-normal") sync_normal = true;
  }
  const stdfs::path src = dir / "src";
  stdfs::create_directories(src);

  struct File {
    stdfs::path path;
    int kind;
  };
  std::vector<File> files;
  for (int i = 0; i < count; ++i) {
    // Kinds alternate through the list, so any stretch of indices is a mix of sizes; a count of 10
    // gives 3, 3, 2 and 2 files.
    const int k = i % 4;
    files.push_back({src / ("img" + std::to_string(i) + (kKinds[k].png ? ".png" : ".jpg")), k});
  }
  const auto gen_start = Clock::now();
  std::atomic<bool> gen_failed{false};
  parallel(threads, files.size(), [&](std::size_t i) {
    const File& f = files[i];
    // Files kept from an earlier run are reused by name alone; their content is not compared with
    // what would be generated now.
    if (stdfs::exists(f.path)) return;
    const Kind& k = kKinds[f.kind];
    const media::Image img = images::photo(k.w, k.h, static_cast<int>(i));
    // Written under another name and renamed when complete, so an interrupted run cannot leave
    // half a picture that the existence test above would accept.
    const stdfs::path tmp = f.path.string() + ".part";
    try {
      if (k.png) images::write_png(img, tmp);
      else lt::write_file(tmp, images::jpeg(img, 90));
      stdfs::rename(tmp, f.path);
    } catch (const std::exception& e) {
      // exchange returns the previous value, so only the first failing worker prints; the rest
      // carry on with their files.
      if (!gen_failed.exchange(true)) std::fprintf(stderr, "%s\n", e.what());
    }
  });
  if (gen_failed) {
    std::fprintf(stderr, "generating the pictures failed\n");
    return 1;
  }
  double total_bytes = 0;
  for (const auto& f : files) total_bytes += static_cast<double>(stdfs::file_size(f.path));
  std::printf("generated %d files (12 MP and 1 MP, JPEG q90 and PNG), %.2f GB, in %.0f s (%s)\n", count,
              total_bytes / 1e9, seconds_since(gen_start), src.c_str());

  // Yardstick: the media pipeline on one worker over a sample of each kind.
  const int sample_each = std::max(2, count / 40);
  double pipeline_total = 0;
  int sampled = 0;
  std::printf("\nmedia pipeline on one worker (probe, decode, thumbnail, hash, colours), %d files per kind:\n",
              sample_each);
  for (int k = 0; k < 4; ++k) {
    double ms = 0;
    int n = 0;
    for (const auto& f : files) {
      // Files are taken in index order until the kind has its sample. The default 1000 files give
      // 1000 / 40 = 25 per kind, and counts below 120 fall to the minimum of 2.
      if (f.kind != k || n == sample_each) continue;
      const auto s = Clock::now();
      auto probe = media::probe::probe_media(f.path);
      auto img = media::decode_file(f.path);
      if (!probe || !img) {
        std::fprintf(stderr, "pipeline failed on %s\n", f.path.c_str());
        return 1;
      }
      (void)media::thumb::thumbnail_from_image(*img, dir / "pipeline-thumb.jpg");
      (void)media::phash::dhash(*img);
      (void)media::color::dominant_colors(*img);
      // The time includes reading the file and writing the thumbnail, not just computation.
      ms += std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      ++n;
    }
    std::printf("  %-11s mean %8.1f ms\n", kKinds[k].label, ms / n);
    // Averaging the four means gives each kind equal weight, whatever its sample size.
    pipeline_total += ms / n;  // the mix has a quarter of each kind
    ++sampled;
  }
  const double pipeline_mean_ms = pipeline_total / sampled;
  // One worker does 1000 / mean images per second, and the goal is 80% of that times the workers.
  // A mean of 100 ms on 8 threads gives 0.8 * 8 * 10 = 64 images/s.
  const double goal_rate = 0.8 * threads * 1000.0 / pipeline_mean_ms;
  std::printf("  mixed mean %.1f ms per image -> %.2f images/s per worker\n", pipeline_mean_ms,
              1000.0 / pipeline_mean_ms);

  // The same pipeline over every file on all workers at once: what the
  // machine gives right now, so the store's own cost shows apart from load.
  std::atomic<int> pipeline_failures{0};
  const auto par_start = Clock::now();
  parallel(threads, files.size(), [&](std::size_t i) {
    auto probe = media::probe::probe_media(files[i].path);
    auto img = media::decode_file(files[i].path);
    if (!probe || !img) {
      ++pipeline_failures;
      return;
    }
    (void)media::thumb::thumbnail_from_image(*img, dir / ("pipeline-thumb-" + std::to_string(i % threads) + ".jpg"));
    (void)media::phash::dhash(*img);
    (void)media::color::dominant_colors(*img);
  });
  const double par_rate = count / seconds_since(par_start);
  std::printf("  the same pipeline on %d workers over all %d files: %.2f images/s\n", threads, count, par_rate);

  // A library left in a kept directory would turn the first import into a pass over duplicates, so
  // it has to go before the new one is opened.
  stdfs::remove_all(dir / "library");
  auto library = lt::open_library(dir / "library");
  if (!library) {
    std::fprintf(stderr, "library setup failed: %s\n", library.error().display().c_str());
    return 1;
  }
  const auto& paths = library->paths;
  auto& db = library->db;

  // Times one import pass over all the files, with every worker sharing the same connection
  // object. The order of the two calls below matters: the first pass fills the library that the
  // second needs in order to meet duplicates. The peak is reset before the clock starts so that
  // the earlier pipeline work is not counted in it.
  auto run = [&](const char* label) {
    std::atomic<int> failures{0};
    reset_peak();
    const auto start = Clock::now();
    parallel(threads, files.size(), [&](std::size_t i) {
      auto r = core::ingest::import_file(paths, *db, files[i].path, false);
      if (!r) {
        // The post-increment yields 0 for one worker only, so a single error is printed while all
        // of them are counted.
        if (failures++ == 0) std::fprintf(stderr, "import failed: %s\n", r.error().display().c_str());
      }
    });
    const double secs = seconds_since(start);
    const double rate = count / secs;
    std::printf("%-26s %7.2f s  %8.2f images/s  peak RSS %7.0f MiB  failures %d\n", label, secs, rate, peak_mib(),
                failures.load());
    return rate;
  };
  if (sync_normal) {
    // The block releases the lock before any import starts.
    auto lock = db->lock();
    (void)lock->execute_batch("PRAGMA synchronous=NORMAL;");
  }
  std::printf("\nimport of %d files with %d threads into an empty library (synchronous=%s):\n", count, threads,
              sync_normal ? "NORMAL" : "FULL, the connection's default");
  const double first = run("first import (all new)");
  const double second = run("second import (all dups)");
  {
    auto lock = db->lock();
    auto n = lock->query_row("SELECT COUNT(*) FROM assets", [](db::Row r) { return r.get_i64(0); });
    // -1 marks a failed query, which keeps it distinct from an empty library's 0.
    std::printf("assets in library: %lld\n", n ? static_cast<long long>(*n) : -1LL);
  }
  // Dividing the goal by 0.8 recovers the full pipeline rate. With a goal of 64 the full rate is
  // 80, so a first import at 60 images/s prints 75% and NOT met.
  std::printf("\ngoal 1: first import >= 80%% of pipeline x %d workers = %.2f images/s: %.2f (%s, %.0f%% of pipeline x workers)\n",
              threads, goal_rate, first, first >= goal_rate ? "met" : "NOT met", 100.0 * first / (goal_rate / 0.8));
  std::printf("        first import / parallel pipeline measured on this machine now: %.0f%%\n", 100.0 * first / par_rate);
  std::printf("goal 2: second import >= 10x the first: %.1fx (%s)\n", second / first,
              second >= 10 * first ? "met" : "NOT met");
  // This removes the whole directory, including one named with --dir and anything else stored in
  // it. The early error returns above skip it and leave the files behind.
  if (!keep) stdfs::remove_all(dir);
  return 0;
}
