// Parses and writes a generated ~20 MB document of mixed records with the
// program's JSON module and with nlohmann::json 3.11, and prints MB/s of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

using namespace lumenarch;
using Clock = std::chrono::steady_clock;

// Asset rows, canvas nodes with payload texts, job records with nested
// options: the shapes the program reads and writes most.
std::string make_document(std::size_t target_bytes) {
  // The fixed seed makes runs comparable: the same build generates the same document each time.
  std::mt19937_64 rng(20260101);
  std::uniform_real_distribution<double> coord(-5000.0, 5000.0);
  std::string out;
  // The size is tested only between records, so the last one runs past the target; the extra 4096
  // bytes leave room for it without a reallocation.
  out.reserve(target_bytes + 4096);
  json::Writer w(out);
  w.begin_object();
  w.key("records");
  w.begin_array();
  // The loop ends on the size of out, so it depends on the writer appending there as records are
  // written.
  for (std::size_t i = 0; out.size() < target_bytes; ++i) {
    switch (i % 3) {
      case 0:
        w.begin_object();
        w.field("id", "01JH" + std::to_string(rng() % 100000000));
        // Mixes multi-byte UTF-8 with quotes that must be escaped, so neither side can treat every
        // string as plain ASCII.
        w.field("name", "素材 " + std::to_string(i) + " \"photo\"");
        w.field("ext", "png");
        w.field("origin_path", "/Users/designer/Pictures/inbox/IMG_" + std::to_string(i) + ".png");
        w.field("store_path", "/Users/designer/Library/images/2026/01/" + std::to_string(i) + ".png");
        w.field("thumb_path", std::optional<std::string>());
        w.field("size", static_cast<std::int64_t>(rng() % 50000000));
        w.field("width", static_cast<std::int64_t>(rng() % 8000));
        w.field("height", static_cast<std::int64_t>(rng() % 8000));
        w.field("duration", std::optional<double>(coord(rng) / 100.0));
        w.field("phash", "a1b2c3d4e5f60718");
        w.field("colors", "[\"#aabbcc\",\"#112233\"]");
        w.field("rating", std::int64_t{3});
        w.field("created_at", static_cast<std::int64_t>(1700000000 + i));
        w.field("reference_count", std::int64_t{0});
        w.field("library_hidden", false);
        w.end_object();
        break;
      case 1:
        w.begin_object();
        w.field("id", "node-" + std::to_string(i));
        w.field("projectId", "p1");
        w.field("threadId", std::optional<std::string>(fmt::format("t{}", i % 17)));
        w.field("kind", "prompt");
        // In the raw string \n is a backslash and a letter, not a line feed. Writing this JSON
        // text as a string value therefore escapes its backslash as well as its quotes.
        w.field("payloadJson", R"({"schema_version":1,"text":"a cat on a sofa\nwarm light","ratio":"16:9"})");
        w.field("x", coord(rng));
        w.field("y", coord(rng));
        w.field("width", 320.0);
        // This double needs 17 significant digits to survive a round trip, unlike the short 320.0
        // above.
        w.field("height", 220.00000000000003);
        // The cast comes before the minus because i is unsigned and negating it directly would
        // wrap. Values run from 0 down to -39.
        w.field("zIndex", -static_cast<std::int64_t>(i % 40));
        w.field("positionLocked", i % 2 == 0);
        w.field("hiddenAt", std::optional<std::int64_t>());
        w.end_object();
        break;
      default:
        w.begin_object();
        w.field("job_id", "job-" + std::to_string(i));
        w.field("provider", "cloud");
        w.field("status", "done");
        w.field("prompt", "一只在窗台上的猫，柔和的晨光，胶片质感");
        w.key("options");
        w.begin_object();
        w.field("count", 4);
        // A full 64-bit unsigned value: about half of them exceed the signed 64-bit maximum.
        w.field("seed", rng());
        w.field("strength", 0.75);
        w.field("refs", std::vector<std::string>{"a.png", "b.jpg", "c.webp"});
        w.end_object();
        w.field("progress", std::vector<double>{0.0, 0.25, 0.5, 1.0});
        w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return out;
}

// Returns the shortest of the rounds, since other load on the machine can only lengthen a run. The
// callable must store its result outside itself, as the callers here do, so that later steps can
// use it.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // 20u << 20 is 20,971,520 bytes, a lower bound for the finished document.
  const std::string doc = make_document(20u << 20);
  const double mb = static_cast<double>(doc.size()) / (1 << 20);
  constexpr int kRounds = 5;

  json::Value ours;
  double ours_parse = best_seconds(kRounds, [&] {
    auto v = json::parse(doc);
    if (!v) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().display().c_str());
      std::exit(1);
    }
    // Keeps the tree for the write benchmark. The move is inside the timed region, as is the
    // assignment on the nlohmann side.
    ours = std::move(*v);
  });
  std::string ours_text;
  double ours_write = best_seconds(kRounds, [&] { ours_text = json::to_string(ours); });

  nlohmann::json theirs;
  // This parse throws on malformed input and nothing catches it, so a failure ends the run here
  // too.
  double theirs_parse = best_seconds(kRounds, [&] { theirs = nlohmann::json::parse(doc); });
  std::string theirs_text;
  double theirs_write = best_seconds(kRounds, [&] { theirs_text = theirs.dump(); });

  std::printf("json_bench: document %.1f MB (%zu bytes), best of %d rounds\n", mb, doc.size(), kRounds);
  // The ratio is their time over ours, so above 1 means the program's module is faster: 0.25 s
  // against 0.10 s prints 2.50x.
  std::printf("  parse  lumenarch %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2fx\n", mb / ours_parse,
              mb / theirs_parse, theirs_parse / ours_parse);
  // Each write rate uses that library's own output size, because the two texts may differ in
  // length. The ratio still compares times alone, so it need not equal the quotient of the two
  // rates.
  std::printf("  write  lumenarch %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2fx\n",
              static_cast<double>(ours_text.size()) / (1 << 20) / ours_write,
              static_cast<double>(theirs_text.size()) / (1 << 20) / theirs_write, theirs_write / ours_write);
  return 0;
}
