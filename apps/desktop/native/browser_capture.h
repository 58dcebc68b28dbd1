#pragma once
// The browser image downloader, exported under its plain C name: one image
// address downloaded with the session (cookies, user agent) of a given web
// view, the bytes handed to a callback.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// `bytes` holds `length` bytes valid only during the call; on failure it is
// null, `length` 0 and `error` a UTF-8 message, else `error` is null.
typedef void (*lm_browser_capture_callback)(void* context, const uint8_t* bytes, size_t length, const char* error);

// Call on the main thread. `url` is read during the call only; `callback`
// runs exactly once, on the main thread: before this returns for an address
// refused at once, later otherwise. `context` is handed back unchanged.
void lm_browser_capture(void* webview, const char* url, void* context, lm_browser_capture_callback callback);

#ifdef __cplusplus
}

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::shell {
class App;
}

namespace lumenarch::native {

// What `webview` points to here: a child webview of the application by its
// label. Its cookies and user agent are asked for again at every hop, so a
// view that went away fails the download instead of being used.
struct BrowserView {
  shell::App* app = nullptr;
  std::string label;
  // The view's platform object where it has one (the desktop form's): the
  // download is then the view's own, through its network session.
  void* platform = nullptr;
};

inline constexpr std::size_t kBrowserCaptureLimit = 52428800;  // 50 MiB

// What either downloader says when a download fails, the same in both.
inline constexpr std::string_view kCaptureTimedOut = "浏览器读取图片超时，请重试";
inline constexpr std::string_view kCaptureTooLarge = "图片超过 50 MiB 上限";
inline constexpr std::string_view kCaptureEmpty = "网站返回了空图片";
inline constexpr std::string_view kCaptureNoFolder = "无法创建图片采集临时目录";
inline constexpr std::string_view kCaptureBadRedirect = "图片重定向地址无效";
inline constexpr std::string_view kCaptureFailed = "浏览器无法读取这张图片，请刷新网页后重试";

// The downloaded file, `dir`/image, into `data` (no folder: nothing was
// received); otherwise why it is no answer: missing or empty, or over the limit.
std::optional<std::string> read_captured_file(const std::filesystem::path& dir, std::string& data);

// `d`, unless a test run (LUMENARCH_TEST=1) sets LUMENARCH_TEST_CAPTURE_DIVISOR
// to a whole number n > 0: then d / n, at least 1 ms. The downloader's
// limit and its caller's wait shrink together.
std::chrono::milliseconds capture_time(std::chrono::milliseconds d);

// Downloads not yet cleaned up (called back and their folder removed).
std::size_t browser_captures_pending();

}  // namespace lumenarch::native
#endif
