#pragma once
// File and message dialogs. The system form runs zenity, each dialog bounded
// by kDialogLimit: a user who walks away is taken for a cancel, and the
// dialog's process group is ended.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::shell {

inline constexpr std::chrono::milliseconds kDialogLimit = std::chrono::minutes(30);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct FileDialog {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  // A proposed file name or a path to start from.
  std::optional<std::string> default_path;
  bool multiple = false;   // open only
  bool directory = false;  // open only
  bool operator==(const FileDialog&) const = default;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  bool operator==(const MessageDialog&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen location (an absolute path), none when cancelled.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> save(Runtime& rt, FileDialog dialog) = 0;
  // The chosen locations, none when cancelled.
  virtual boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> open(Runtime& rt,
                                                                                      FileDialog dialog) = 0;
  // Shows the message and returns; nobody waits for the user's answer.
  virtual void message(Runtime& rt, MessageDialog dialog) = 0;
};

// The arguments zenity gets for each dialog (after the program name).
std::vector<std::string> zenity_save_args(const FileDialog& d);
std::vector<std::string> zenity_open_args(const FileDialog& d);
std::vector<std::string> zenity_message_args(const MessageDialog& d);

class ZenityDialogs final : public Dialogs {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> save(Runtime& rt, FileDialog dialog) override;
  boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> open(Runtime& rt,
                                                                              FileDialog dialog) override;
  void message(Runtime& rt, MessageDialog dialog) override;
};

// Records each dialog and answers as told: a path (or paths), a cancel, or
// a failure text.
class RecordingDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string kind;  // "save", "open" or "message"
    FileDialog file;
    MessageDialog message;
  };

  boost::asio::awaitable<Result<std::optional<std::string>>> save(Runtime& rt, FileDialog dialog) override;
  boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> open(Runtime& rt,
                                                                              FileDialog dialog) override;
  void message(Runtime& rt, MessageDialog dialog) override;

  // Later file dialogs answer these paths; none: a cancel.
  void answer(std::optional<std::vector<std::string>> paths);
  void fail_with(std::optional<std::string> text);
  std::vector<Shown> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::optional<std::vector<std::string>> answer_;
  std::optional<std::string> failure_;
};

}  // namespace lumenarch::shell
