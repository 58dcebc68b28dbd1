/*
 * Serves image-generation requests that an agent leaves as files in its card's folder. One command
 * reads the pending request, one reports the job working on it, and one writes the answer file. No
 * separate flag marks a request as answered: read_generation_request() compares the request file
 * with the response file, and both the request and the response command rely on it. Calls normally
 * run in that order, with the job looked up in the database by id and turn key.
 */
#include "commands/agents/agent_qv_generation.hpp"

#include <sys/stat.h>

#include <array>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/agents/agent_qv_codex.hpp"
#include "commands/frame.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/job_outputs.hpp"
#include "db/connection.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"

namespace lumenarch::commands::agent_qv {

using records::WorkflowGenerationRequest;

const ArgsInfo& GenerationRequestArgs::args() {
  using A = GenerationRequestArgs;
  static const ArgsInfo info = args_info<A>({required<&A::request_id>("requestId")});
  return info;
}
const ArgsInfo& GenerationJobArgs::args() {
  using A = GenerationJobArgs;
  static const ArgsInfo info = args_info<A>({required<&A::job_id>("jobId"), required<&A::turn_key>("turnKey")});
  return info;
}
const ArgsInfo& GenerationResponseArgs::args() {
  using A = GenerationResponseArgs;
  static const ArgsInfo info = args_info<A>({required<&A::request_id>("requestId"),
                                             required<&A::generation>("generation"),
                                             required<&A::response>("response")});
  return info;
}

namespace {

AppError plain(std::string_view m) { return AppError::other(std::string(m)); }

constexpr std::size_t kMaxRequestBytes = 128000;
constexpr std::array<std::string_view, 7> kRatios = {"1:1", "3:4", "4:3", "2:3", "3:2", "16:9", "9:16"};

// lstat does not follow links, so a dangling link counts as present and leads to an error later
// instead of passing for a missing file.
bool exists_at(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The prompt is measured after trimming, in UTF-16 units, so one made of spaces is refused. Image
// paths must be absolute, and an absent ratio is accepted while an unlisted one such as 5:4 is
// not.
bool request_ok(const WorkflowGenerationRequest& r) {
  if (!base::is_uuid(r.id)) return false;
  const std::string_view prompt = base::utf8::trim(r.prompt);
  if (prompt.empty() || base::utf8::utf16_length(prompt) > 12000) return false;
  for (const std::string& image : r.images) {
    if (!image.starts_with('/')) return false;
  }
  if (!r.ratio) return true;
  for (std::string_view ratio : kRatios) {
    if (*r.ratio == ratio) return true;
  }
  return false;
}

Result<json::Value> read_json(const stdfs::path& path) {
  TRY_ASSIGN(const std::string text, base::fs::read_file(path));
  auto value = json::parse(text);
  if (!value) return fail(json::app_error(value.error()));
  return std::move(*value);
}

// A response that is no object, or has no generation, yields JSON null. Callers can then compare
// the result without a separate error path.
json::Value generation_of(const json::Value& response) {
  const json::Value* g = response.is_object() ? response.find("generation") : nullptr;
  return g ? *g : json::Value();
}

Result<json::Value> answer_request(const GenerationRequestArgs& a) {
  TRY_ASSIGN(const stdfs::path folder, result_dir(a.request_id));
  // The agent that would wait for the answer has ended.
  if (card_has_request(folder) && !is_card_running(a.request_id)) return json::Value();
  // Null stands for no request as well as for one already answered, so the caller cannot tell the
  // two apart from this value.
  TRY_ASSIGN(const auto pending, read_generation_request(folder, a.request_id));
  return pending ? pending->to_json() : json::Value();
}

Result<json::Value> answer_job(db::DbState& db, const GenerationJobArgs& a) {
  TRY_ASSIGN(const auto row, core::task_queue::get(db, a.job_id));
  // An unknown job id is answered with null, whereas a row of another kind or a different turn is
  // an error.
  if (!row) return json::Value();
  const auto job = core::task_queue::gen_job_from_row(*row);
  if (!job) return fail(plain("Agent 生图任务类型无效"));
  // A job without a turn key is refused too, which keeps a caller from reading the outputs of
  // another turn.
  if (!job->turn_key || *job->turn_key != a.turn_key) return fail(plain("Agent 生图任务轮次不匹配"));
  TRY_ASSIGN(std::vector<std::string> paths, core::library::generation_output_store_paths(db, a.job_id, a.turn_key));
  json::Array images;
  for (std::string& p : paths) images.emplace_back(std::move(p));
  return json::Value(json::Object{{"status", row->status},
                                  {"images", std::move(images)},
                                  {"error", row->error ? json::Value(*row->error) : json::Value()}});
}

// Without a pending request this is either a repeated answer or an answer to nothing. The second
// case fails when the response file cannot be read.
Status write_response(const GenerationResponseArgs& a) {
  TRY_ASSIGN(const stdfs::path folder, result_dir(a.request_id));
  TRY_ASSIGN(const auto pending, read_generation_request(folder, a.request_id));
  TRY_ASSIGN(const stdfs::path path, scoped_request_path(folder, a.request_id, "generation-responses"));
  if (pending) {
    // The whole request is compared, not just its id, so an answer made for older parameters is
    // not stored against an edited request.
    if (!(*pending == a.generation)) return fail(plain("Agent 生图请求在执行期间被修改"));
    return write_json_file(path, json::Value(json::Object{{"generation", a.generation.to_json()},
                                                          {"response", a.response}}));
  }
  // A repetition: the first answer stands.
  TRY_ASSIGN(const json::Value stored, read_json(path));
  // Only the generation is compared here. A repeat with the same generation but a different
  // response still succeeds and leaves the stored file as it is.
  if (generation_of(stored) != a.generation.to_json()) return fail(plain("Agent 生图响应身份不匹配"));
  return {};
}

}  // namespace

// The response file decides the outcome. With request B on disk, a response to A leaves B pending;
// a response to B with equal parameters gives none; a response to B with other parameters is an
// error, since an id may not be reused for a changed request.
Result<std::optional<WorkflowGenerationRequest>> read_generation_request(const stdfs::path& folder,
                                                                          const std::string& request_id) {
  using Out = std::optional<WorkflowGenerationRequest>;
  TRY_ASSIGN(const stdfs::path path, scoped_request_path(folder, request_id, "generation-requests"));
  if (!exists_at(path)) return Out{};
  struct stat st {};
  // stat follows a link, so the size checked is that of the target file.
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno());
  // The size is tested before the file is read into memory: 128000 bytes pass, 128001 do not.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRequestBytes) return fail(plain("Agent 生图请求过大"));
  TRY_ASSIGN(const std::string text, base::fs::read_file(path));
  auto request = WorkflowGenerationRequest::from_json_text(text);
  if (!request) return fail(json::app_error(request.error()));
  if (!request_ok(*request)) return fail(plain("Agent 生图请求格式无效"));

  TRY_ASSIGN(const stdfs::path response_path, scoped_request_path(folder, request_id, "generation-responses"));
  if (!exists_at(response_path)) return Out(std::move(*request));
  TRY_ASSIGN(const json::Value response, read_json(response_path));
  const json::Value generation = generation_of(response);
  const json::Value* id = generation.is_object() ? generation.find("id") : nullptr;
  // A response without a usable id is treated like one to an earlier request, so the current
  // request stays pending.
  if (!id || !id->is_string() || id->as_string() != request->id) return Out(std::move(*request));
  if (generation != request->to_json()) return fail(plain("Agent 生图请求使用相同 id 修改了参数"));
  return Out{};
}

void agent_qv_workflow_generation_request(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<GenerationRequestArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  auto out = answer_request(a);
  if (!out) return f.fail(out.error().display());
  std::move(f).answer(*out);
}

void agent_qv_workflow_generation_job(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<GenerationJobArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  // The database handle is needed only by this command; the other two work on the card's files.
  auto out = answer_job(*db, a);
  if (!out) return f.fail(out.error().display());
  std::move(f).answer(*out);
}

void agent_qv_workflow_generation_response(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<GenerationResponseArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  if (auto st = write_response(a); !st) return f.fail(st.error().display());
  // Success carries no data, and a first answer and an accepted repeat look the same to the
  // caller.
  std::move(f).answer(json::Value());
}

}  // namespace lumenarch::commands::agent_qv
