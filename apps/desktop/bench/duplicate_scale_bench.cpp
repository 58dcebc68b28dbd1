// The exact-duplicate test as the library grows: the import time of one new
// picture with 0 … 10,000 stored files of the same size, first while the
// stored files' digests are not yet kept (every one is hashed once), then
// with them kept, and beside it the plain byte comparison of every candidate
// (a database without the digest table).
//
//   duplicate_scale_bench [--counts 0,1000,10000] [--imports N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "core/ingest/ingest.hpp"
#include "support/images.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace stdfs = std::filesystem;
using namespace lumenarch;
namespace lt = lumenarch::testing;
namespace images = lumenarch::testing::images;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// N stored files of `size` bytes (random, so no two agree), inserted as
// assets in one transaction.
void fill(lt::Library& lib, std::size_t n, std::size_t size) {
  std::mt19937_64 rng(n);
  auto lock = lib.db->lock();
  if (!lock->execute_batch("BEGIN IMMEDIATE")) std::exit(1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = base::ids::new_ulid_string();
    const stdfs::path p = lib.paths.images / "fill" / (id + ".bmp");
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    stdfs::create_directories(p.parent_path());
    lt::write_file(p, bytes);
    auto st = lock->execute(
        "INSERT INTO assets (id, name, ext, store_path, size, width, height, duration, rating, source, created_at, "
        "file_mtime) VALUES (?1, ?1, 'bmp', ?2, ?3, 64, 48, 0, 0, 'imported', 0, 0)",
        id, p.string(), static_cast<std::int64_t>(size));
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().display().c_str());
      std::exit(1);
    }
  }
  if (!lock->execute_batch("COMMIT")) std::exit(1);
}

double import_ms(lt::Library& lib, const stdfs::path& file) {
  const auto t = Clock::now();
  auto r = core::ingest::import_file(lib.paths, *lib.db, file, false);
  const double ms = ms_since(t);
  if (!r) {
    std::fprintf(stderr, "import failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {0, 1000, 10000};
  int imports = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--counts" && i + 1 < argc) {
      counts.clear();
      std::stringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) counts.push_back(std::stoul(part));
    } else if (a == "--imports" && i + 1 < argc) {
      imports = std::atoi(argv[++i]);
    }
  }
  lt::TempDir tmp;
  std::vector<stdfs::path> news;
  for (int k = 0; k <= 2 * imports; ++k) {
    news.push_back(tmp / fmt::format("new{}.bmp", k));
    lt::write_file(news.back(), images::bmp(images::photo(64, 48, 100 + k)));
  }
  const std::size_t size = stdfs::file_size(news.front());
  std::printf("one new %zu-byte picture imported beside N stored files of the same size (ms per import)\n", size);
  std::printf("  %8s %18s %18s %22s\n", "N", "digests not kept", "digests kept", "bytes compared (old)");
  for (std::size_t n : counts) {
    auto lib = lt::open_library(tmp / fmt::format("lib{}", n));
    if (!lib) return 1;
    fill(*lib, n, size);
    const double cold = import_ms(*lib, news[0]);
    std::vector<double> warm;
    for (int k = 1; k <= imports; ++k) warm.push_back(import_ms(*lib, news[k]));
    (void)lib->db->lock()->execute_batch("DROP TABLE lumenarch_aux_file_digests");
    std::vector<double> plain;
    for (int k = imports + 1; k <= 2 * imports; ++k) plain.push_back(import_ms(*lib, news[k]));
    std::printf("  %8zu %18.1f %18.1f %22.1f\n", n, cold, median(warm), median(plain));
  }
  return 0;
}
