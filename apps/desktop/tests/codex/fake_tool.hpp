#pragma once
// What the fake tools of tests/fixtures/bin share: a state folder that holds
// the shell fragment of each call and the log the fake writes, one JSON line
// per call.
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::testing {

struct FakeToolState {
  lumenarch::testing::TempDir state;

  // The shell fragment of call `n` (1, 2, ...) or, with "each", of every
  // call without one of its own.
  void scenario(const std::string& which, const std::string& body) const {
    lumenarch::testing::write_file(state.path() / which, body + "\n");
  }

  // One parsed log line per call so far.
  std::vector<json::Value> calls() const { return lines("log"); }

  // The parsed JSON lines of a file the fake writes into the state folder.
  std::vector<json::Value> lines(const std::string& file) const {
    std::vector<json::Value> out;
    const std::filesystem::path log = state.path() / file;
    if (!std::filesystem::exists(log)) return out;
    const std::string text = lumenarch::testing::read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      auto v = json::parse(std::string_view(text).substr(start, nl - start));
      if (v) out.push_back(std::move(*v));
      start = nl + 1;
    }
    return out;
  }
};

}  // namespace lumenarch::codex::testing
