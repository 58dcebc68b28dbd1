#pragma once
// Images dragged out of the source browser and dropped on the library or a
// project: downloaded through the panel's own web view (its cookies and
// sign-ins), checked to be a picture, imported with the source "extension"
// and the page as where they came from.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"
#include "net/url.hpp"
#include "records/library_rows_json.hpp"
#include "shell/async.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {
class App;
}

namespace lumenarch::commands::source_browser_capture {

inline constexpr std::size_t kMaxAddressBytes = 8192;

// The download's outcome: the bytes or a failure text.
using Captured = std::expected<std::string, std::string>;

// The sending end of the one-shot channel, boxed for the downloader's
// context pointer.
struct SenderBox {
  shell::async::Sender<Captured> sender;
};

// The source-address admission, then at most 8192 bytes as received.
Result<net::url::Url> check_capture_url(std::string_view text);

// The downloader's callback: consumes and frees the box (a SenderBox).
void on_capture_done(void* context, const std::uint8_t* bytes, std::size_t length, const char* error);

// On the main thread: starts the download of `address` with the panel's
// session, the box as its context; `platform` is the panel's platform view
// where the form has one.
void capture_with_webview(shell::App& app, std::unique_ptr<SenderBox> box, const std::string& address,
                          void* platform = nullptr);

// Hands the download to the main thread and waits for its outcome, at most
// `wait` from the hand-over.
boost::asio::awaitable<Result<std::string>> fetch_via_panel(shell::App& app, std::string address,
                                                            std::chrono::milliseconds wait);

// The import on the blocking pool: the project checked again, the import
// and the membership under one write pass.
Result<records::AssetRecord> ingest_captured_image(const core::library::LibraryPaths& paths, db::DbState& db,
                                                   std::span<const std::uint8_t> bytes, const net::url::Url& page,
                                                   const std::optional<std::string>& project_id);

struct CaptureArgs {
  std::string image_url;
  std::string page_url;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

void capture_source_browser_image(shell::CommandCall call);  // CaptureArgs

}  // namespace lumenarch::commands::source_browser_capture
