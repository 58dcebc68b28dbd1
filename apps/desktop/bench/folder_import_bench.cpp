// Folder import against a shell pipeline doing the same work: the
// import_folder command of a running lumenarch-desktop, called over its
// bridge as the page calls it, importing generated 12 MP photos into an
// empty library; then `xargs -P N` running cp, sha256sum and vipsthumbnail
// on every file. The two alternate over several rounds in one run, so the
// machine's load weighs on both alike; prints images per second of each
// round, the ratio of the medians and whether it reaches the goal (0.8).
//
//   folder_import_bench [--count N] [--rounds R] [--workers W] [--dir PATH] [--keep]
//
// --workers sets the pipeline's -P (default: one per core, as the import's
// workers); --keep leaves the generated photos for the next run.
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

#include "json/value.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace stdfs = std::filesystem;
using namespace lumenarch;
namespace lt = lumenarch::testing;
namespace images = lumenarch::testing::images;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The program's resident memory at its peak (VmHWM), in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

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
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--workers" && i + 1 < argc) workers = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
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

  const bool with_pipeline = on_path("vipsthumbnail");
  if (!with_pipeline) {
    std::fprintf(stderr, "vipsthumbnail is not installed (Debian package libvips-tools): nothing to compare with\n");
    return 1;
  }
  const stdfs::path out = dir / "pipeline";
  const stdfs::path list = dir / "list";
  {
    std::ofstream l(list, std::ios::binary);
    for (const auto& f : files) l << f.string() << '\0';
  }
  const std::string pipeline = "xargs -0 -n 1 -P " + std::to_string(workers) + " sh -c 'cp \"$1\" " + quoted(out) +
                               "/ && sha256sum \"$1\" >/dev/null && vipsthumbnail \"$1\" -s 480 -o " +
                               quoted(out / "%s_thumb.jpg") + "' _ < " + quoted(list);
  std::string args;
  {
    json::Writer w(args);
    w.write(json::Value(json::Object{{"path", json::Value(src.string())}}));
  }

  std::vector<double> import_rates, pipe_rates;
  for (int round = 1; round <= rounds; ++round) {
    // A new program and library each round: every photo is new to it.
    double import_rate = 0, peak = 0;
    {
      lt::LibraryApp app;
      if (!app.started()) {
        std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
        return 1;
      }
      const auto start = Clock::now();
      const lt::Answer answer = app.call("import_folder", args, std::chrono::minutes(10));
      const double secs = seconds_since(start);
      if (!answer.ok || answer.json != std::to_string(count)) {
        std::fprintf(stderr, "import_folder answered %s%s\n", answer.json.c_str(), answer.error.c_str());
        return 1;
      }
      import_rate = count / secs;
      peak = peak_rss_mib(app.pid());
    }
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    const auto pipe_start = Clock::now();
    const int rc = std::system(pipeline.c_str());
    const double pipe_secs = seconds_since(pipe_start);
    stdfs::remove_all(out);
    if (rc != 0) {
      std::fprintf(stderr, "pipeline failed (%d)\n", rc);
      return 1;
    }
    const double pipe_rate = count / pipe_secs;
    std::printf("round %d: import_folder %6.2f images/s (program peak RSS %4.0f MiB), pipeline %6.2f images/s: %.2f\n",
                round, import_rate, peak, pipe_rate, import_rate / pipe_rate);
    import_rates.push_back(import_rate);
    pipe_rates.push_back(pipe_rate);
  }
  const double ratio = median(import_rates) / median(pipe_rates);
  std::printf("import_folder over the bridge: median %.2f images/s; xargs -P %u pipeline (cp, sha256sum, "
              "vipsthumbnail -s 480): median %.2f images/s\n",
              median(import_rates), workers, median(pipe_rates));
  std::printf("import_folder / pipeline: %.2f (goal >= 0.80: %s)\n", ratio, ratio >= 0.8 ? "met" : "MISSED");
  if (!keep) stdfs::remove_all(dir);
  return 0;
}
