/*
 * Turns the pending task in a run's snapshot into checked values, and a tool's output or a cached
 * file into an image whose type was read from its bytes. The usual path is pending_local_task,
 * read_local_task and read_task_input for the inputs, then a look for a cached result before a
 * tool is run with tool_prompt. What the tool wrote goes through read_tool_output and can be kept
 * with cache_result; the body builders then report the outcome. The functions share no state in
 * memory, only the cache files found by root and call id.
 */
#include "core/agent_runs/local_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "core/agent_runs/artifacts.hpp"

namespace lumenarch::core::agent_runs {

namespace stdfs = std::filesystem;

namespace {

// The types a cached result can have, in the order the cache is searched. A type missing here
// would be neither found nor removed by the two loops over this list.
constexpr std::array<std::string_view, 3> kResultTypes = {"image/png", "image/jpeg", "image/webp"};
constexpr std::size_t kSafeMessageChars = 500;

// Null covers a value that is no object, a missing key and a member of another type alike, so
// callers need a single test.
const std::string* text_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The system's text of a file error, without the area prefix.
std::string io_text(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.display(); }

// "ref-" and a decimal number, a leading "+" allowed.
std::optional<std::size_t> reference_number(std::string_view step) {
  // "ref-2" and "ref-+2" give 2 and "ref-007" gives 7, while "ref-", "ref-++1" and "ref-2a" give
  // none.
  constexpr std::string_view kPrefix = "ref-";
  if (!step.starts_with(kPrefix)) return std::nullopt;
  std::string_view n = step.substr(kPrefix.size());
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap round to a small number that looks valid.
    // With a 64-bit size_t, 1844674407370955161 may still take the digit 5 but not 6.
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A file read up to the result limit: all of it, or its first bytes when
// it is longer. A missing file is ENOENT.
struct Limited {
  std::string bytes;
  bool too_large = false;
};

Result<Limited> read_limited(const stdfs::path& path) {
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(path));
  // The size is asked of the open descriptor, not of the path, so it belongs to the very file that
  // is read below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::fs::io_error());
  const bool too_large = static_cast<std::uint64_t>(st.st_size) > kMaxArtifactBytes;
  // Enough of a long file to tell its type.
  const std::size_t wanted = too_large ? 64 : kMaxArtifactBytes + 1;
  // One byte more than the limit is wanted from a file that seemed to fit: reading that extra byte
  // is what proves it grew. The reservation follows the reported size and is no bound on the loop.
  Limited out;
  out.bytes.reserve(too_large ? wanted : static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (out.bytes.size() < wanted) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, wanted - out.bytes.size()));
    if (n < 0) {
      // A read interrupted by a signal has taken nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(base::fs::io_error());
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  // A file that grew while it was read counts as long.
  out.too_large = too_large || out.bytes.size() > kMaxArtifactBytes;
  return out;
}

bool is_missing(const AppError& e) { return e.io_error() && e.io_error()->code == ENOENT; }

void remove_file(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

}  // namespace

// The result points into the run's snapshot, so it is valid only while that run lives unchanged. A
// missing member gives null as well.
const json::Value* pending_local_task(const records::CloudAgentRun& run) {
  if (run.status != kAwaitingLocalTask || !run.snapshot.is_object()) return nullptr;
  return run.snapshot.find("pendingLocalTask");
}

Result<LocalTask> read_local_task(const json::Value& pending) {
  LocalTask task;
  const std::string* call_id = text_member(pending, "callId");
  if (!call_id) return fail(AppError::cloud("本地任务缺少 callId"));
  task.call_id = *call_id;
  const std::string* provider = text_member(pending, "provider");
  // Any other provider is refused here, which lets codex() act as a two-way choice further on: not
  // codex means jimeng.
  if (!provider || (*provider != "codex" && *provider != "jimeng")) return fail(AppError::cloud("本地任务 provider 无效"));
  task.provider = *provider;
  const std::string* prompt = text_member(pending, "prompt");
  if (!prompt || base::utf8::is_blank(*prompt)) return fail(AppError::cloud("本地任务缺少生图指令"));
  task.prompt = *prompt;
  if (const std::string* ratio = text_member(pending, "ratio")) task.ratio = *ratio;
  // An expiry that cannot be read leaves the field empty, and expired() then stays false for the
  // task.
  if (const std::string* expires = text_member(pending, "expiresAt")) task.expires_at = base::time::parse_rfc3339(*expires);
  // The pending value is surely an object by now, since callId was found in it. Inputs that are
  // missing or no array leave the list empty without an error.
  if (const json::Value* inputs = pending.find("inputs"); inputs && inputs->is_array()) task.inputs = inputs->as_array();
  return task;
}

Result<TaskInput> read_task_input(const json::Value& entry, std::size_t reference_count) {
  const std::string* role = text_member(entry, "role");
  // A missing role, or one that is no string, counts as "input". Every other role text must come
  // with an artifactId.
  if (!role || *role == "input") {
    const std::string* step = text_member(entry, "stepId");
    const std::optional<std::size_t> n = step ? reference_number(*step) : std::nullopt;
    if (!n || *n < 1 || *n > reference_count) return fail(AppError::cloud("本地任务参考图序号无效"));
    // Step numbers start at 1 and the index at 0: with three references "ref-3" gives index 2,
    // while "ref-0" and "ref-4" were refused above.
    return TaskInput{*n - 1, {}};
  }
  const std::string* artifact = text_member(entry, "artifactId");
  if (!artifact) return fail(AppError::cloud("本地任务输入缺少产物 id"));
  return TaskInput{std::nullopt, *artifact};
}

std::string codex_local_prompt(const LocalTask& task) {
  std::string out =
      "$imagegen\n"
      "请使用图像生成能力严格执行下面的已批准图像编辑步骤。只生成并返回一张图片。\n"
      "参考图片按本次命令的附图顺序对应步骤输入；不要带入指令未要求的参考图内容。\n";
  // The ratio line appears only when the task names one; the approved instruction comes last and
  // unaltered.
  if (task.ratio) out += fmt::format("输出画幅比例必须为 {}。\n", *task.ratio);
  out += "\n已批准的步骤指令：\n";
  out += task.prompt;
  return out;
}

std::string tool_prompt(const LocalTask& task) { return task.codex() ? codex_local_prompt(task) : task.prompt; }

std::string local_error_code(const LocalTask& task, const AppError& e) {
  // A timeout is recognised by its message text, so rewording that message where it is raised
  // would turn the reported code into "failed". A jimeng task that times out gives
  // "dreamina_local_timeout".
  const bool timeout = e.is(AppError::Kind::Other) && e.message().find("超时") != std::string::npos;
  return fmt::format("{}_local_{}", task.codex() ? "codex" : "dreamina", timeout ? "timeout" : "failed");
}

std::string local_safe_message(const AppError& e) {
  return std::string(base::utf8::take_chars(e.display(), kSafeMessageChars));
}

Result<std::optional<LocalResult>> take_cached_result(const stdfs::path& root, std::string_view call_id) {
  for (std::string_view mime : kResultTypes) {
    const auto path = local_result_path(root, call_id, mime);
    if (!path) continue;
    Result<Limited> read = read_limited(*path);
    if (!read) {
      // No file of this type just moves the search on. Any other read error ends it and leaves the
      // file in place, so a passing fault does not delete a result.
      if (is_missing(read.error())) continue;
      return fail(AppError::other(fmt::format("读取本机 Agent 结果缓存失败: {}", io_text(read.error()))));
    }
    // Only an image within the limit, of the type its name says, is reused.
    if (!read->too_large && sniff_image_mime(read->bytes) == mime)
      return std::optional<LocalResult>(LocalResult{std::string(mime), std::move(read->bytes)});
    // Reached by a file that is too long or whose bytes disagree with its name, such as JPEG data
    // under the png path. It is dropped and the next type is tried.
    remove_file(*path);
  }
  return std::optional<LocalResult>();
}

void remove_cached_results(const stdfs::path& root, std::string_view call_id) {
  for (std::string_view mime : kResultTypes)
    if (auto path = local_result_path(root, call_id, mime)) remove_file(*path);
}

Status cache_result(const stdfs::path& root, std::string_view call_id, const LocalResult& result) {
  const auto path = local_result_path(root, call_id, result.mime);
  // No path for this type means the result cannot be cached, so this is an error, where the
  // look-up merely skips it.
  if (!path) return fail(AppError::other("本机 Agent 结果格式无效"));
  if (!path->has_parent_path()) return fail(AppError::other("本机 Agent 结果缓存路径无效"));
  if (auto made = base::fs::create_dir_all(path->parent_path()); !made)
    return fail(AppError::other(fmt::format("创建本机 Agent 结果缓存失败: {}", io_text(made.error()))));
  if (auto written = base::fs::write_atomic(*path, result.bytes); !written)
    return fail(AppError::other(fmt::format("写入本机 Agent 结果缓存失败: {}", io_text(written.error()))));
  return {};
}

Result<LocalResult> read_tool_output(std::string_view provider, const std::vector<stdfs::path>& images,
                                     const std::optional<stdfs::path>& folder) {
  // Zero images and several are both refused, since nothing tells which of several is the result.
  // Only this failure clears the folder; after the later ones it is still there for the caller to
  // remove.
  if (images.size() != 1) {
    remove_tool_folder(folder);
    return fail(AppError::other(fmt::format("{} 必须返回且只能返回一张图片，实际为 {} 张", provider, images.size())));
  }
  Result<Limited> read = read_limited(images.front());
  if (!read) return fail(AppError::other(fmt::format("读取 {} 结果失败: {}", provider, io_text(read.error()))));
  // The leading bytes decide the type, not the file name. It is checked before the size, so a huge
  // file that is no image is reported as such; the 64 bytes kept of it serve this test.
  const auto mime = sniff_image_mime(read->bytes);
  if (!mime) return fail(AppError::other(fmt::format("{} 结果不是有效的图片文件", provider)));
  if (read->too_large) return fail(AppError::other(fmt::format("{} 结果超出产物大小上限", provider)));
  return LocalResult{std::string(*mime), std::move(read->bytes)};
}

void remove_tool_folder(const std::optional<stdfs::path>& folder) {
  if (!folder) return;
  std::error_code ec;
  stdfs::remove_all(*folder, ec);
}

json::Value prepare_body(std::string_view run_id, const LocalTask& task, std::string_view mime) {
  return json::Value(json::Object{{"action", json::Value("local_task_prepare")},
                                  {"callId", json::Value(task.call_id)},
                                  {"mime", json::Value(mime)},
                                  {"runId", json::Value(run_id)}});
}

// Size and digest are taken from the same bytes in memory, so they describe one and the same image
// even if the cache file changes meanwhile.
json::Value complete_body(std::string_view run_id, const LocalTask& task, const LocalResult& result) {
  return json::Value(json::Object{{"action", json::Value("local_task_complete")},
                                  {"bytes", json::Value(static_cast<std::uint64_t>(result.bytes.size()))},
                                  {"callId", json::Value(task.call_id)},
                                  {"mime", json::Value(result.mime)},
                                  {"runId", json::Value(run_id)},
                                  {"sha256", json::Value(base::sha256_hex(result.bytes))}});
}

// The error code and the message come from the same error, so a display text cut short does not
// affect the code.
json::Value fail_body(std::string_view run_id, const LocalTask& task, const AppError& e) {
  return json::Value(json::Object{{"action", json::Value("local_task_fail")},
                                  {"callId", json::Value(task.call_id)},
                                  {"errorCode", json::Value(local_error_code(task, e))},
                                  {"runId", json::Value(run_id)},
                                  {"safeMessage", json::Value(local_safe_message(e))}});
}

}  // namespace lumenarch::core::agent_runs
