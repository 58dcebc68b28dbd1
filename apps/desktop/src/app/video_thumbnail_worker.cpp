/*
 * Checks the worker's command line and hands it to the native extractor, whose result becomes the
 * return value. A bad command line is turned away before the extractor is called.
 */
#include "app/video_thumbnail_worker.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "../../native/video_thumbnail.h"

namespace lumenarch::app {
namespace {

constexpr int kBadArguments = 2;

// "+"? digits, nothing else, within u32, then 1..1024.
bool parse_max_edge(std::string_view s, std::uint32_t& out) {
  // from_chars accepts no plus sign, so one is dropped here; "++5" still fails the digit test.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 4294967296 passes the test above and fails here.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (v < 1 || v > 1024) return false;
  out = v;
  return true;
}

}  // namespace

int video_thumbnail_worker(int argc, char** argv) {
  if (argc != 5) return kBadArguments;
  std::uint32_t max_edge = 0;
  if (!parse_max_edge(argv[4], max_edge)) return kBadArguments;
  // Arguments arrive NUL-terminated, so only their encoding needs a check.
  if (!base::utf8::is_valid(argv[2]) || !base::utf8::is_valid(argv[3])) return kBadArguments;
  return lumenarch_video_thumbnail(argv[2], argv[3], max_edge);
}

}  // namespace lumenarch::app
