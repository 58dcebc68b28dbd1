#pragma once
// Which shell operations each kind of window may call. Operations are
// bridge commands "shell.<facility>.<operation>"; the program's own
// interface commands are not in this table and every page may call them.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "base/error.hpp"

namespace lumenarch::app {

// Allowed and denied glob patterns over absolute paths ("*" within one
// component, "**" across them).
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // Admitted when an allowed pattern matches and no denied one does.
  bool admits(std::string_view path) const;
};

struct Grant {
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  bool local_pages_only = true;       // never a remote page
};

// Operation (its command name) to its grants.
struct CapabilityTable {
  std::map<std::string, std::vector<Grant>, std::less<>> entries;
};

enum class Granted { Both, Main, Capture };

// One row of the table: who may call it, and the body that serves it here
// (null: served by no facility of this build).
struct ShellOperation {
  std::string_view facility;
  std::string_view operation;
  Granted granted;
  CommandMode mode = CommandMode::Inline;
  CommandBody body = nullptr;

  std::string command() const;  // "shell.<facility>.<operation>"
};

// All rows, in ascending (facility, operation) order.
std::span<const ShellOperation> shell_operations();
const ShellOperation* find_shell_operation(std::string_view command);

CapabilityTable build_capability_table();

// "*" matches any run of characters; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// The webviews that show remote pages.
bool is_remote_webview(std::string_view label);

// Allowed, or "Command {} not allowed by ACL".
Status check_call(const CapabilityTable& table, std::string_view command, std::string_view window,
                  const std::optional<std::string>& webview);

}  // namespace lumenarch::app
