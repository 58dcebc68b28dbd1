// Recovery commands. Each validates its input before it reads or starts
// anything; the recovery tasks they start report through their own events.
#include "commands/generation/recovery.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "codex/codex_cli.hpp"
#include "commands/frame.hpp"
#include "core/tools/tool_paths.hpp"
#include "shell/terminal.hpp"

namespace lumenarch::commands::generation {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

const ArgsInfo& SessionIdArgs::args() {
  using A = SessionIdArgs;
  static const ArgsInfo info = args_info<A>({required<&A::session_id>("sessionId")});
  return info;
}

const ArgsInfo& RetrieveOrphanArgs::args() {
  using A = RetrieveOrphanArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::submit_id>("submitId"), required<&A::prompt>("prompt"), optional<&A::job_id>("jobId")});
  return info;
}

Status check_codex_session_id(std::string_view trimmed) {
  if (trimmed.empty()) return fail(AppError::codex("session_id 为空"));
  for (char c : trimmed)
    if (!is_ascii_alnum(c) && c != '-') return fail(AppError::codex("session_id 格式无效"));
  return {};
}

bool is_valid_submit_id(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '-') return false;
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

void open_codex_session(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<SessionIdArgs>());
  shell::Terminal& terminal = f.app().platform().terminal();
  // The launcher waits up to two seconds for a failing terminal.
  std::move(f).run([&terminal, a = std::move(a)]() -> Result<std::nullptr_t> {
    const std::string id(base::utf8::trim(a.session_id));
    TRY(check_codex_session_id(id));
    const auto found = core::tools::find_codex_binary();
    if (!found) return fail(AppError::codex("未检测到 codex CLI，请先在设置中一键安装"));
    TRY_ASSIGN(base::process::Command cmd, codex::codex_cli::codex_command(found->string()));
    cmd.arg("resume").arg(id);
    auto opened = terminal.run_in_terminal(cmd);
    if (!opened) return fail(AppError::codex("启动 Terminal 失败: " + opened.error().display()));
    return nullptr;
  });
}

}  // namespace lumenarch::commands::generation
