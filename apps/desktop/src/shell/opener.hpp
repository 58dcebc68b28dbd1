#pragma once
// Opening files with their default application and showing them in the file
// manager. Where the desktop form's main loop runs, opening goes through
// GIO on that loop's thread, which starts the handler detached; elsewhere
// `xdg-open` is started. Revealing asks the desktop file manager over D-Bus
// (org.freedesktop.FileManager1 ShowItems, through `dbus-send`) and, when no
// file manager answers, opens the parent folder the same way. Programs are
// started without a shell and are given absolute paths only, so a path can
// never be read as an option. No request waits without a limit. A recording
// fake serves the unit tests.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::shell {

// Fails only when the program could not be started or waited for.
using OpenResult = std::expected<void, IoError>;

class Opener {
 public:
  virtual ~Opener() = default;
  // `path` is made absolute (against the working folder) before use.
  virtual OpenResult open(const std::filesystem::path& path) = 0;
  virtual OpenResult reveal(const std::filesystem::path& path) = 0;
  // An address (web, mail, telephone) with the desktop's handler for it.
  // The caller vets it: it must not begin with "-".
  virtual OpenResult open_url(const std::string& url) = 0;
};

// "file://" and the absolute path, every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

struct SystemOpenerOptions {
  // Open through GIO on the desktop form's main loop (its thread serves
  // GLib's default main context) instead of xdg-open.
  bool desktop_loop = false;
  // How long a launcher, or the main loop's answer, is waited for.
  std::chrono::milliseconds launch_limit = std::chrono::seconds(10);
  // The launcher started where there is no main loop.
  std::string launcher = "xdg-open";
};

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(SystemOpenerOptions options = {}) : options_(std::move(options)) {}
  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;
  OpenResult open_url(const std::string& url) override;

 private:
  // `target` for xdg-open, `uri` for GIO: the same file or address.
  OpenResult launch(const std::string& target, const std::string& uri, std::string_view refused) const;

  SystemOpenerOptions options_;
};

// The desktop form's half of SystemOpener, with the toolkit's files: queues
// `uri` for the thread of GLib's default main context, which first calls
// `begin` (false: the request was given up, nothing is launched), then hands
// the address to its default handler and calls `done` once, on that thread,
// with the error's text or none.
void desktop_launch_uri(std::string uri, std::function<bool()> begin,
                        std::function<void(std::optional<std::string> error)> done);

// Records every request; answers the failure when one is set. Safe to
// share between threads, as commands call it from the blocking pool.
class RecordingOpener final : public Opener {
 public:
  struct Request {
    bool reveal = false;
    std::filesystem::path path;  // as received
    std::string url = {};        // an address instead of a path
    bool operator==(const Request&) const = default;
  };

  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;
  OpenResult open_url(const std::string& url) override;

  // Later requests answer `failure`; none makes them succeed again.
  void set_failure(std::optional<IoError> failure);
  std::vector<Request> requests() const;

 private:
  OpenResult record(bool reveal, const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::optional<IoError> failure_;
};

}  // namespace lumenarch::shell
