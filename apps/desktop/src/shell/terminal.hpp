#pragma once
// Steps handed to the user in a terminal window instead of being run in the
// background. The command line is "/usr/bin/env", the removed variables
// ("-u" NAME), the set ones (NAME=value), the program and its arguments,
// every word but the first quoted for /bin/sh. The system form runs it with
// $TERMINAL (when not blank) or x-terminal-emulator as
// `-e /bin/sh -c <line>`, in a session of its own so the window outlives us.
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace lumenarch::shell {

using TerminalResult = std::expected<void, IoError>;

// "'" + the word with each "'" as "'\''" + "'"; invalid UTF-8 is replaced.
std::string shell_quote(std::string_view word);
// The line the window runs; the working folder is not carried over.
std::string terminal_line(const base::process::Command& cmd);

// A launcher that fails within this gives its error output as the error;
// one still running then counts as an opened window.
inline constexpr std::chrono::milliseconds kTerminalGrace = std::chrono::seconds(2);

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Blocks up to kTerminalGrace; call it from the blocking pool.
  virtual TerminalResult run_in_terminal(const base::process::Command& cmd) = 0;
};

class SystemTerminal final : public Terminal {
 public:
  TerminalResult run_in_terminal(const base::process::Command& cmd) override;
};

// Records each command; answers the failure when one is set.
class RecordingTerminal final : public Terminal {
 public:
  TerminalResult run_in_terminal(const base::process::Command& cmd) override;
  void set_failure(std::optional<IoError> failure);
  std::vector<base::process::Command> commands() const;

 private:
  mutable std::mutex mutex_;
  std::vector<base::process::Command> commands_;
  std::optional<IoError> failure_;
};

}  // namespace lumenarch::shell
