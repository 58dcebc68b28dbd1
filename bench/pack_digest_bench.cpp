// The digest check of a model file against sha256sum on the same file: a
// pack's model files (737 MB) are hashed before every server launch, so the
// check must cost no more than the system tool (within 10 %).
//
//   pack_digest_bench [folder] [MiB]     (default: the temporary folder, 700)
//
// Each side runs three times after one warm-up read; the best times count.
// Exit status 1 when the check is more than 10 % slower.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "core/classification/pack.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 700;
  const fs::path file = folder / "pack-digest-bench.bin";

  {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out) {
      fmt::print(stderr, "cannot write {}\n", file.string());
      return 2;
    }
  }

  lumenarch::base::process::Command sum("sha256sum", {file.string()});
  std::string expected;
  double tool = 1e9, ours = 1e9;
  for (int round = 0; round < 4; ++round) {
    const auto t0 = Clock::now();
    auto out = lumenarch::base::process::run(sum);
    const double t = seconds_since(t0);
    if (!out || !out->status.success()) {
      fmt::print(stderr, "sha256sum failed\n");
      return 2;
    }
    expected = out->stdout_data.substr(0, 64);
    if (round > 0) tool = std::min(tool, t);
  }
  for (int round = 0; round < 4; ++round) {
    const auto t0 = Clock::now();
    auto s = lumenarch::core::classification::verify_file_sha256(file, expected);
    const double t = seconds_since(t0);
    if (!s) {
      fmt::print(stderr, "digest differs from sha256sum's: {}\n", s.error().display());
      return 2;
    }
    if (round > 0) ours = std::min(ours, t);
  }
  fs::remove(file);
  const double ratio = ours / tool;
  fmt::print("{} MiB: sha256sum {:.3f} s, verify_file_sha256 {:.3f} s, ratio {:.3f}\n", mib, tool, ours, ratio);
  return ratio <= 1.10 ? 0 : 1;
}
