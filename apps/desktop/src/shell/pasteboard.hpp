#pragma once
// The desktop's clipboard. The system form runs the session's own tools:
// wl-paste and wl-copy under Wayland, xclip under X11, each run bounded. A
// writer forks a process that serves the selection after the tool returns;
// it is not waited for (its outputs are not piped) and it outlives us.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::shell {

inline constexpr std::string_view kClipboardUnsupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kClipboardWriteRefused =
    "Unknown error while interacting with the clipboard: Failed to write the image to the pasteboard "
    "(`writeObjects` returned NO).";

inline constexpr std::chrono::milliseconds kClipboardToolLimit = std::chrono::seconds(10);

struct ClipboardImage {
  enum class Type { Tiff, Png };
  Type type = Type::Png;
  std::string bytes;
  bool operator==(const ClipboardImage&) const = default;
};

// The general clipboard of the session.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The image offered: TIFF when the clipboard has it, else PNG; none when
  // it holds neither or cannot be read.
  virtual boost::asio::awaitable<Result<std::optional<ClipboardImage>>> read_image(Runtime& rt) = 0;
  // Replaces the content by one PNG image; a refusal is kClipboardWriteRefused.
  virtual boost::asio::awaitable<Status> write_png(Runtime& rt, std::string png) = 0;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The clipboard of this session; without a session or its tools,
  // kClipboardUnsupported.
  virtual Result<std::shared_ptr<Clipboard>> general() = 0;
};

// Wayland (WAYLAND_DISPLAY and both wl-clipboard tools on PATH) first,
// then X11 (DISPLAY and xclip), read from the environment at each call.
class SystemPasteboard final : public Pasteboard {
 public:
  Result<std::shared_ptr<Clipboard>> general() override;
};

// A clipboard held in memory: what it offers, whether writes are refused,
// and every image written.
class RecordingPasteboard final : public Pasteboard {
 public:
  RecordingPasteboard();
  Result<std::shared_ptr<Clipboard>> general() override;

  void set_supported(bool supported);
  void set_image(std::optional<ClipboardImage> image);
  void refuse_writes(bool refuse);
  // The PNG files written, in order.
  std::vector<std::string> writes() const;
  // How often general() was asked.
  int lookups() const;

  struct Content;

 private:
  std::shared_ptr<Content> content_;
};

}  // namespace lumenarch::shell
