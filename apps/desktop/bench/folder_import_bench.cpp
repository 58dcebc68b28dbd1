// Folder import against a shell pipeline doing the same work: import_folder
// of generated 12 MP photos into an empty library, then `xargs -P N` running
// cp, sha256sum and vipsthumbnail on every file. Prints images per second for
// both and their ratio.
//
//   folder_import_bench [--count N] [--workers W] [--dir PATH] [--keep]
//
// --workers sets the import's workers and the pipeline's -P (default: one
// per core); --keep leaves the generated photos for the next run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ingest/folder.hpp"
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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool on_path(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string quoted(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  stdfs::path dir = stdfs::temp_directory_path() / ("lumenarch-folder-bench-" + std::to_string(getpid()));
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--workers" && i + 1 < argc) workers = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
  }
  const stdfs::path src = dir / "photos";
  stdfs::create_directories(src);

  std::vector<stdfs::path> files;
  for (int i = 0; i < count; ++i) files.push_back(src / ("photo" + std::to_string(i) + ".jpg"));
  const auto gen_start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> gen;
  for (unsigned t = 0; t < std::min(workers, 3u); ++t) {
    gen.emplace_back([&] {
      for (std::size_t k; (k = next++) < files.size();) {
        if (stdfs::exists(files[k])) continue;
        const stdfs::path tmp = files[k].string() + ".part";
        lt::write_file(tmp, images::jpeg(images::photo(4000, 3000, static_cast<int>(k)), 90));
        stdfs::rename(tmp, files[k]);
      }
    });
  }
  for (auto& t : gen) t.join();
  double bytes = 0;
  for (const auto& f : files) bytes += static_cast<double>(stdfs::file_size(f));
  std::printf("%d photos of 4000x3000 (JPEG q90), %.2f GB, ready in %.0f s (%s); %u workers, %u cores\n", count,
              bytes / 1e9, seconds_since(gen_start), src.c_str(), workers, std::thread::hardware_concurrency());

  stdfs::remove_all(dir / "library");
  auto library = lt::open_library(dir / "library");
  if (!library) {
    std::fprintf(stderr, "library setup failed: %s\n", library.error().display().c_str());
    return 1;
  }
  reset_peak();
  const auto start = Clock::now();
  const auto assets = core::ingest::import_folder(library->paths, *library->db, src,
                                                  core::ingest::BatchOptions{.workers = workers});
  const double import_secs = seconds_since(start);
  const double import_rate = count / import_secs;
  std::printf("import_folder        %7.2f s  %7.2f images/s  peak RSS %6.0f MiB  stored %zu\n", import_secs,
              import_rate, peak_mib(), assets.size());
  if (assets.size() != files.size()) std::fprintf(stderr, "only %zu of %d files imported\n", assets.size(), count);

  if (!on_path("vipsthumbnail")) {
    std::printf("pipeline             skipped: vipsthumbnail is not installed (Debian package libvips-tools)\n");
  } else {
    const stdfs::path out = dir / "pipeline";
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    const stdfs::path list = dir / "list";
    {
      std::ofstream l(list, std::ios::binary);
      for (const auto& f : files) l << f.string() << '\0';
    }
    const std::string cmd = "xargs -0 -n 1 -P " + std::to_string(workers) + " sh -c 'cp \"$1\" " + quoted(out) +
                            "/ && sha256sum \"$1\" >/dev/null && vipsthumbnail \"$1\" -s 480 -o " +
                            quoted(out / "%s_thumb.jpg") + "' _ < " + quoted(list);
    const auto pipe_start = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double pipe_secs = seconds_since(pipe_start);
    if (rc != 0) {
      std::fprintf(stderr, "pipeline failed (%d)\n", rc);
      return 1;
    }
    const double pipe_rate = count / pipe_secs;
    std::printf("xargs -P %-3u pipeline %7.2f s  %7.2f images/s  (cp, sha256sum, vipsthumbnail -s 480)\n", workers,
                pipe_secs, pipe_rate);
    std::printf("import_folder / pipeline: %.2f\n", import_rate / pipe_rate);
    stdfs::remove_all(out);
  }
  stdfs::remove_all(dir / "library");
  if (!keep) stdfs::remove_all(dir);
  return 0;
}
