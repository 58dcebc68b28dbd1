#pragma once
// Opening files with their default application and showing them in the file
// manager. The Linux implementation starts `xdg-open` for opening; revealing
// asks the desktop file manager over D-Bus (org.freedesktop.FileManager1
// ShowItems, through `dbus-send`) and, when no file manager answers, opens
// the parent folder with `xdg-open`. Programs are started without a shell
// and are given absolute paths only, so a path can never be read as an
// option. A recording fake serves the unit tests.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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

class SystemOpener final : public Opener {
 public:
  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;
  OpenResult open_url(const std::string& url) override;
};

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
