#pragma once
// Starting classification runs: the start operation every starter shares
// (its refusals, the status reset and the worker spawned), the Vexo key a
// start derives from the settings, and the start-up task that takes up
// pending work every 15 s while automatic processing is on.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "workers/classification/classifier.hpp"

namespace lumenarch::core::library {
struct LibraryPaths;
}
namespace lumenarch::core::settings {
struct AppSettings;
class SettingsState;
}  // namespace lumenarch::core::settings
namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class App;
class Runtime;
}  // namespace lumenarch::shell

namespace lumenarch::workers::classification {

inline constexpr std::string_view kBusy = "已有本地分类或下载任务在运行";
inline constexpr std::string_view kNotInstalled = "请先安装本地分类模型";
inline constexpr std::string_view kLabelUnavailable = "标签不存在或已停用";
inline constexpr std::string_view kAutoPaused = "；自动处理已暂停";

// How often the start-up task looks for work; a test run may shorten it
// with LUMENARCH_TEST_CLASSIFIER_PERIOD_MS.
inline constexpr std::chrono::milliseconds kResumePeriod{15'000};
std::chrono::milliseconds resume_period();

struct RunOptions {
  bool install = false;
  std::optional<std::string> tag_id;     // a label job; none: all labels
  std::optional<std::string> vexo_key;   // present: the run judges through Vexo
  bool pending_only = false;
};

// Present (the key, or empty when none is saved) while the Vexo setting is
// on; absent while it is off. `settings` must carry the stored key
// (SettingsState::get_with_secret).
std::optional<std::string> vexo_key_of(const core::settings::AppSettings& settings);
// The same from the settings state; the credential store is read on the
// blocking pool.
boost::asio::awaitable<std::optional<std::string>> current_vexo_key(shell::Runtime& rt,
                                                                    std::shared_ptr<core::settings::SettingsState> settings);

// Checks the platform, the busy permit, the pack and the label, then resets
// the status, emits it and spawns the worker, which holds the permit for
// the run. On a refusal nothing has changed and the permit is free.
boost::asio::awaitable<Status> start(shell::App& app, std::shared_ptr<LocalClassifier> classifier,
                                     std::shared_ptr<db::DbState> db,
                                     std::shared_ptr<core::library::LibraryPaths> paths, RunOptions options);

// The start-up task; it never ends by itself. The classifier and the
// settings are taken from the application's states once it looks.
boost::asio::awaitable<void> resume_on_startup(shell::App& app, std::shared_ptr<db::DbState> db,
                                               std::shared_ptr<core::library::LibraryPaths> paths);

}  // namespace lumenarch::workers::classification
