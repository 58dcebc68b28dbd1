#pragma once
// The waiting parts of the screenshot sessions, as coroutines.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/async.hpp"

namespace lumenarch::commands::screenshot {

// Under the capture lock: with a session, only when a snip entry still
// holds it; then broadcast_session on the blocking pool.
boost::asio::awaitable<Status> close_snip_windows(shell::App& app, std::optional<std::string> session);
// The one way a session starts; a second start while one is open succeeds
// doing nothing.
boost::asio::awaitable<Status> run_capture(shell::App& app);
// Start-up: snip windows for the monitors, built hidden, under the lock
// (`held` when the caller took it already).
boost::asio::awaitable<void> open_snip_windows(shell::App& app,
                                               std::optional<shell::async::Permit::Guard> held = std::nullopt);

// What one output does with the image: "pin", "copy" or "save"; false when
// the save dialog was cancelled; a pin of a region cut at `cut_at` opens
// there. Decoding and encoding go to the blocking
// pool; the clipboard and the dialog are awaited here.
boost::asio::awaitable<Result<bool>> deliver_output(shell::App& app, std::string data_url, std::string action,
                                                    std::optional<std::pair<double, double>> cut_at = std::nullopt);
// Pins the clipboard's image in a new pin window.
boost::asio::awaitable<Status> pin_clipboard_image(shell::App& app);
// pin_clipboard_image with a failure to complete answered as a media error.
boost::asio::awaitable<Status> run_paste(shell::App& app);

}  // namespace lumenarch::commands::screenshot
