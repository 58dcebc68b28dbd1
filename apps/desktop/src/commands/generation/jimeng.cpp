/*
 * Installs the command line tool, signs the user in and out, and keeps the cached status that the
 * health check reads. Commands move their frame into run_async, and the coroutines run the tool as
 * a child process or fetch it over HTTPS. Two mutex-guarded singletons are shared: the status
 * cache and the slot with the stop sender of a running download. An install downloads to a
 * temporary file while hashing it, compares the digest with the pinned one, and only then renames
 * the file into place and runs it. The interactive sign-in replies at once and reports its output
 * through events.
 */
#include "commands/generation/jimeng.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/build_kind.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/frame_async.hpp"
#include "core/tools/tool_paths.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "shell/app.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"
#include "shell/http.hpp"
#include "shell/platform.hpp"

#ifndef LUMENARCH_DREAMINA_DOWNLOAD_BASE
// The guards let the build pass its own values for these three settings; what stands here applies
// when it passes none.
#define LUMENARCH_DREAMINA_DOWNLOAD_BASE ""
#endif
#ifndef LUMENARCH_DREAMINA_FILE_NAME
#define LUMENARCH_DREAMINA_FILE_NAME "dreamina_cli_linux_amd64"
#endif
#ifndef LUMENARCH_DREAMINA_SHA256
#define LUMENARCH_DREAMINA_SHA256 ""
#endif

namespace lumenarch::commands::jimeng {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = base::process;
namespace utf8 = base::utf8;
using Steady = std::chrono::steady_clock;

namespace {

AppError fail(std::string msg) { return AppError::jimeng(std::move(msg)); }

// The system's text of a start or wait failure.
std::string os_text(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.message(); }

// ---- Status cache ----------------------------------------------------------

struct StatusCache {
  // Guards both slot and clock.
  std::mutex m;
  std::optional<std::pair<SetupStatus, Steady::time_point>> slot;
  // When empty, the steady clock is used; set_clock puts another in its place.
  Clock clock;
};

// Created on first use; the language makes that initialization thread-safe.
StatusCache& cache() {
  static StatusCache c;
  return c;
}

// The caller must hold the cache's mutex, because the clock may be replaced at any time. A custom
// clock runs under that lock and must not call back into the cache, or it would deadlock.
Steady::time_point now_locked(StatusCache& c) { return c.clock ? c.clock() : Steady::now(); }

// ---- Installer slot ----------------------------------------------------------

struct SetupSlot {
  std::mutex m;
  // Holds a sender while a download is running; cancel takes it out and install puts it in.
  std::optional<shell::async::StopSender> sender;
};

SetupSlot& setup_slot() {
  static SetupSlot s;
  return s;
}

// Moves the sender into a local declared outside the locked block, so that it is destroyed after
// the mutex is released.
void empty_setup_slot() {
  std::optional<shell::async::StopSender> dropped;
  {
    std::lock_guard lock(setup_slot().m);
    dropped = std::move(setup_slot().sender);
    // A moved-from optional still counts as filled, so it has to be reset for the slot to read as
    // empty.
    setup_slot().sender.reset();
  }
}

bool is_test_run() { return base::build_kind::test_run(); }

// The environment can override the built-in value in a test run only. A variable that is set but
// empty still counts as an override.
std::string test_or_built(const char* env, const char* built) {
  if (is_test_run()) {
    if (const char* e = std::getenv(env)) return e;
  }
  return built;
}

// substr clamps to the line's length, so a line shorter than the label simply compares unequal.
bool starts_with_label(std::string_view line, std::string_view label) { return line.substr(0, label.size()) == label; }

}  // namespace

// A status that is already stored keeps the time stamp of the clock it was stored with.
void set_clock(Clock clock) {
  std::lock_guard lock(cache().m);
  cache().clock = std::move(clock);
}

// Replaces any earlier status and restarts its age. The status is handed back so that a caller can
// store and return it in one step.
SetupStatus store_status(SetupStatus s) {
  auto& c = cache();
  std::lock_guard lock(c.m);
  c.slot.emplace(s, now_locked(c));
  return s;
}

// The age is cut to whole seconds before the comparison. With a limit of two minutes, a status
// stored 119.9 seconds ago counts as 119 and is still fresh, while one of 120 seconds is not.
std::optional<SetupStatus> fresh_status() {
  auto& c = cache();
  std::lock_guard lock(c.m);
  if (!c.slot) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_locked(c) - c.slot->second);
  if (age >= kStatusFresh) return std::nullopt;
  return c.slot->first;
}

// Makes the next unforced health check ask the tool again.
void clear_status() {
  std::lock_guard lock(cache().m);
  cache().slot.reset();
}

// Signed in means that the tool's credit query succeeds and its output contains one of three key
// names. This is a plain text search, so the output need not be valid JSON. A failed start, a
// timeout and a bad exit all read as signed out.
asio::awaitable<bool> probe_signed_in(shell::Runtime& rt, std::string program) {
  process::Command cmd(std::move(program), {"user_credit"});
  auto out = co_await shell::run_child(rt, std::move(cmd), kToolCallLimit);
  if (!out || out->timed_out || !out->status.success()) co_return false;
  const std::string text = utf8::from_lossy(out->stdout_data);
  co_return text.find("total_credit") != std::string::npos || text.find("user_id") != std::string::npos ||
      text.find("vip_level") != std::string::npos;
}

// ---- Text helpers ------------------------------------------------------------

std::string first_chars(std::string_view s, std::size_t n) { return std::string(utf8::take_chars(s, n)); }
// Returns an owning copy, so it may be given a temporary string.
std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// Reads a count with an optional plus sign and any number of trailing "s": "5s" and "+5" both give
// 5. A bare "s", an inner space, a fraction or another unit such as "5m" gives nothing.
std::optional<std::uint64_t> read_poll_interval(std::string_view value) {
  while (!value.empty() && value.back() == 's') value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. The maximum is
    // 18446744073709551615: after the digits 1844674407370955161, a 5 still fits, while for a 6
    // the bound drops to 1844674407370955160 and the value is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

void HeadlessLogin::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("verification_uri", verification_uri);
  w.field("user_code", user_code);
  w.field("device_code", device_code);
  w.field("poll_interval_secs", poll_interval_secs);
  w.field("expires_at", expires_at);
  w.end_object();
}

// Reads "label: value" lines, with the label at the very start of the line. The first line with a
// label wins and other lines are ignored. The address and both codes are required; the interval
// and the expiry may be missing.
Result<HeadlessLogin> parse_headless(std::string_view out) {
  std::optional<std::string> uri, user, device, expires;
  std::optional<std::uint64_t> poll;
  std::size_t start = 0;
  // Output that ends in a newline leads to one last empty line at start == size, and the break
  // below ends the loop there.
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto take = [&](std::string_view label, std::optional<std::string>& slot) {
      if (!slot && starts_with_label(line, label)) slot = trimmed(line.substr(label.size()));
    };
    take("verification_uri:", uri);
    take("user_code:", user);
    take("device_code:", device);
    take("expires_at:", expires);
    // An interval that can't be read leaves poll empty, so a later line with the same label may
    // still supply it. It never makes the whole parse fail.
    if (!poll && starts_with_label(line, "poll_interval:"))
      poll = read_poll_interval(utf8::trim(line.substr(std::string_view("poll_interval:").size())));
    if (nl == out.size()) break;
    start = nl + 1;
  }
  if (!uri) return std::unexpected(fail("未从 dreamina 输出解析到 verification_uri"));
  if (!user) return std::unexpected(fail("未解析到 user_code"));
  if (!device) return std::unexpected(fail("未解析到 device_code"));
  return HeadlessLogin{std::move(*uri), std::move(*user), std::move(*device), poll, std::move(expires)};
}

const ArgsInfo& CheckLoginArgs::args() {
  static const ArgsInfo info = args_info<CheckLoginArgs>({required<&CheckLoginArgs::device_code>("deviceCode")});
  return info;
}

// ---- Installer ---------------------------------------------------------------

InstallSource install_source() {
  // Trailing slashes are removed because one is added before the file name.
  std::string base = test_or_built("LUMENARCH_DREAMINA_DOWNLOAD_BASE", LUMENARCH_DREAMINA_DOWNLOAD_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Lower case matters: hex writes lower-case digits and install compares the two strings exactly.
  std::string pin = utf8::to_lower(utf8::trim(test_or_built("LUMENARCH_DREAMINA_SHA256", LUMENARCH_DREAMINA_SHA256)));
  // Without a base the address stays empty instead of becoming "/" and the file name, and install
  // then refuses it by its https check.
  return InstallSource{base.empty() ? std::string() : base + "/" + LUMENARCH_DREAMINA_FILE_NAME, std::move(pin)};
}

// Reports a percentage once it is at least ten points above the last one reported. Starting from
// 0, 7 is silent, 12 is reported, and the next report comes at 22 or more. The caller keeps last
// between calls.
std::optional<unsigned> progress_step(std::uint64_t received, std::uint64_t total, unsigned& last) {
  // A total of 0 is treated as 1 to avoid dividing by zero.
  const std::uint64_t p = received * 100 / std::max<std::uint64_t>(total, 1);
  if (p < static_cast<std::uint64_t>(last) + 10) return std::nullopt;
  // The server's length may be too small, so the percentage can pass 100; the cap at 1000 also
  // keeps it well within unsigned.
  last = static_cast<unsigned>(std::min<std::uint64_t>(p, 1000));
  return last;
}

namespace {

void emit_progress(shell::App& app, std::string line) {
  json::Object o;
  o.insert_or_assign("stage", json::Value(std::string("install")));
  o.insert_or_assign("line", json::Value(std::move(line)));
  app.emit(events::kDreaminaSetupProgress, json::Value(std::move(o)));
}

// Two digits for each byte, the high half first: 0xAB becomes "ab".
std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The download's file and counters, shared with the client's thread, which
// feeds it chunk by chunk.
struct Download {
  // Borrowed: the application must outlive the transfer, which emits progress through it.
  shell::App* app = nullptr;
  fs::path tmp;
  // Open from the first accepted chunk until download closes it and sets it to null.
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  // Tells a response that delivered a chunk from one that failed or ended before any.
  bool head_seen = false;
  unsigned status = 0;
  std::uint64_t received = 0;
  // Stays empty when the server sends no readable length; the download then runs without
  // percentage lines.
  std::optional<std::uint64_t> total;
  unsigned last = 0;
  // A local file error, which download reports in preference to the transfer's own error.
  std::optional<std::string> error;

  Download() { EVP_DigestInit_ex(sha, EVP_sha256(), nullptr); }
  // Closes the file when a failed or cancelled download left it open. The temporary file itself
  // stays on disk.
  ~Download() {
    if (file) std::fclose(file);
    EVP_MD_CTX_free(sha);
  }

  // Opening for writing truncates what an earlier attempt left behind. The "e" closes the
  // descriptor in child programs, which matters as the application starts several.
  bool open() {
    file = std::fopen(tmp.c_str(), "wbe");
    if (!file) error = "创建临时文件失败: " + std::error_code(errno, std::generic_category()).message();
    return file != nullptr;
  }

  // False stops the transfer.
  bool on_chunk(const net::HttpHead& head, std::string_view chunk) {
    // The first chunk decides: a status outside 200 to 299 stops the transfer before a file is
    // created, so an error page never lands on disk.
    if (!head_seen) {
      head_seen = true;
      status = head.status;
      if (status < 200 || status > 299) return false;
      if (auto len = head.header("content-length")) {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
        // The header must be a number from end to end; something like "12a" is ignored.
        if (ec == std::errc() && p == len->data() + len->size()) total = n;
      }
      if (!open()) return false;
    }
    if (status < 200 || status > 299) return false;
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      // Recorded before the transfer is stopped, so the user sees the cause and not merely an
      // interrupted download.
      error = "写入失败: " + std::error_code(errno, std::generic_category()).message();
      return false;
    }
    // Hashes the very bytes just written, so the finished file need not be read again.
    EVP_DigestUpdate(sha, chunk.data(), chunk.size());
    received += chunk.size();
    if (total) {
      if (auto p = progress_step(received, *total, last)) emit_progress(*app, fmt::format("下载 {}%", *p));
    }
    return true;
  }

  // Ends the hash computation, so call it once and after the last chunk.
  std::string digest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(sha, d, &n);
    return hex(d, n);
  }
};

// Steps of the download that can fail, raced against a cancel.
asio::awaitable<Result<std::string>> download(std::shared_ptr<Download> d, std::string url) {
  // Runs the transfer and returns the digest of the closed temporary file; placing or deleting
  // that file is left to install. The whole request may take 300 seconds, and connecting 15 of
  // them.
  auto client = net::HttpClient::create(
      net::ClientOptions{.timeout = std::chrono::seconds(300), .connect_timeout = std::chrono::seconds(15)});
  if (!client) co_return std::unexpected(fail("构建 HTTP client 失败: " + client.error().message));
  net::HttpRequest req;
  req.url = std::move(url);
  // Redirects may not lead away from https.
  req.redirects = net::Redirects::https_only;
  // The handler holds its own share of the download, so the file and hash stay valid if the
  // coroutine is dropped while the client's thread is still delivering.
  req.on_chunk = [d](const net::HttpHead& head, std::string_view chunk) { return d->on_chunk(head, chunk); };
  net::HttpResult r = co_await shell::http::send(*client, std::move(req));
  // Checked before the transfer result, because a handler that stops the transfer may make that
  // result fail as well.
  if (d->error) co_return std::unexpected(fail(*d->error));
  if (!r) {
    if (d->head_seen) co_return std::unexpected(fail("下载中断: " + r.error().message));
    co_return std::unexpected(fail("请求 dreamina 二进制失败: " + r.error().message));
  }
  // A response with an empty body may never reach the handler, so its status is taken from the
  // result. The file is then created below, which leaves an empty file for the digest check to
  // reject.
  const unsigned status = d->head_seen ? d->status : r->status;
  if (status < 200 || status > 299) co_return std::unexpected(fail("下载失败 HTTP " + net::status_text(status)));
  if (!d->file && !d->open()) co_return std::unexpected(fail(*d->error));
  // Buffered data reaches the disk here, where a full disk can still be reported.
  if (std::fflush(d->file) != 0)
    co_return std::unexpected(fail("flush 失败: " + std::error_code(errno, std::generic_category()).message()));
  // The file must be closed before install runs it, since Linux refuses to execute a file that is
  // open for writing. Setting it to null keeps the destructor from closing it twice.
  std::fclose(d->file);
  d->file = nullptr;
  co_return d->digest();
}

// The checks after the file is in place.
asio::awaitable<SetupStatus> verify_installed(shell::Runtime& rt) {
  // An installed tool that can't run is returned as an unusable status, not as an error, so the
  // install command itself still succeeds.
  const SetupStatus broken = SetupStatus::unusable("dreamina 下载完成但无法执行；请重启应用后再试");
  // Looks the tool up as the other commands do, so it also proves that they will find one.
  auto found = core::tools::find_dreamina_binary();
  if (!found) co_return broken;
  process::Command cmd(found->string(), {"version"});
  auto out = co_await shell::run_child(rt, std::move(cmd), kToolCallLimit);
  if (!out || out->timed_out || !out->status.success()) co_return broken;
  co_return SetupStatus::usable();
}

// The pinned digest, the address and the target folder are settled before any network traffic.
// After that come the download, the digest check, the rename, the permissions and a trial run, in
// that order; nothing from the download is executed before its digest matches.
asio::awaitable<Result<SetupStatus>> install(shell::App& app) {
  const InstallSource src = install_source();
  // Downloaded code is run only when it matches what the build pins.
  if (src.sha256.empty()) co_return std::unexpected(fail("当前构建未内置 dreamina 安装包校验值，无法安全安装"));
  if (!src.url.starts_with("https://")) co_return std::unexpected(fail("当前构建未配置 dreamina 下载地址"));
  const char* home = std::getenv("HOME");
  if (!home || !*home) co_return std::unexpected(fail("无法解析 dreamina 安装目录"));
  const fs::path target = fs::path(home) / ".local" / "bin" / "dreamina";
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return std::unexpected(fail(fmt::format("创建安装目录失败 {}: {}", folder.string(), ec.message())));
  emit_progress(app, "下载 " + src.url);

  auto d = std::make_shared<Download>();
  d->app = &app;
  // In the same folder as the target, so the later rename stays within one file system and
  // replaces the old tool in one step.
  d->tmp = folder / ".dreamina.tmp";
  auto [sender, receiver] = shell::async::make_stop();
  // Takes over the sender of an earlier install, if there is one, and destroys it outside the
  // lock.
  std::optional<shell::async::StopSender> replaced;
  {
    std::lock_guard lock(setup_slot().m);
    replaced = std::move(setup_slot().sender);
    setup_slot().sender.emplace(std::move(sender));
  }
  replaced.reset();

  auto work = download(d, src.url);
  // Whichever ends first wins: index 0 is the download's result, index 1 a stop request.
  auto raced = co_await shell::async::race(std::move(work), receiver);
  if (raced.index() == 1) {
    // Gives up this share of the download before deleting the file; the path is then built again
    // because d is null.
    d.reset();
    fs::remove(folder / ".dreamina.tmp", ec);
    empty_setup_slot();
    co_return std::unexpected(fail("已取消"));
  }
  // From here on a cancel finds no sender, so it can't interrupt the steps that put the file in
  // place.
  empty_setup_slot();
  Result<std::string> digest = std::move(std::get<0>(raced));
  if (!digest) co_return std::unexpected(std::move(digest).error());
  // The mismatching file is deleted before it can take the tool's name, and a tool installed
  // earlier stays untouched.
  if (*digest != src.sha256) {
    fs::remove(d->tmp, ec);
    co_return std::unexpected(fail("dreamina 安装包校验失败（sha256 不符），已删除下载文件"));
  }
  fs::rename(d->tmp, target, ec);
  if (ec) co_return std::unexpected(fail("安装文件落位失败: " + ec.message()));
  // fopen creates files without execute permission, so it has to be added. If that fails, the
  // trial run below shows it.
  fs::permissions(target, fs::perms(0755), fs::perm_options::replace, ec);
  emit_progress(app, "下载完成，验证中…");
  SetupStatus status = co_await verify_installed(app.runtime());
  if (status.ok) app.emit(events::kDreaminaHealthChanged, json::Value(nullptr));
  co_return status;
}

// ---- Sign-in -----------------------------------------------------------------

// Emits each output line of the interactive sign-in, then its end.
asio::awaitable<void> pump_login(shell::App* app, std::shared_ptr<shell::ChildStream> child) {
  // Reading ends at a read error, at the end of the output or at a line that was not UTF-8. All
  // three lead to the wait and the final event below.
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await child->next_line();
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!line) break;
    // The stream decodes with replacement: a replaced byte marks a line
    // that was not UTF-8, which ends the reading.
    if (line->find("\xEF\xBF\xBD") != std::string::npos) break;
    // Drops the carriage return of a CRLF line ending.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    app->emit(events::kDreaminaLogin, json::Value(std::move(*line)));
  }
  // Waits for the process so that the final event comes after it has ended or the wait has given
  // up. The outcome is not passed on: the event carries null in every case.
  auto waited = co_await child->wait(kInteractiveLoginLimit);
  (void)waited;
  app->emit(events::kDreaminaLoginDone, json::Value(nullptr));
}

// Starts a sign-in without a browser window of its own and returns the address and codes for the
// user. It neither waits for the approval nor changes the cached status; check_login does both.
asio::awaitable<Result<HeadlessLogin>> login_headless(shell::Runtime& rt) {
  auto found = core::tools::find_dreamina_binary();
  if (!found) co_return std::unexpected(fail("未检测到 dreamina CLI，请先安装"));
  process::Command cmd(found->string(), {"login", "--headless"});
  cmd.stderr_mode = process::Stdio::Null;
  auto out = co_await shell::run_child(rt, std::move(cmd), kHeadlessLimit);
  if (!out) co_return std::unexpected(fail("启动 dreamina login --headless 失败: " + os_text(out.error())));
  if (out->timed_out) co_return std::unexpected(fail("dreamina login --headless 超时（20s）"));
  const std::string text = utf8::from_lossy(out->stdout_data);
  // The output is cut to 200 characters to keep the message short.
  if (!out->status.success())
    co_return std::unexpected(fail(fmt::format("dreamina login --headless 退出 {} | {}", out->status.describe(),
                                               first_chars(utf8::trim(text), 200))));
  co_return parse_headless(text);
}

// The exit status of the check is not what decides: after it, the credit query is run, and its
// answer counts. Both outcomes replace the cached status, so the next health check agrees with
// this reply. A failed start or a timeout leaves the cache alone.
asio::awaitable<Result<SetupStatus>> check_login(shell::Runtime& rt, std::string device_code) {
  auto found = core::tools::find_dreamina_binary();
  if (!found) co_return std::unexpected(fail("未检测到 dreamina CLI（需安装）"));
  const std::string program = found->string();
  process::Command cmd(program, {"login", "checklogin", "--device_code=" + device_code, "--poll", "60"});
  auto out = co_await shell::run_child(rt, std::move(cmd), kCheckLoginLimit);
  if (!out) co_return std::unexpected(fail("启动 checklogin 失败: " + os_text(out.error())));
  if (out->timed_out) co_return std::unexpected(fail("dreamina checklogin 超时（90s）"));
  const bool signed_in = co_await probe_signed_in(rt, program);
  if (signed_in) co_return store_status(SetupStatus::usable());
  // Prefers standard output and falls back to the error output when that is blank.
  std::string said = trimmed(utf8::from_lossy(out->stdout_data));
  if (said.empty()) said = trimmed(utf8::from_lossy(out->stderr_data));
  // Just the first eight characters of the device code go into the text, which is cached and
  // shown.
  co_return store_status(SetupStatus::unusable(fmt::format("授权未完成（device_code {}…, checklogin exit {}）| {}",
                                                           first_chars(device_code, 8), out->status.describe(),
                                                           first_chars(said, 200))));
}

asio::awaitable<Result<std::nullptr_t>> logout(shell::Runtime& rt) {
  auto found = core::tools::find_dreamina_binary();
  if (!found) co_return std::unexpected(fail("未检测到 dreamina CLI"));
  process::Command cmd(found->string(), {"logout"});
  auto out = co_await shell::run_child(rt, std::move(cmd), kToolCallLimit);
  if (!out) co_return std::unexpected(fail("启动 dreamina logout 失败: " + os_text(out.error())));
  if (out->timed_out) co_return std::unexpected(fail("dreamina logout 超时（30s）"));
  if (!out->status.success())
    co_return std::unexpected(fail(fmt::format("dreamina logout 退出 {} | {}", out->status.describe(),
                                               first_chars(utf8::trim(utf8::from_lossy(out->stderr_data)), 200))));
  // Reached only after the tool confirmed the sign-out. Without it, the health check could go on
  // reporting a usable account until the cached status aged out.
  clear_status();
  co_return nullptr;
}

}  // namespace

// ---- Commands ------------------------------------------------------------------

void dreamina_install(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::App& app = f.app();
  std::move(f).run_async([&app]() -> asio::awaitable<Result<SetupStatus>> { return install(app); });
}

// Succeeds without effect when no download is running.
void cancel_dreamina_setup(shell::CommandCall call) {
  Frame f(std::move(call));
  std::move(f).run_async([]() -> asio::awaitable<Result<std::nullptr_t>> {
    std::optional<shell::async::StopSender> taken;
    {
      std::lock_guard lock(setup_slot().m);
      taken = std::move(setup_slot().sender);
      setup_slot().sender.reset();
      // The sender was taken out of the slot first, so a second cancel can't stop the same
      // download again.
      if (taken) taken->stop("cancel");
    }
    co_return nullptr;
  });
}

void dreamina_login(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::App& app = f.app();
  // This lambda is itself a coroutine and reads app through its closure, so the closure has to
  // live until the coroutine ends.
  std::move(f).run_async([&app]() -> asio::awaitable<Result<std::nullptr_t>> {
    auto found = core::tools::find_dreamina_binary();
    if (!found) co_return std::unexpected(fail("未检测到 dreamina CLI（需安装）"));
    process::Command cmd(found->string(), {"login"});
    cmd.stderr_mode = process::Stdio::Null;
    auto started = shell::ChildStream::start(app.runtime(), std::move(cmd), kInteractiveLoginLimit);
    // A failed start is the last error the caller can get as a reply; what happens later arrives
    // as events.
    if (!started) co_return std::unexpected(fail("启动 dreamina login 失败: " + os_text(started.error())));
    auto child = std::make_shared<shell::ChildStream>(std::move(*started));
    // The child moves to a detached coroutine, so the command replies while the user is still
    // signing in.
    shell::co_spawn_detached(app.runtime(), pump_login(&app, std::move(child)));
    co_return nullptr;
  });
}

void dreamina_login_headless(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt]() -> asio::awaitable<Result<HeadlessLogin>> { return login_headless(rt); });
}

void dreamina_check_login(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CheckLoginArgs>());
  shell::Runtime& rt = f.app().runtime();
  // check_login takes the code by value, so its coroutine keeps a copy of its own.
  std::move(f).run_async([&rt, code = std::move(a.device_code)]() -> asio::awaitable<Result<SetupStatus>> {
    return check_login(rt, code);
  });
}

void dreamina_logout(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt]() -> asio::awaitable<Result<std::nullptr_t>> { return logout(rt); });
}

void open_dreamina_login(shell::CommandCall call) {
  Frame f(std::move(call));
  shell::Terminal& terminal = f.app().platform().terminal();
  // The launcher waits up to two seconds for a failing terminal.
  std::move(f).run([&terminal]() -> Result<std::nullptr_t> {
    // Success means that a terminal was opened, not that the user signed in; the cached status is
    // left as it was.
    auto found = core::tools::find_dreamina_binary();
    if (!found) return std::unexpected(fail("未检测到 dreamina CLI，请先安装"));
    const process::Command cmd(found->string(), {"login"});
    auto opened = terminal.run_in_terminal(cmd);
    if (!opened) return std::unexpected(fail("启动 Terminal 失败: " + opened.error().display()));
    return nullptr;
  });
}

}  // namespace lumenarch::commands::jimeng
