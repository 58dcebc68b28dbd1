// The rare-word search of a large library right after a restart: a library
// of 250,000 assets (or the number given as the first argument) is
// generated, the program fills its search structures on a first start, and
// then it is started again several times, with the library's pages in the
// page cache (warm) and dropped from it (cold). Each start reports the time
// to "bridge listening", the first search_assets call made at once after
// that line, and the median of the calls after it. Goal: the first call
// within 50 ms, cold or warm.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "must.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace db = lumenarch::db;
using Clock = std::chrono::steady_clock;
using lumenarch::testing::app_data;
using lumenarch::testing::BridgeClient;
using lumenarch::testing::DesktopInstance;
using namespace std::chrono_literals;

namespace {

int kAssets = 250'000;
constexpr double kGoalMs = 50;
constexpr int kRounds = 3;
constexpr int kLaterCalls = 20;
constexpr const char* kSearch = R"({"query":"zebracorn","limit":100})";

using lumenarch::bench::die;
using lumenarch::bench::must;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Names of made-up words, four caption sections each for 80 % of the
// assets, a source address for 30 %; "zebracorn" is in three captions only.
void build_library(const fs::path& file) {
  auto state = must(db::open_state(file, std::make_shared<db::WriteGate>()), "open");
  must(db::migrate(*state), "migrate");
  std::mt19937_64 rng(7);
  static const char* syll[] = {"ka", "lo", "mi", "ren", "sa", "to", "vu", "ne", "qi", "dor",
                               "pel", "ari", "mon", "sul", "tek", "bri", "osh", "ul", "fen", "zor"};
  std::vector<std::string> words;
  while (words.size() < 3000) {
    std::string w;
    for (int i = 2 + static_cast<int>(rng() % 3); i > 0; --i) w += syll[rng() % 20];
    words.push_back(w);
  }
  auto phrase = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + words[rng() % words.size()];
    return out;
  };
  auto conn = state->lock();
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  int rare_left = 3;
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = fmt::format("A{:07}", i);
    std::optional<std::string> url;
    if (rng() % 10 < 3) url = fmt::format("https://{}.example/{}", words[rng() % words.size()], i);
    must(conn->execute("INSERT INTO assets (id, name, ext, store_path, size, width, height, source, source_url, "
                       "created_at) VALUES (?1, ?2, 'png', ?3, 1000, 64, 64, 'imported', ?4, ?5)",
                       id, phrase(3), fmt::format("/lib/images/{}.png", id), url,
                       static_cast<std::int64_t>(1'700'000'000 + i)),
         "asset");
    if (rng() % 10 < 8) {
      std::string sections;
      for (int s = 0; s < 4; ++s) {
        std::string body = phrase(14);
        if (s == 2 && rare_left > 0 && i % (kAssets / 3) == 11) {
          body += " zebracorn";
          --rare_left;
        }
        sections += fmt::format("{}{{\"title\":\"t\",\"body\":\"{}\"}}", s ? "," : "", body);
      }
      must(conn->execute("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, 'caption', "
                         "?3, 1)",
                         "C" + id, id, fmt::format("{{\"text\":\"{}\",\"sections\":[{}]}}", phrase(8), sections)),
           "caption");
    }
  }
  must(tx.commit(), "commit");
  must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// Drops the library's pages from the page cache (they are clean once the
// program has closed it).
void drop_cached_pages(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = file.native() + suffix;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct Start {
  double listening_ms, first_ms, later_median_ms;
};

Start start_and_search(const fs::path& home, const fs::path& socket) {
  const auto t0 = Clock::now();
  DesktopInstance inst(home, socket);
  if (!inst.wait_for_output("bridge listening on", 1, 120s)) die("no bridge:\n" + inst.output());
  Start s{};
  s.listening_ms = ms_since(t0);
  BridgeClient c(socket);
  if (!c.connected()) die("cannot connect");
  const auto t1 = Clock::now();
  auto first = c.request("search_assets", kSearch, 120s);
  s.first_ms = ms_since(t1);
  if (!first.ok || !first.value.is_array() || first.value.as_array().size() != 3)
    die("unexpected answer: " + first.json + first.error);
  std::vector<double> later;
  for (int i = 0; i < kLaterCalls; ++i) {
    const auto t = Clock::now();
    auto a = c.request("search_assets", kSearch, 120s);
    later.push_back(ms_since(t));
    if (!a.ok) die("search failed: " + a.error);
  }
  std::sort(later.begin(), later.end());
  s.later_median_ms = later[later.size() / 2];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kAssets = std::max(1000, std::atoi(argv[1]));
  lumenarch::testing::TempDir home;
  const fs::path socket = home / "b.sock";
  const fs::path file = app_data(home.path()) / "library.db";
  fs::create_directories(file.parent_path());

  auto t = Clock::now();
  build_library(file);
  std::printf("library of %d assets generated in %.1f s (%.0f MB)\n", kAssets, ms_since(t) / 1000,
              static_cast<double>(fs::file_size(file)) / 1e6);

  t = Clock::now();
  {
    DesktopInstance first(home.path(), socket);
    if (!first.wait_for_output("auxiliary structures filled", 1, 1800s)) die("not filled:\n" + first.output());
  }
  std::printf("first start filled the search structures in %.1f s (%.0f MB)\n", ms_since(t) / 1000,
              static_cast<double>(fs::file_size(file)) / 1e6);

  std::printf("%-6s %5s %14s %14s %18s\n", "cache", "round", "listening ms", "first call ms", "later median ms");
  bool met = true;
  for (const bool cold : {false, true}) {
    for (int round = 1; round <= kRounds; ++round) {
      if (cold) drop_cached_pages(file);
      const Start s = start_and_search(home.path(), socket);
      met = met && s.first_ms <= kGoalMs;
      std::printf("%-6s %5d %14.1f %14.1f %18.2f\n", cold ? "cold" : "warm", round, s.listening_ms, s.first_ms,
                  s.later_median_ms);
    }
  }
  std::printf("goal: first call within %.0f ms after \"bridge listening\", cold and warm: %s\n", kGoalMs,
              met ? "met" : "NOT met");
  return 0;
}
