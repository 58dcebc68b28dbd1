/*
 * Answers four questions of the interface by running the command line tool and reading its output:
 * is it usable, which video models a mode offers, what a task cost, and what credit is left. A
 * command takes its arguments and the runtime from its frame, then hands a coroutine to run_async.
 * All but the health check go through run_query, which gives text or a fixed message, and then
 * through a pure parser. Health runs the tool itself and shares one cached status with the jimeng
 * code. The parsers touch no process or shared state, so they can be called with plain text.
 */
#include "commands/generation/dreamina_account.hpp"

#include <array>
#include <cmath>

#include "base/utf8.hpp"
#include "commands/frame_async.hpp"
#include "commands/generation/jimeng.hpp"
#include "core/tools/tool_paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"
#include "shell/child_wait.hpp"

namespace lumenarch::commands::dreamina_account {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;
using records::SetupStatus;

namespace {

AppError fail(std::string msg) { return AppError::jimeng(std::move(msg)); }

// The duration limits come from this table alone; the help text supplies resolutions but never
// durations.
struct KnownModel {
  std::string_view name;
  unsigned min_duration;
  unsigned max_duration;
};

// A model missing here is never offered, even when the tool lists it. The order of the rows is the
// order of the answer.
constexpr std::array<KnownModel, 8> kKnownModels{{
    {"seedance2.5", 4, 30},
    {"seedance2.0", 4, 15},
    {"seedance2.0fast", 4, 15},
    {"seedance2.0_vip", 4, 15},
    {"seedance2.0fast_vip", 4, 15},
    {"seedance2.0mini", 4, 15},
    {"seedance1.5pro", 5, 12},
    {"seedance1.0fast", 5, 10},
}};

// The mode becomes the first argument of the tool, so a request must match one of these exactly
// before anything runs.
constexpr std::array<std::string_view, 4> kVideoModes{"text2video", "image2video", "frames2video", "multimodal2video"};
// Searched as substrings of a help line. The order here, not the order in the help, is the order
// of an entry's resolutions.
constexpr std::array<std::string_view, 4> kResolutions{"480p", "720p", "1080p", "4k"};

// The pieces are views into text, which must outlive them. Empty lines inside are kept, but a
// final newline adds none: "a\n\nb\n" gives "a", "" and "b". A carriage return stays on its line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

void VideoModel::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("model_version", model_version);
  w.field("resolutions", resolutions);
  w.field("min_duration", min_duration);
  w.field("max_duration", max_duration);
  w.end_object();
}

// The first line that starts with the flag decides, and later ones are not read. From
// "--model_version x supported values: seedance2.0, seedance1.5pro; more" it returns "seedance2.0"
// and "seedance1.5pro". Without such a line, or without the marker on it, the list is empty.
std::vector<std::string> supported_values(std::string_view help) {
  static constexpr std::string_view kMarker = "supported values:";
  std::vector<std::string> out;
  for (std::string_view line : lines_of(help)) {
    if (!utf8::trim_start(line).starts_with("--model_version ")) continue;
    const std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos) return out;
    std::string_view rest = line.substr(at + kMarker.size());
    // Cuts at a second marker and then at a semicolon, so that words after the list don't stick to
    // the last value. When find gives npos, substr keeps the whole rest.
    rest = rest.substr(0, rest.find(kMarker));
    rest = rest.substr(0, rest.find(';'));
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = rest.find(',', start);
      // Spaces around a value are dropped, as the names are compared exactly later. Two commas in
      // a row give an empty piece, which matches no known model.
      out.emplace_back(utf8::trim(rest.substr(start, comma == std::string_view::npos ? rest.npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return out;
}

// Durations are copied from the table, and stay 0 for a name that isn't in it. Resolutions come
// from the model's own "- name ->" line in the help.
VideoModel model_entry(std::string_view model, std::string_view help, const std::vector<std::string>&) {
  VideoModel e{std::string(model), {}, 0, 0};
  for (const KnownModel& k : kKnownModels) {
    if (k.name == model) {
      e.min_duration = k.min_duration;
      e.max_duration = k.max_duration;
    }
  }
  // The arrow ends the name, so "seedance2.0" does not pick up the line of "seedance2.0fast".
  const std::string head = "- " + std::string(model) + " ->";
  for (std::string_view line : lines_of(help)) {
    if (!utf8::trim_start(line).starts_with(head)) continue;
    if (line.find("video_resolution") != std::string_view::npos) {
      // For a line like "- seedance2.0 -> video_resolution: 1080p, 720p" this gives 720p, then
      // 1080p, following the table.
      for (std::string_view r : kResolutions)
        if (line.find(r) != std::string_view::npos) e.resolutions.emplace_back(r);
    }
    // The first line for the model settles it, even when it names no resolution.
    break;
  }
  // Keeps the list from being empty, so a caller can rely on at least one resolution.
  if (e.resolutions.empty()) e.resolutions.emplace_back("720p");
  return e;
}

// Walks the table outside and the tool's values inside, which gives table order. The break keeps a
// value that the help repeats from adding its model twice.
std::vector<VideoModel> video_models_from_help(std::string_view help) {
  const std::vector<std::string> supported = supported_values(help);
  std::vector<VideoModel> out;
  for (const KnownModel& k : kKnownModels) {
    for (const std::string& s : supported) {
      if (s == k.name) {
        out.push_back(model_entry(k.name, help, supported));
        break;
      }
    }
  }
  return out;
}

// Skips whatever the tool prints before its data by starting at the first brace or bracket. Output
// without either is reported apart from output that starts like JSON but can't be parsed.
Result<json::Value> read_json_answer(std::string_view text) {
  const std::size_t at = text.find_first_of("{[");
  if (at == std::string_view::npos) return std::unexpected(fail("即梦未返回有效数据"));
  const std::string_view rest = text.substr(at);
  if (utf8::is_blank(rest)) return std::unexpected(fail("即梦返回空数据"));
  auto v = json::parse_prefix(rest);
  if (!v) return std::unexpected(fail("无法解析即梦数据，请更新官方 CLI"));
  return std::move(v->value);
}

// An object that has a submit_id is final: it either yields the credit or nothing, and its members
// are not searched. The search then goes on with its siblings. For id "a1",
// [{"submit_id":"b2"},{"submit_id":"a1","commerce_info":{"credit_count":12}}] skips the first item
// and returns 12.
std::optional<double> find_task_credit(const json::Value& v, std::string_view submit_id) {
  if (v.is_object()) {
    if (const json::Value* id = v.find("submit_id")) {
      if (!id->is_string() || id->as_string() != submit_id) return std::nullopt;
      const json::Value* info = v.find("commerce_info");
      if (!info || !info->is_object()) return std::nullopt;
      const json::Value* credit = info->find("credit_count");
      if (!credit || !credit->is_number()) return std::nullopt;
      const double c = credit->as_double();
      // A cost of 0 is a valid answer; negative or non-finite numbers count as no answer.
      if (!std::isfinite(c) || c < 0) return std::nullopt;
      return c;
    }
    // Members are kept sorted by key.
    for (const auto& m : v.as_object()) {
      if (auto c = find_task_credit(m.value, submit_id)) return c;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    for (const json::Value& item : v.as_array()) {
      if (auto c = find_task_credit(item, submit_id)) return c;
    }
  }
  return std::nullopt;
}

// Accepts 1 to 200 bytes of ASCII letters, digits, hyphen and underscore. Spaces and the bytes of
// any non-ASCII character fail.
bool valid_submit_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The failures are told apart in order: tool not found, not started, timed out, ended badly. The
// tool's own error text is not passed on. The timeout is tested before the exit status, so a run
// that was cut short gets the timeout message.
asio::awaitable<Result<std::string>> run_query(shell::Runtime& rt, std::vector<std::string> args) {
  auto found = core::tools::find_dreamina_binary();
  if (!found) co_return std::unexpected(fail("未检测到即梦 CLI，请在设置中安装"));
  process::Command cmd(found->string(), std::move(args));
  auto out = co_await shell::run_child(rt, std::move(cmd), jimeng::kToolCallLimit);
  if (!out) co_return std::unexpected(fail("无法启动即梦查询"));
  if (out->timed_out) co_return std::unexpected(fail("即梦查询超时，请重试"));
  if (!out->status.success()) co_return std::unexpected(fail("即梦查询失败，请检查网络或在设置中重新登录即梦"));
  co_return utf8::from_lossy(out->stdout_data);
}

namespace {

// The tool's own view, without the cache.
asio::awaitable<SetupStatus> ask_health(shell::Runtime& rt) {
  // Two runs in sequence: "version" shows that the tool works, and only then is the sign-in
  // probed. A tool that is found but fails its version run gets the same reason as a missing one.
  auto found = core::tools::find_dreamina_binary();
  if (!found) co_return SetupStatus::unusable(std::string(kNotFoundReason));
  const std::string program = found->string();
  process::Command cmd(program, {"version"});
  auto out = co_await shell::run_child(rt, std::move(cmd), jimeng::kToolCallLimit);
  if (!out || out->timed_out || !out->status.success()) co_return SetupStatus::unusable(std::string(kNotFoundReason));
  const bool signed_in = co_await jimeng::probe_signed_in(rt, program);
  if (signed_in) co_return SetupStatus::usable();
  co_return SetupStatus::unusable(std::string(kSignedOutReason));
}

// A forced check skips reading the cache but still stores its result, so later unforced calls see
// it. Unusable results are cached too, and a fix made outside the application may show only once
// they age out.
asio::awaitable<Result<SetupStatus>> health(shell::Runtime& rt, bool force) {
  if (!force) {
    if (auto cached = jimeng::fresh_status()) co_return *cached;
  }
  SetupStatus s = co_await ask_health(rt);
  co_return jimeng::store_status(std::move(s));
}

// Checks the mode before starting the tool, then reads the models from that mode's help text.
asio::awaitable<Result<std::vector<VideoModel>>> video_models(shell::Runtime& rt, std::string kind) {
  bool known = false;
  for (std::string_view m : kVideoModes) known = known || m == kind;
  if (!known) co_return std::unexpected(fail("不支持此视频模式"));
  std::vector<std::string> args{kind, "--help"};
  auto help = co_await run_query(rt, std::move(args));
  if (!help) co_return std::unexpected(std::move(help).error());
  std::vector<VideoModel> out = video_models_from_help(*help);
  // No known model in the help is an error rather than an empty list, since it means the text
  // could not be matched with the table.
  if (out.empty()) co_return std::unexpected(fail("无法读取官方视频模型，请更新即梦 CLI"));
  co_return out;
}

// Three outcomes: an error when the query or its JSON fails, an empty value when the answer holds
// no usable credit for this task, and otherwise the number. The id is checked before it becomes an
// argument.
asio::awaitable<Result<std::optional<double>>> task_credit(shell::Runtime& rt, std::string id) {
  if (!valid_submit_id(id)) co_return std::unexpected(fail("无效的即梦任务编号"));
  std::vector<std::string> args{"list_task", "--submit_id", id, "--limit", "1"};
  auto text = co_await run_query(rt, std::move(args));
  if (!text) co_return std::unexpected(std::move(text).error());
  auto v = read_json_answer(*text);
  if (!v) co_return std::unexpected(std::move(v).error());
  co_return find_task_credit(*v, id);
}

// Expects total_credit at the top level of the answer. A missing, negative or non-finite value is
// an error here, unlike in task_credit, where no credit is a normal result.
asio::awaitable<Result<double>> credit_balance(shell::Runtime& rt) {
  std::vector<std::string> args{"user_credit"};
  auto text = co_await run_query(rt, std::move(args));
  if (!text) co_return std::unexpected(std::move(text).error());
  auto v = read_json_answer(*text);
  if (!v) co_return std::unexpected(std::move(v).error());
  if (v->is_object()) {
    if (const json::Value* t = v->find("total_credit"); t && t->is_number()) {
      const double c = t->as_double();
      if (std::isfinite(c) && c >= 0) co_return c;
    }
  }
  co_return std::unexpected(fail("即梦未返回剩余积分"));
}

}  // namespace

// The description is built on the first call and then shared, so the returned reference stays
// valid.
const ArgsInfo& HealthArgs::args() {
  static const ArgsInfo info = args_info<HealthArgs>({optional<&HealthArgs::force>("force")});
  return info;
}
const ArgsInfo& VideoModelsArgs::args() {
  static const ArgsInfo info = args_info<VideoModelsArgs>({required<&VideoModelsArgs::kind>("kind")});
  return info;
}
const ArgsInfo& TaskCreditArgs::args() {
  static const ArgsInfo info = args_info<TaskCreditArgs>({required<&TaskCreditArgs::submit_id>("submitId")});
  return info;
}

// The runtime is fetched before the frame is moved into run_async, as f must not be used
// afterwards. The lambda holds the runtime by reference, so the runtime has to outlive the work.
void dreamina_health(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<HealthArgs>());
  shell::Runtime& rt = f.app().runtime();
  const bool force = a.force.value_or(false);
  std::move(f).run_async([&rt, force]() -> asio::awaitable<Result<SetupStatus>> { return health(rt, force); });
}

void dreamina_video_models(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<VideoModelsArgs>());
  shell::Runtime& rt = f.app().runtime();
  // The lambda is no coroutine itself: it calls video_models, which takes its own copy of the
  // mode. The coroutine therefore doesn't depend on the closure staying alive.
  std::move(f).run_async([&rt, kind = std::move(a.kind)]() -> asio::awaitable<Result<std::vector<VideoModel>>> {
    return video_models(rt, kind);
  });
}

void dreamina_task_credit(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<TaskCreditArgs>());
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt, id = std::move(a.submit_id)]() -> asio::awaitable<Result<std::optional<double>>> {
    return task_credit(rt, id);
  });
}

void dreamina_credit_balance(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt]() -> asio::awaitable<Result<double>> { return credit_balance(rt); });
}

}  // namespace lumenarch::commands::dreamina_account
