/*
 * Turns the PNG data URL of a selection into a pin window, a clipboard image or a saved file, and
 * pins the image the clipboard holds. The commands check window and session first, then start a
 * coroutine that sends decoding, encoding and file writing to the blocking pool and awaits the
 * clipboard and the save dialog itself. Between input and output the picture is an RGBA
 * media::Image, and each output encodes its own PNG from it. Clipboard use is serialised by the
 * pasteboard lock in ScreenshotState; the folder of the last save has its own mutex.
 */
#include "commands/capture/screenshot_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "commands/capture/screenshot.hpp"
#include "commands/capture/screenshot_async.hpp"
#include "commands/frame_async.hpp"
#include "media/codec.hpp"
#include "shell/async.hpp"
#include "shell/dialogs.hpp"
#include "shell/folders.hpp"
#include "shell/pasteboard.hpp"

namespace lumenarch::commands::screenshot {
namespace {

constexpr std::string_view kTooLarge = "截图超过大小限制";
constexpr std::string_view kNotPng = "截图必须是 PNG";
constexpr std::string_view kUnknownAction = "未知截图操作";
constexpr std::string_view kPngFilter = "PNG 图片";

// Shared by decode_data_url and the PNG branch of clipboard_picture, so a PNG from either source
// meets the same bounds.
constexpr media::PngLimits kOutputLimits{32'768, 32'768, 419'430'400};

// The span borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The decoder's own words, without the "media: " of the error kind.
AppError decoder_error(const AppError& e) { return AppError::other(media::decoder_message(e)); }

std::string rgba_bytes(const media::Image& rgba) {
  return std::string(reinterpret_cast<const char*>(rgba.pixels.data()), rgba.pixels.size());
}

// The image must already be RGBA, because encode_png wants exactly width × height × 4 bytes: 100 ×
// 50 needs 20,000. The callers run this on the blocking pool.
Result<std::string> png_of(const media::Image& rgba) {
  auto png = encode_png(rgba.width, rgba.height, rgba_bytes(rgba));
  if (!png) return fail(AppError::other(std::move(png.error())));
  return std::move(*png);
}

// The clipboard of this program, obtained once and kept; the caller holds
// the pasteboard lock.
Result<std::shared_ptr<shell::Clipboard>> clipboard_of(shell::App& app, ScreenshotState& st) {
  // A failure to obtain the clipboard is returned and nothing is kept, so the next call tries
  // again.
  if (st.pasteboard) return st.pasteboard;
  TRY_ASSIGN(st.pasteboard, app.platform().pasteboard().general());
  return st.pasteboard;
}

// Creates the file or empties an existing one. The descriptor is closed on every return path and
// is not inherited by programs started meanwhile.
Status write_file(const std::string& path, const std::string& png) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(AppError::other(IoError::from_errno(errno).display()));
  if (Status w = base::fs::write_all(fd.get(), png); !w) {
    const AppError& e = w.error();
    // An I/O error is reduced to its display text, the same form a failed open takes; other errors
    // pass unchanged.
    return fail(e.io_error() ? AppError::other(e.io_error()->display()) : e);
  }
  return {};
}

// ScreenshotState must be registered, which screenshot_output checks before it starts the
// coroutine. The lock is held from before the shared clipboard handle is read until the write has
// finished.
boost::asio::awaitable<Result<bool>> copy_image(shell::App& app, media::Image rgba) {
  auto st = app.state().try_get<ScreenshotState>();
  auto lock_wait = st->pasteboard_lock->acquire();
  auto guard = co_await std::move(lock_wait);
  auto clipboard = clipboard_of(app, *st);
  if (!clipboard) co_return fail(std::move(clipboard).error());
  // Capturing by reference works because rgba lives in this coroutine's frame, which stays
  // suspended until the pool is done.
  auto encode = shell::on_blocking(app.runtime(), [&rgba] { return png_of(rgba); });
  auto png = co_await std::move(encode);
  if (!png) co_return fail(std::move(png).error());
  auto write = (*clipboard)->write_png(app.runtime(), std::move(*png));
  Status written = co_await std::move(write);
  if (!written) co_return fail(std::move(written).error());
  co_return true;
}

// Where the last save went, for the next one to start there.
std::mutex g_save_folder_mutex;
// Empty until a save has succeeded in this run of the program.
std::optional<std::filesystem::path> g_save_folder;

// The folder the save dialog opens in: the last one used while it still
// exists, else the person's pictures folder, else the dialog's own choice.
std::optional<std::filesystem::path> save_folder() {
  // With an error code, is_directory answers false for a path it cannot examine instead of
  // throwing, so the next choice is tried.
  std::error_code ec;
  {
    std::lock_guard lock(g_save_folder_mutex);
    if (g_save_folder && std::filesystem::is_directory(*g_save_folder, ec)) return g_save_folder;
  }
  auto pictures = shell::pictures_dir();
  if (pictures && std::filesystem::is_directory(*pictures, ec)) return *pictures;
  return std::nullopt;
}

boost::asio::awaitable<Result<bool>> save_image(shell::App& app, media::Image rgba) {
  shell::FileDialog dialog;
  dialog.filters.push_back({std::string(kPngFilter), {"png"}});
  const std::string name = proposed_file_name(std::time(nullptr));
  const auto folder = save_folder();
  // With a folder the dialog gets a full path, such as /home/u/Pictures plus the proposed name;
  // without one it gets the bare name.
  dialog.default_path = folder ? (*folder / name).string() : name;
  auto ask = app.platform().dialogs().save(app.runtime(), std::move(dialog));
  auto chosen = co_await std::move(ask);
  if (!chosen) co_return fail(std::move(chosen).error());
  // A successful answer without a path is a cancelled dialog. False tells screenshot_output to
  // leave the snip windows open.
  if (!*chosen) co_return false;
  // PNG whatever extension the name was given.
  auto store = shell::on_blocking(app.runtime(), [&rgba, path = **chosen]() -> Status {
    TRY_ASSIGN(std::string png, png_of(rgba));
    return write_file(path, png);
  });
  Status saved = co_await std::move(store);
  if (!saved) co_return fail(std::move(saved).error());
  {
    // Remembered only after the write succeeded, so a failed save does not move where the next
    // dialog opens. Saving /tmp/a/x.png keeps /tmp/a.
    std::lock_guard lock(g_save_folder_mutex);
    g_save_folder = std::filesystem::path(**chosen).parent_path();
  }
  co_return true;
}

// Decoded and checked on the pool: the image as RGBA or the text to answer.
Result<media::Image> clipboard_picture(const shell::ClipboardImage& data) {
  auto bytes = bytes_of(data.bytes);
  // Starts as a failure, so data labelled TIFF that does not look like TIFF ends in the same
  // answer as data that cannot be decoded.
  Result<media::Image> decoded = fail(AppError::other(std::string(kNothingToPin)));
  if (data.type == shell::ClipboardImage::Type::Tiff) {
    // The label alone is not enough: the leading bytes must be recognised too. The minimum keeps
    // first() within the span when fewer than 16 bytes came.
    if (media::detect_format(bytes.first(std::min<std::size_t>(bytes.size(), 16))) == media::ImageFormat::Tiff)
      decoded = media::decode(bytes);
  } else {
    decoded = media::decode_png(bytes, kOutputLimits);
  }
  // The decoder's reason is dropped; an unreadable picture is answered like an empty clipboard.
  if (!decoded) return fail(AppError::other(std::string(kNothingToPin)));
  TRY_ASSIGN(std::string rgba, clipboard_rgba(*decoded));
  media::Image out(decoded->width, decoded->height, media::PixelLayout::Rgba);
  std::copy(rgba.begin(), rgba.end(), out.pixels.begin());
  return out;
}

}  // namespace

// The cheap checks come first, so an oversized or foreign URL is refused before any decoding. The
// limit includes the prefix and is itself allowed; as base64 turns 4 characters into 3 bytes,
// 94,371,840 characters carry less than 70,778,880 bytes of PNG.
Result<media::Image> decode_data_url(std::string_view data_url) {
  if (data_url.size() > kMaxDataUrl) return fail(AppError::other(std::string(kTooLarge)));
  if (!data_url.starts_with(kPngDataUrlPrefix)) return fail(AppError::other(std::string(kNotPng)));
  auto bytes = base::base64::decode(data_url.substr(kPngDataUrlPrefix.size()));
  if (!bytes) return fail(AppError::other(std::move(bytes.error())));
  auto image = media::decode_png(bytes_of(*bytes), kOutputLimits);
  if (!image) return fail(decoder_error(image.error()));
  return media::to_rgba8(*image);
}

Result<std::string> clipboard_rgba(const media::Image& image) {
  // Counted in the image's own layout, before conversion: 10 × 10 with 3 channels needs 300 bytes.
  // Widening the first factor keeps the product from being computed in 32 bits on a 64-bit
  // platform. A longer buffer passes.
  const std::size_t need = static_cast<std::size_t>(image.width) * image.height * image.channels();
  if (image.pixels.size() < need) return fail(AppError::other(std::string(kBadClipboardImage)));
  return rgba_bytes(media::to_rgba8(image));
}

std::string proposed_file_name(std::time_t now) {
  // localtime_r fills this local variable rather than shared storage, so concurrent saves do not
  // disturb each other. Years count from 1900 and months from 0: tm_year 100 with tm_mon 0 prints
  // as 200001.
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("截图-{:04}{:02}{:02}-{:02}{:02}{:02}.png", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

boost::asio::awaitable<Result<bool>> deliver_output(shell::App& app, std::string data_url, std::string action,
                                                    std::optional<std::pair<double, double>> cut_at) {
  // The URL can be tens of megabytes, so it is moved into the task. Decoding precedes the look at
  // the action, so a bad image is reported ahead of an unknown action.
  auto decode = shell::on_blocking(app.runtime(), [url = std::move(data_url)] { return decode_data_url(url); });
  auto rgba = co_await std::move(decode);
  if (!rgba) co_return fail(std::move(rgba).error());
  if (action == "pin") {
    auto pin = shell::on_blocking(app.runtime(), [&app, &rgba, cut_at]() -> Status {
      TRY_ASSIGN(std::string png, png_of(*rgba));
      return open_pin_window(app, std::move(png), rgba->width, rgba->height, cut_at);
    });
    Status pinned = co_await std::move(pin);
    if (!pinned) co_return fail(std::move(pinned).error());
    co_return true;
  }
  if (action == "copy") {
    auto copy = copy_image(app, std::move(*rgba));
    co_return co_await std::move(copy);
  }
  if (action == "save") {
    auto save = save_image(app, std::move(*rgba));
    co_return co_await std::move(save);
  }
  co_return fail(AppError::other(std::string(kUnknownAction)));
}

boost::asio::awaitable<Status> pin_clipboard_image(shell::App& app) {
  auto st = app.state().try_get<ScreenshotState>();
  // Declared outside the locked block so that the decoded picture outlives the guard.
  Result<media::Image> picture = fail(AppError::other(std::string(kNothingToPin)));
  {
    auto lock_wait = st->pasteboard_lock->acquire();
    auto guard = co_await std::move(lock_wait);
    auto clipboard = clipboard_of(app, *st);
    if (!clipboard) co_return fail(std::move(clipboard).error());
    auto read = (*clipboard)->read_image(app.runtime());
    auto data = co_await std::move(read);
    if (!data) co_return fail(std::move(data).error());
    // Reading has three outcomes: a failure passed on above, no image, answered here, and an image
    // to decode.
    if (!*data) co_return fail(AppError::other(std::string(kNothingToPin)));
    auto decode = shell::on_blocking(app.runtime(), [&data] { return clipboard_picture(**data); });
    picture = co_await std::move(decode);
  }
  if (!picture) co_return fail(std::move(picture).error());
  // The lock is free again before the pin window is opened.
  auto pin = shell::on_blocking(app.runtime(), [&app, &picture]() -> Status {
    TRY_ASSIGN(std::string png, png_of(*picture));
    return open_pin_window(app, std::move(png), picture->width, picture->height);
  });
  co_return co_await std::move(pin);
}

boost::asio::awaitable<Status> run_paste(shell::App& app) {
  try {
    auto paste = pin_clipboard_image(app);
    // Awaited inside the try block, so an exception thrown while the paste runs is caught here and
    // not by the caller.
    co_return co_await std::move(paste);
  } catch (const std::exception& e) {
    co_return fail(AppError::media(e.what()));
  }
}

// ---- Commands ---------------------------------------------------------------

const ArgsInfo& OutputArgs::args() {
  // Only data and action are required. The session matters to snip and pin windows, and the region
  // to a pin.
  static const ArgsInfo info = args_info<OutputArgs>({required<&OutputArgs::data>("data"),
                                                      required<&OutputArgs::action>("action"),
                                                      optional<&OutputArgs::session>("session"),
                                                      optional<&OutputArgs::region_x>("regionX"),
                                                      optional<&OutputArgs::region_y>("regionY")});
  return info;
}

void screenshot_output(shell::CommandCall call) {
  // Copied first, because the call is moved into the frame on the next line.
  std::string window = call.window;
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OutputArgs>());
  if (Status ok = check_capture_window(window); !ok) return f.fail(ok.error().display());
  // Fetched only to fail here when it is missing; the coroutines use the state without checking
  // for it.
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  (void)st;
  // A window of neither prefix that passed the check above needs no session.
  const bool snip = window.starts_with("snip-");
  if (snip || window.starts_with("pin-")) {
    auto held = session_for_window(f.app(), window);
    if (!held) return f.fail(held.error().display());
    // A late request of an ended or replaced session delivers nothing.
    if (!*held || !a.session || **held != *a.session) return f.fail(kSessionOver);
  }
  shell::App& app = f.app();
  std::move(f).run_async([&app, snip, a = std::move(a)]() mutable -> boost::asio::awaitable<Result<bool>> {
    Result<bool> delivered = false;
    try {
      std::optional<std::pair<double, double>> cut_at;
      // One coordinate alone counts as none, and the pin then opens centred.
      if (a.region_x && a.region_y) cut_at.emplace(*a.region_x, *a.region_y);
      // Data and action are moved out, but the session stays in a, since closing the snip windows
      // needs it below.
      auto deliver = deliver_output(app, std::move(a.data), std::move(a.action), cut_at);
      delivered = co_await std::move(deliver);
    } catch (const std::exception& e) {
      co_return fail(AppError::media(e.what()));
    }
    // Only a completed output ends the capture. After an error or a cancelled save the snip
    // windows stay, and the session passed along keeps a newer capture from being closed.
    if (delivered && *delivered && snip) {
      auto close = close_snip_windows(app, a.session);
      Status closed = co_await std::move(close);
      if (!closed) co_return fail(std::move(closed).error());
    }
    co_return delivered;
  });
}

// Unlike screenshot_output this compares no session: the picture comes from the clipboard, not
// from a capture.
void screenshot_paste(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  if (Status ok = check_capture_window(window); !ok) return f.fail(ok.error().display());
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  (void)st;
  shell::App& app = f.app();
  std::move(f).run_async([&app]() -> boost::asio::awaitable<Status> {
    auto paste = run_paste(app);
    co_return co_await std::move(paste);
  });
}

}  // namespace lumenarch::commands::screenshot
