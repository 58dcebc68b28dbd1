#include "app/run.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/deep_link.hpp"
#include "app/dispatch.hpp"
#include "app/facilities/registration.hpp"
#include "app/frontend_assets.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/process_supervisor.hpp"
#include "base/vocabulary.hpp"
#include "base/build_kind.hpp"
#include "shell/desktop.hpp"
#include "shell/desktop_present.hpp"
#include "shell/shell.hpp"

namespace lumenarch::app {
namespace {

constexpr std::string_view kTarget = log_targets::kApp;
// How long running tasks and blocking jobs get to wind down at the end.
constexpr auto kShutdownBound = std::chrono::seconds(5);

constexpr std::string_view kMainWindow = "main";

// A later launch handed its arguments over. The user who started it wants to
// see the program: the main window comes up, raised and focused, whether it
// was hidden, minimised or under others. Sign-in callback URLs among the
// arguments go to the deep-link handler of the cloud session; nothing else is
// acted on. The arguments are not logged: a callback URL carries a code.
void forward_second_instance_args(shell::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  log::debug(kTarget, "second launch handed over {} arguments", args.size());
  shell::Windows& windows = app.platform().windows();
  if (windows.exists(kMainWindow)) {
    Status shown = windows.show(kMainWindow);
    if (shown) {
      shell::desktop_present_next_as_new_request();
      shown = windows.set_focus(kMainWindow);
    }
    if (!shown) log::warn(kTarget, "could not present the main window: {}", shown.error().display());
  }
  for (const std::string& a : args) handle_auth_deep_link(app, a);
}

// Descriptors are the bridge's clients and every file the commands open: the
// soft limit goes up to what the system allows this process.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) log::warn(kTarget, "could not raise the descriptor limit");
}

// A test run may lower the bridge's bounds, so they can be met with a few
// clients and small requests.
size_t test_bound(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!base::build_kind::test_run() || !v) return fallback;
  size_t n = 0;
  const std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : fallback;
}

// The desktop form when a display answers and neither `--headless` nor
// LUMENARCH_HEADLESS=1 asks for none (the variable lets a launcher keep the
// arguments its own); one form for the whole run.
bool choose_desktop_form(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--headless") return false;
  const char* headless = std::getenv("LUMENARCH_HEADLESS");
  if (headless && std::string_view(headless) == "1") return false;
  return shell::desktop_display_reachable();
}

// What follows the loop, on a quit and on a lost display alike.
[[noreturn]] void end_program(shell::App& app, int status) {
  // The work is cancelled before its children are ended (the runtime's
  // shutdown does both, in that order), so a call waiting on a child answers
  // as cancelled, not as if the child had finished.
  if (!app.runtime().shutdown(kShutdownBound))
    log::warn(kTarget, "leaving work that did not end within {} ms", std::chrono::milliseconds(kShutdownBound).count());
  // From here on no child starts; those a job left running started are ended.
  base::process::end_spawning();
  std::fflush(nullptr);
  // A thread left at the bound may still use the shell's objects, so
  // nothing is destroyed on the way out.
  std::_Exit(status);
}

}  // namespace

int run(int argc, char** argv) {
  // First, while this is the only thread: children end with the program
  // however it ends.
  base::process::supervise_children();
  // Colour switch, log filter and the logger.
  log::init_from_env();
  std::signal(SIGPIPE, SIG_IGN);

  raise_descriptor_limit();
  // Large buffers (bridge lines and answers, pictures) come from and go back
  // to the system whole. With glibc's sliding threshold a freed one stays in
  // the arena of the thread that made it, so what the process holds would
  // grow past what the bridge's budget lets it keep.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);

  shell::ShellConfig config;
  config.max_clients = test_bound("LUMENARCH_TEST_BRIDGE_MAX_CLIENTS", config.max_clients);
  config.request_budget = test_bound("LUMENARCH_TEST_BRIDGE_BUDGET", config.request_budget);
  for (int i = 0; i < argc; ++i) config.args.emplace_back(argv[i]);
  std::error_code ec;
  config.cwd = std::filesystem::current_path(ec).string();

  // Shell plugins, in order: single instance (the bridge socket below), then
  // deep links, dialogs, file system, opener, updater, process and global
  // shortcuts as their subsystems arrive.
  shell::ShellHandlers handlers;
  handlers.second_instance = &forward_second_instance_args;
  handlers.end = &end_program;
  handlers.invoke = &invoke_handler;
  handlers.setup = &setup;

  config.desktop = choose_desktop_form(config.args);
  if (config.desktop) {
    config.pages = embedded_frontend();
    const char* dev = std::getenv("LUMENARCH_DEV_SERVER");
    config.dev_server = dev && std::string_view(dev) == "1" && base::build_kind::is_development();
    log::info(kTarget, "shell form: desktop ({}), pages from {}", shell::desktop_toolkit_versions(),
              config.dev_server ? std::string(shell::kDevServerOrigin) : "the embedded front end");
  } else {
    log::info(kTarget, "shell form: headless");
  }

  auto context = std::make_shared<Context>(build_context_on_config_thread(embedded_frontend()));
  config.identity = context->identity;
  config.windows = context->windows;
  config.asset_scope = context->security.asset_scope.allow;

  auto built = shell::Shell::build(std::move(config), std::move(handlers));
  if (!built) {
    std::string msg = "error while building the application: " + built.error().display();
    log::error(kTarget, "{}", msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  }
  if (!*built) return 0;  // another instance is running and has our arguments
  shell::Shell& shell = **built;
  // The facilities read their settings from the context as they start.
  shell.state().manage(context);
  if (auto st = register_facilities(shell, *context); !st)
    log::warn(kTarget, "a shell facility is not available: {}", st.error().display());
  // Returns once the loop has ended and the bridge takes no more calls.
  end_program(shell, shell.run());
}

}  // namespace lumenarch::app
