#pragma once
// The two folders the program finds through the desktop session: its own
// resource folder (the sample pack, the sample pictures) and the user's
// Documents folder. The system forms read the environment on every call;
// the recording forms answer what a test set.
//
// Resources: $LUMENARCH_RESOURCE_DIR when set and not blank, else the
// folder "resources" beside the running executable (the build copies
// apps/desktop/resources there). Documents: XDG_DOCUMENTS_DIR of
// user-dirs.dirs in $XDG_CONFIG_HOME (or ~/.config), else $HOME/Documents.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::shell {

// The folder, or the shell's text of why it cannot be found.
using FolderResult = std::expected<std::filesystem::path, std::string>;

inline constexpr std::string_view kResourceDirVariable = "LUMENARCH_RESOURCE_DIR";
inline constexpr std::string_view kHomeUnset = "HOME is not set";

// The value of `key` in the text of a user-dirs.dirs file, quotes and
// backslash escapes removed; the last assignment wins, as when the shell
// reads it. None when no line sets it.
std::optional<std::string> user_dirs_value(std::string_view text, std::string_view key);

// A user-dirs value as a folder: "$HOME" at its start becomes `home`, and
// the result must be absolute. None for a value that is neither; the
// unset-HOME text for "$HOME…" without a home.
std::expected<std::optional<std::filesystem::path>, std::string> expand_user_dir(
    std::string_view value, const std::optional<std::filesystem::path>& home);

// The resource folder of a program at `executable`: "resources" beside it
// when that folder exists (a build tree), else share/lumenarch under its
// prefix (an installed tree).
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// The user's pictures folder: XDG_PICTURES_DIR of user-dirs.dirs, else
// $HOME/Pictures (whether or not it exists).
FolderResult pictures_dir();

class ResourceFolder {
 public:
  virtual ~ResourceFolder() = default;
  virtual FolderResult resource_dir() = 0;
};

class DocumentsFolder {
 public:
  virtual ~DocumentsFolder() = default;
  virtual FolderResult documents_dir() = 0;
};

class SystemResourceFolder final : public ResourceFolder {
 public:
  FolderResult resource_dir() override;
};

class SystemDocumentsFolder final : public DocumentsFolder {
 public:
  FolderResult documents_dir() override;
};

// Answers the folder or the failure last set (a failure until one is set)
// and counts the calls. Safe to share between threads.
class RecordingResourceFolder final : public ResourceFolder {
 public:
  FolderResult resource_dir() override;
  void set(FolderResult answer);
  std::size_t calls() const;

 private:
  mutable std::mutex mutex_;
  FolderResult answer_ = std::unexpected(std::string("no resource folder set"));
  std::size_t calls_ = 0;
};

class RecordingDocumentsFolder final : public DocumentsFolder {
 public:
  FolderResult documents_dir() override;
  void set(FolderResult answer);
  std::size_t calls() const;

 private:
  mutable std::mutex mutex_;
  FolderResult answer_ = std::unexpected(std::string("no documents folder set"));
  std::size_t calls_ = 0;
};

}  // namespace lumenarch::shell
