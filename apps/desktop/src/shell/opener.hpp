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
};

// "file://" and the absolute path, every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

class SystemOpener final : public Opener {
 public:
  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;
};

// The opener the commands use.
Opener& system_opener();

// Records every request; answers `failure` when one is set.
class RecordingOpener final : public Opener {
 public:
  struct Request {
    bool reveal = false;
    std::filesystem::path path;  // as received
    bool operator==(const Request&) const = default;
  };

  OpenResult open(const std::filesystem::path& path) override;
  OpenResult reveal(const std::filesystem::path& path) override;

  std::vector<Request> requests;
  std::optional<IoError> failure;
};

}  // namespace lumenarch::shell
