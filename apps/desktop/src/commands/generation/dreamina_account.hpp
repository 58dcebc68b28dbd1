#pragma once
// What the Dreamina tool can do for this user: health (installed and signed
// in, kept for two minutes), the video models of a mode, a task's credit
// cost and the account's balance, each asked of the tool itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::commands::dreamina_account {

inline constexpr std::string_view kNotFoundReason = "未检测到 dreamina CLI（点「一键安装」自动下载并校验）";
inline constexpr std::string_view kSignedOutReason = "Lumenarch 的即梦未登录，请在设置中登录";

struct VideoModel {
  std::string model_version;
  std::vector<std::string> resolutions;
  unsigned min_duration = 0;
  unsigned max_duration = 0;

  bool operator==(const VideoModel&) const = default;
  void to_json(json::Writer& w) const;
};

// The pieces of the "--model_version" line of a help text.
std::vector<std::string> supported_values(std::string_view help);
// The entry of a known model; `supported` is unused by the entry itself.
VideoModel model_entry(std::string_view model, std::string_view help, const std::vector<std::string>& supported);
// The known models among the help text's supported values, in table order.
std::vector<VideoModel> video_models_from_help(std::string_view help);

// The first JSON value in `text`.
Result<json::Value> read_json_answer(std::string_view text);
// The credit of task `submit_id` in a list answer, searched depth first.
std::optional<double> find_task_credit(const json::Value& v, std::string_view submit_id);
bool valid_submit_id(std::string_view id);

// One run of the tool within 30 s: its standard output, or a fixed message.
boost::asio::awaitable<Result<std::string>> run_query(shell::Runtime& rt, std::vector<std::string> args);

struct HealthArgs {
  std::optional<bool> force;
  static const ArgsInfo& args();
};
struct VideoModelsArgs {
  std::string kind;
  static const ArgsInfo& args();
};
struct TaskCreditArgs {
  std::string submit_id;
  static const ArgsInfo& args();
};

void dreamina_health(shell::CommandCall call);          // HealthArgs
void dreamina_video_models(shell::CommandCall call);    // VideoModelsArgs
void dreamina_task_credit(shell::CommandCall call);     // TaskCreditArgs
void dreamina_credit_balance(shell::CommandCall call);

}  // namespace lumenarch::commands::dreamina_account
