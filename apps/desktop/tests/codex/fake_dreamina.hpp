#pragma once
// The fake `dreamina` of tests/fixtures/bin driven from a test: the scenario
// folder it reads per call, the log it writes per call, and a temporary
// folder of the test's own in TMPDIR, where the runs make their download
// folders.
#include <string>
#include <vector>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "support/fake_tool.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::testing {

namespace fs = std::filesystem;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;

inline const std::string kFakeDreamina = (fs::path(LUMENARCH_FIXTURES_DIR) / "bin" / "dreamina").string();

struct FakeDreamina : lumenarch::testing::FakeToolState {
  TempDir tmp;
  ScopedEnv binary_env{"LUMENARCH_DREAMINA_BINARY", kFakeDreamina.c_str()};
  ScopedEnv state_env{"FAKE_DREAMINA_STATE", state.path().c_str()};
  ScopedEnv log_env{"FAKE_DREAMINA_LOG", (state.path() / "log").c_str()};
  ScopedEnv tmp_env{"TMPDIR", tmp.path().c_str()};

  // The arguments of call `i` (0-based).
  std::vector<std::string> argv(std::size_t i) const {
    const std::vector<json::Value> all = calls();
    std::vector<std::string> out;
    for (const auto& v : all.at(i)["argv"].as_array()) out.push_back(v.as_string());
    return out;
  }

  // The download folders left in the temporary folder.
  std::vector<fs::path> left() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("lumenarch-dreamina-") || name.starts_with("lumenarch-video-")) out.push_back(e.path());
    }
    return out;
  }

  // Makes the clip of `seconds` that the fake's mp4 copies, before any run.
  void prepare_clip(const std::string& seconds) const {
    auto r = base::process::run(base::process::Command(kFakeDreamina, {"make-clip", seconds}), std::chrono::seconds(60));
    if (!r || !r->status.success()) throw std::runtime_error("the fake could not make its clip");
  }
};

}  // namespace lumenarch::codex::testing
