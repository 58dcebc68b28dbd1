#pragma once
// The Dreamina tool's setup from the settings page: the installer and its
// cancel, sign-in (interactive, device code, in a terminal window) and
// sign-out, and the status cache that the health check shares.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/setup_status.hpp"
#include "commands/args.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::commands::jimeng {

using records::SetupStatus;

// Calls that the setup commands bound themselves (the tool's own calls
// set no limit): a tool that never answers must not hold the command.
inline constexpr std::chrono::milliseconds kToolCallLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kHeadlessLimit = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kCheckLoginLimit = std::chrono::seconds(90);
// The interactive sign-in waits for the user in the tool.
inline constexpr std::chrono::milliseconds kInteractiveLoginLimit = std::chrono::minutes(15);
inline constexpr std::chrono::seconds kStatusFresh{120};

// ---- Status cache ----------------------------------------------------------

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Tests move time through this; none restores the steady clock.
void set_clock(Clock clock);

// Stores `s` with the current instant, replacing what was there, and
// returns it.
SetupStatus store_status(SetupStatus s);
// The stored status while younger than 120 s.
std::optional<SetupStatus> fresh_status();
void clear_status();

// True when the tool, asked for the account's credit, answers as a signed-in
// tool. Never fails; a time-out counts as signed out.
boost::asio::awaitable<bool> probe_signed_in(shell::Runtime& rt, std::string program);

// ---- Device-code sign-in ---------------------------------------------------

struct HeadlessLogin {
  std::string verification_uri;
  std::string user_code;
  std::string device_code;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::string> expires_at;

  bool operator==(const HeadlessLogin&) const = default;
  void to_json(json::Writer& w) const;
};

// The labelled lines of `dreamina login --headless`.
Result<HeadlessLogin> parse_headless(std::string_view out);
// "5s" -> 5; a word or an empty value -> none.
std::optional<std::uint64_t> read_poll_interval(std::string_view value);

// At most `n` characters (code points) of `s`.
std::string first_chars(std::string_view s, std::size_t n);
std::string trimmed(std::string_view s);

struct CheckLoginArgs {
  std::string device_code;
  static const ArgsInfo& args();
};

// ---- Installer -------------------------------------------------------------

// What the build pins (test runs may replace the address and the digest).
struct InstallSource {
  std::string url;     // base + "/" + file name
  std::string sha256;  // lower-case hex; empty when the build has none
};
InstallSource install_source();

// The percentage line a chunk brings, if any: `last` moves on when it does.
std::optional<unsigned> progress_step(std::uint64_t received, std::uint64_t total, unsigned& last);

// ---- Commands --------------------------------------------------------------

void dreamina_install(shell::CommandCall call);
void cancel_dreamina_setup(shell::CommandCall call);
void dreamina_login(shell::CommandCall call);
void dreamina_login_headless(shell::CommandCall call);
void dreamina_check_login(shell::CommandCall call);  // CheckLoginArgs
void dreamina_logout(shell::CommandCall call);
void open_dreamina_login(shell::CommandCall call);

}  // namespace lumenarch::commands::jimeng
