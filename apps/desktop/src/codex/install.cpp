/*
 * Puts a working codex binary on the machine, first by unpacking a registry tarball into the app
 * data folder and, when that fails, by running a global npm install. install_codex tries the
 * registries in order; each attempt reads two metadata documents, streams the tarball to disk,
 * then verifies, unpacks and swaps it in on the blocking pool, and finally runs the binary found.
 * A cancel is raced against the transfer and against the npm child, and it ends the whole
 * installation instead of moving on to the next source. The transfer callback and the awaiting
 * coroutine share one Download under its mutex. Progress goes to the app as events throughout.
 */
#include "codex/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/build_kind.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "codex/codex_cli.hpp"
#include "codex/setup.hpp"
#include "core/tools/tool_paths.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/async.hpp"
#include "shell/child_wait.hpp"
#include "shell/http.hpp"

#ifndef LUMENARCH_NPM_MIRROR_REGISTRY
#define LUMENARCH_NPM_MIRROR_REGISTRY ""
#endif
#ifndef LUMENARCH_NPM_PUBLIC_REGISTRY
#define LUMENARCH_NPM_PUBLIC_REGISTRY ""
#endif
#ifndef LUMENARCH_CODEX_PLATFORM
// Appended to the version when the platform package is looked up: version 1.2.3 with this default
// asks for 1.2.3-linux-x64. A build for another platform defines its own word.
#define LUMENARCH_CODEX_PLATFORM "linux-x64"
#endif

namespace lumenarch::codex::install {

namespace asio = boost::asio;
namespace process = base::process;
namespace utf8 = base::utf8;
using shell::async::StopReceiver;

namespace {

// Sizes are divided by 1048576 although the progress lines say MB: 52428800 bytes show as 50 MB.
constexpr double kMiB = 1048576.0;
// 8 MiB per read while hashing, so memory use does not grow with the tarball.
constexpr std::size_t kDigestPiece = 8u << 20;
constexpr std::size_t kExcerptChars = 500;

AppError codex_error(std::string msg) { return AppError::codex(std::move(msg)); }
AppError cancelled() { return codex_error(std::string(kCancelled)); }

// A cancel has no error kind of its own and is recognised by its message. No other Codex error may
// carry the kCancelled text, or install_codex would stop instead of trying the next source.
bool is_cancelled(const AppError& e) { return e.is(AppError::Kind::Codex) && e.message() == kCancelled; }

// The HTTP client's wording of an error status.
std::string status_failure(const net::HttpResponse& r) {
  // For example, 404 reads as "client error" and 503 as "server error". Callers ask
  // is_error_status first, so a status below 400 does not get here.
  const char* cls = r.status < 500 ? "client error" : "server error";
  return fmt::format("HTTP status {} ({}) for url ({})", cls, net::status_text(r.status), r.url);
}

bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

// Trims before cutting, so leading blank lines do not use up the limit, which counts characters
// rather than bytes.
std::string trim_excerpt(std::string_view text, std::size_t chars) {
  return std::string(utf8::take_chars(utf8::trim(text), chars));
}

// Gives null for a value that is not an object as well as for a missing key, so a reply of an
// unexpected shape ends as a missing field.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// The pointer leads into `v` and is good only while that document lives and is not changed.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

struct GetOutcome {
  std::optional<net::HttpResponse> response;
  std::string error;  // the client's text when there is no usable response
};

// A metadata request: its JSON document, or the attempt's failure.
asio::awaitable<Result<json::Value>> get_json(net::HttpClient client, std::string url, std::string_view send_failed,
                                              std::string_view parse_failed) {
  // `send_failed` and `parse_failed` are format strings with one {} for the detail. They are views
  // held across the await, so their text must outlive the request; the callers pass literals.
  net::HttpRequest req;
  req.url = std::move(url);
  auto sending = shell::http::send(client, std::move(req));
  net::HttpResult r = co_await std::move(sending);
  if (!r) co_return fail(codex_error(fmt::format(fmt::runtime(send_failed), r.error().message)));
  // An answer with an error status is a completed request for the client, so it has to be turned
  // into a failure here, before its body is parsed as metadata.
  if (is_error_status(r->status)) co_return fail(codex_error(fmt::format(fmt::runtime(send_failed), status_failure(*r))));
  auto parsed = json::parse(r->body);
  if (!parsed) co_return fail(codex_error(fmt::format(fmt::runtime(parse_failed), parsed.error().display())));
  co_return std::move(*parsed);
}

// The tarball transfer as the client's thread feeds it: the file, the
// counts and the progress lines. Shared, so a cancelled transfer can never
// write through a dangling pointer.
struct Download {
  // The app must outlive the Download, which only borrows it.
  shell::App* app = nullptr;
  stdfs::path file;
  // Guards the fields below. The chunk callback holds it for each piece, and download() takes it
  // once the race is over.
  std::mutex m;
  base::fs::UniqueFd fd;
  // Set by the first call of begin(), whatever its outcome. It also decides whether a broken
  // transfer is reported as interrupted or as never begun.
  bool started = false;
  // Set once the coroutine stops waiting. A piece that arrives later is refused, so nothing more
  // is written or reported after a cancel.
  bool closed = false;
  // The first failure on the receiving side; once it is set, further pieces are refused.
  std::optional<AppError> failure;
  // The announced size, or none when the length header is absent or not a plain number. Without it
  // there are no percentages.
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> last_percent;

  // The first piece of the body (or its end when it had none); m held.
  bool begin(const net::HttpHead& head, const std::string& url) {
    started = true;
    // Checked before the file is opened, so an error page is never stored as the tarball.
    if (is_error_status(head.status)) {
      net::HttpResponse r;
      r.status = head.status;
      r.url = url;
      failure = codex_error(fmt::format("下载失败: {}", status_failure(r)));
      return false;
    }
    if (auto len = head.header("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      // The whole header must be digits: "1200" sets the total, while "1200x" stops early and
      // leaves it unset.
      if (ec == std::errc() && end == len->data() + len->size()) total = n;
    }
    if (total) {
      emit_progress(*app, fmt::format("开始下载，约 {:.0f} MB", static_cast<double>(*total) / kMiB), 0);
    } else {
      emit_progress(*app, "开始下载…", std::nullopt);
    }
    // O_TRUNC matters because every registry downloads to the same name: what an earlier attempt
    // left there is dropped, not mixed with the new bytes.
    const int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (raw < 0) {
      failure = codex_error(fmt::format("创建临时文件失败: {}", IoError::from_errno().display()));
      return false;
    }
    fd.reset(raw);
    return true;
  }

  bool piece(std::string_view chunk) {
    // Bytes are counted only after they are written, so `received` never runs ahead of the file.
    if (auto w = base::fs::write_all(fd.get(), chunk); !w) {
      failure = std::move(w).error();
      return false;
    }
    received += chunk.size();
    // A total of zero is left out because the next step divides by it.
    if (total && *total != 0) {
      // Integer division rounds down: 20 of 80 MiB gives 25, and so does every piece until 26 is
      // reached. With `last_percent` this sends at most one line per percent instead of one per
      // piece.
      const std::uint64_t p = received * 100 / *total;
      // 100 is held back even when all bytes are in, because verification and unpacking still
      // follow; attempt() sends 99 for those and 100 at the very end.
      if ((!last_percent || p != *last_percent) && p < 100) {
        emit_progress(*app,
                      fmt::format("下载中 {}%（{:.0f}/{:.0f} MB）", p, static_cast<double>(received) / kMiB,
                                  static_cast<double>(*total) / kMiB),
                      static_cast<unsigned>(p));
        last_percent = p;
      }
    }
    return true;
  }
};

// Streams the tarball into `file`, racing every piece against the cancel.
// Parameters by value: the coroutine starts only when awaited.
asio::awaitable<Status> download(shell::App& app, net::HttpClient client, std::string url, stdfs::path file,
                                 StopReceiver& cancel) {
  // The callback holds its own reference, so the Download and its open file live until both the
  // coroutine and the client have let go.
  auto dl = std::make_shared<Download>();
  dl->app = &app;
  dl->file = file;
  net::HttpRequest req;
  req.url = url;
  // The first address is checked by attempt(); this keeps redirects from leading away from https
  // afterwards.
  req.redirects = net::Redirects::https_only;
  req.on_chunk = [dl, url](const net::HttpHead& head, std::string_view chunk) {
    std::lock_guard lock(dl->m);
    // Returning false refuses the piece. The check and the write share one lock, so `closed`
    // cannot change in the middle of a piece.
    if (dl->closed || dl->failure) return false;
    if (!dl->started && !dl->begin(head, url)) return false;
    return dl->piece(chunk);
  };
  auto sending = shell::http::send(client, std::move(req));
  auto racing = shell::async::race(std::move(sending), cancel);
  auto outcome = co_await std::move(racing);

  std::lock_guard lock(dl->m);
  dl->closed = true;
  // Index 1 means the cancel won the race. This is tested first, as there is then no transfer
  // result to read.
  if (outcome.index() == 1) co_return fail(cancelled());
  net::HttpResult& r = std::get<0>(outcome);
  // Looked at before the client's own result, so a full disk or an error status is reported as
  // such, whatever the client says about the body that was refused.
  if (dl->failure) co_return fail(std::move(*dl->failure));
  if (!r) {
    if (dl->started) co_return fail(codex_error(fmt::format("下载中断: {}", r.error().message)));
    co_return fail(codex_error(fmt::format("下载失败: {}", r.error().message)));
  }
  // A reply without any body never reached the callback, so its status is checked and its empty
  // file made here. When begin() returns false it has set `failure`, which is why that can be
  // dereferenced.
  if (!dl->started && !dl->begin(*r, r->url)) co_return fail(std::move(*dl->failure));
  // Released and closed by hand because a close can still report a write error, which the
  // descriptor's destructor would have no way to return.
  const int raw = dl->fd.release();
  if (::close(raw) != 0) co_return fail(AppError::io_errno());
  co_return Status{};
}

// The blocking step on the pool. Its outcome comes back as a list (empty
// for success): awaiting non-trivial results through the pool's
// completion has corrupted frames with g++ 12.
asio::awaitable<std::vector<AppError>> unpack_on_pool(shell::Runtime& rt, std::optional<std::string> integrity,
                                                      stdfs::path data) {
  // Posts the work to the blocking pool so that hashing and unpacking do not hold up the event
  // loop. `rt` is captured by reference and must outlive the call.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::vector<AppError>)>(
      [&rt, integrity = std::move(integrity), data = std::move(data)](auto handler) mutable {
        asio::post(shell::blocking_pool(rt), [integrity = std::move(integrity), data = std::move(data),
                                              handler = std::move(handler)]() mutable {
          std::vector<AppError> out;
          // Exceptions become list entries so that the handler is called on every path; otherwise
          // the awaiting coroutine would not be resumed.
          try {
            if (auto s = verify_and_unpack(integrity, data); !s) out.push_back(std::move(s).error());
          } catch (const std::exception& e) {
            out.push_back(codex_error(fmt::format("安装任务异常退出: {}", e.what())));
          } catch (...) {
            out.push_back(codex_error("安装任务异常退出: unknown failure"));
          }
          // The result is posted back to the handler's own executor, so the coroutine goes on
          // there and not on a pool thread.
          auto back = asio::get_associated_executor(handler);
          asio::post(back, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable);
}

// `program --version` within its limit succeeded.
asio::awaitable<bool> version_runs(shell::Runtime& rt, std::string program) {
  // Built like any other Codex child, so the proof runs with the same profile and environment as
  // later use.
  auto built = codex_cli::codex_command(program);
  if (!built) co_return false;
  process::Command cmd = std::move(*built);
  cmd.arg("--version");
  auto running = shell::run_child(rt, std::move(cmd), setup::setup_wait(setup::kVersionLimit));
  auto out = co_await std::move(running);
  // A child that could not be run, one that overran its limit and one with a failing exit all
  // count as "does not run".
  co_return out && !out->timed_out && out->status.success();
}

// One registry: metadata, tarball, unpack, proof. Any error ends it.
asio::awaitable<Status> attempt(shell::App& app, net::HttpClient client, std::string base, StopReceiver& cancel) {
  emit_progress(app, "正在获取最新版本…", std::nullopt);
  auto latest_get = get_json(client, base + "/@openai/codex/latest", "获取版本信息失败: {}", "解析版本信息失败: {}");
  auto latest = co_await std::move(latest_get);
  if (!latest) co_return fail(std::move(latest).error());
  const std::string* version_text = text_member(*latest, "version");
  if (!version_text) co_return fail(codex_error("版本信息缺少 version 字段"));
  const std::string version = *version_text;

  // The platform build is looked up as a version of the same package, the word joined on with a
  // hyphen. Its "dist" object holds the tarball address and its hash.
  auto platform_get = get_json(client, fmt::format("{}/@openai/codex/{}-{}", base, version, platform_word()),
                               "获取平台包信息失败: {}", "解析平台包信息失败: {}");
  auto platform = co_await std::move(platform_get);
  if (!platform) co_return fail(std::move(platform).error());
  const json::Value* dist = member(*platform, "dist");
  const std::string* tarball = dist ? text_member(*dist, "tarball") : nullptr;
  if (!tarball) co_return fail(codex_error("平台包信息缺少 tarball 地址"));
  // `dist` cannot be null here: a null one would have left `tarball` null and returned above.
  const std::string* integrity_text = text_member(*dist, "integrity");
  // Downloaded code runs as this user: it is installed only verified, and
  // fetched only over a verified connection.
  if (!integrity_text) co_return fail(codex_error("平台包信息缺少 sha512 integrity，已拒绝安装"));
  if (!starts_with_https(*tarball)) co_return fail(codex_error("平台包 tarball 地址不是 https，已拒绝下载"));
  const std::string tarball_url = *tarball;
  std::optional<std::string> integrity = *integrity_text;

  const auto data = core::tools::app_data_dir();
  if (!data) co_return fail(codex_error("无法定位应用数据目录"));
  // verify_and_unpack builds this folder and the file name codex.tgz again from the data folder,
  // so both places must change together.
  const stdfs::path folder = *data / "codex-cli.download";
  if (auto made = base::fs::create_dir_all(folder); !made) co_return fail(std::move(made).error());

  auto fetching = download(app, client, tarball_url, folder / "codex.tgz", cancel);
  Status fetched = co_await std::move(fetching);
  if (!fetched) co_return fetched;

  emit_progress(app, "下载完成，校验中…", 99);
  // Takes the data folder, not the file: the staging and final folders are derived from it as
  // well.
  auto unpacking = unpack_on_pool(app.runtime(), std::move(integrity), *data);
  std::vector<AppError> unpack_errors = co_await std::move(unpacking);
  if (!unpack_errors.empty()) co_return fail(std::move(unpack_errors.front()));

  // The search used by the rest of the app must find the binary; unpacked files alone do not count
  // as installed.
  const auto found = core::tools::find_codex_binary();
  if (!found) co_return fail(codex_error("安装完成但未找到 codex 二进制"));
  auto proving = version_runs(app.runtime(), found->string());
  const bool runs = co_await std::move(proving);
  if (!runs) co_return fail(codex_error("安装的 codex 无法执行（--version 失败）"));
  emit_progress(app, fmt::format("codex {} 安装完成", version), 100);
  co_return Status{};
}

// Blank items are dropped: " a, ,b" gives "a" and "b". After the last comma `comma` is npos, and
// substr cuts the oversized count to the end of the list.
std::vector<std::string> split_registries(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item = utf8::trim(list.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- unpacking --------------------------------------------------------

AppError archive_failure(archive* a, std::string_view what) {
  // The library's text belongs to the archive object and may be missing, so it is copied, with
  // `what` standing in when there is none.
  const char* text = archive_error_string(a);
  return AppError::io_other(text && *text ? std::string(text) : std::string(what));
}

// A hard link may only name an entry of the archive already written
// inside the unpack folder, reached without passing a link.
bool hardlink_stays_inside(const stdfs::path& root, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  stdfs::path at = root;
  // Checks the path one part at a time: for "a/b" first "a", then "a/b" must exist and be no link.
  // A name the archive has not written yet fails at lstat, so the check has to run in archive
  // order.
  for (const auto& part : base::fs::components(stdfs::path(std::string(target)))) {
    if (part == ".." || part == "/") return false;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Unpacks with relative names against the working folder, which must be
// the unpack folder.
Status extract_here(const stdfs::path& tgz) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return fail(AppError::io_other("cannot allocate the archive reader"));
  // Only gzip and tar are enabled, so any other format fails when it is opened or read.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Nothing may land outside the unpack folder: no "..", no absolute
  // names, nothing written through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_filename(in.get(), tgz.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(archive_failure(in.get(), "cannot open the tarball"));
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Result codes get more negative with severity. Warnings are let through here and in the steps
    // below; anything worse ends the unpack.
    if (r < ARCHIVE_WARN) return fail(archive_failure(in.get(), "cannot read the tarball"));
    const char* name = archive_entry_pathname(entry);
    const std::string rel = name ? name : "";
    // "." is the unpack folder only because extract() has moved this thread's working folder
    // there. The check comes before the header is written, since that step creates the link.
    if (const char* link = archive_entry_hardlink(entry); link && !hardlink_stays_inside(".", link))
      return fail(AppError::io_other(fmt::format("hard link {} points outside the unpack folder", rel)));
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_failure(out.get(), "cannot unpack"));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      // Each block comes with its offset in the file, which is passed on so that holes in sparse
      // entries stay in place.
      const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return fail(archive_failure(in.get(), "cannot read the tarball"));
      if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
        return fail(archive_failure(out.get(), "cannot unpack"));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_failure(out.get(), "cannot unpack"));
  }
  // Folder times and modes are set here, after every other entry.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_failure(out.get(), "cannot unpack"));
  return {};
}

// The unpack runs on a thread of its own whose working folder alone is
// moved into `target` (the process's stays where it is), so that the
// archive's names stay relative and the secure checks apply to them.
Status extract(const stdfs::path& tgz, const stdfs::path& target) {
  // Starts as a failure, so a worker that leaves without setting it cannot be taken for a success.
  Status result = fail(AppError::io_other("unpack did not run"));
  std::thread worker([&] {
    // Threads normally share one working folder. unshare gives this thread its own, so it must
    // come before chdir, and the short-circuit skips chdir when it fails. errno is per thread, so
    // the error is built here and not after the join.
    if (::unshare(CLONE_FS) != 0 || ::chdir(target.c_str()) != 0) {
      result = fail(AppError::io_errno());
      return;
    }
    result = extract_here(tgz);
  });
  // The worker uses `tgz`, `target` and `result` by reference, so this function may not return
  // before it ends.
  worker.join();
  return result;
}

// Hashes the file on disk and compares the base64 text with everything after "sha512-". A SHA-512
// digest is 64 bytes, which makes 88 base64 characters, and all of them must match.
Status check_integrity(const std::string& integrity, const stdfs::path& tgz) {
  constexpr std::string_view prefix = "sha512-";
  if (!integrity.starts_with(prefix)) return fail(codex_error("integrity 算法不是 sha512"));
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(tgz));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
    return fail(AppError::io_other("cannot start the SHA-512 digest"));
  std::vector<char> piece(kDigestPiece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure and the read
      // is repeated.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  const std::string encoded = base::base64::encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
  if (encoded != std::string_view(integrity).substr(prefix.size()))
    return fail(codex_error("sha512 校验失败，下载可能不完整，请重试"));
  return {};
}

// Used for clean-up where failure is tolerable. A missing path is no error, and a symbolic link is
// removed itself without touching its target.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

AppError io_from(const std::error_code& ec) { return AppError::io_errno(ec.value()); }

// Looks at the entry itself, so a dangling link counts as existing and is moved out of the way
// like a folder.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// ---- npm --------------------------------------------------------------

using Descriptor = asio::posix::stream_descriptor;

enum class ExitWait { exited, timed_out, failed };
struct ExitWaitResult {
  ExitWait kind = ExitWait::failed;
  std::string error;
};

// Waits until the child's exit descriptor becomes readable. It does not collect the exit status;
// the caller does that with child.wait().
asio::awaitable<ExitWaitResult> wait_exit(process::Child& child, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const int fd = child.exit_fd();
  if (fd < 0) co_return ExitWaitResult{ExitWait::failed, "no process descriptor for the child"};
  // The stream descriptor closes what it is given, so it gets a copy and the child keeps its own.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return ExitWaitResult{ExitWait::failed, IoError::from_errno().display()};
  Descriptor exit_watch(ex, copy);
  // Set once, outside the loop: a retry after an interrupted wait uses the time left and does not
  // start the limit again.
  asio::steady_timer deadline(ex, limit);
  for (;;) {
    auto exit_wait = exit_watch.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto timer_wait = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(exit_wait) || std::move(timer_wait));
    if (which.index() == 1) co_return ExitWaitResult{ExitWait::timed_out, {}};
    auto [ec] = std::get<0>(which);
    // An error from the wait is ignored when the child has in fact exited; otherwise only
    // interruptions are retried.
    if (!ec || child.exited()) co_return ExitWaitResult{ExitWait::exited, {}};
    if (ec != asio::error::interrupted && ec != asio::error::try_again)
      co_return ExitWaitResult{ExitWait::failed, ec.message()};
  }
}

// One reader task: its lines once it ended, and its end as a stop signal.
struct Reader {
  // Empty until the task has ended; read it only after `ended` has reported "ended".
  std::vector<std::string> lines;
  std::optional<shell::async::StopReceiver> ended;
};

asio::awaitable<void> run_reader(shell::App& app, int fd, std::shared_ptr<Reader> reader,
                                 shell::async::StopSender done) {
  auto collecting = collect_lines(app, fd);
  std::vector<std::string> lines = co_await std::move(collecting);
  // The lines must be stored before the signal, because join_reader takes them as soon as it sees
  // "ended".
  reader->lines = std::move(lines);
  done.stop("ended");
}

std::shared_ptr<Reader> start_reader(shell::App& app, base::fs::UniqueFd fd) {
  auto reader = std::make_shared<Reader>();
  auto [tx, rx] = shell::async::make_stop();
  reader->ended.emplace(std::move(rx));
  // With no pipe there is no task, so the end is signalled at once and join_reader returns without
  // waiting out its limit.
  if (!fd) {
    tx.stop("ended");
    return reader;
  }
  // Ownership of the descriptor passes through run_reader to collect_lines, whose stream
  // descriptor closes it. The task shares the Reader, so it may outlive an installation that gave
  // up on it.
  shell::co_spawn_detached(app.runtime(), run_reader(app, fd.release(), reader, std::move(tx)));
  return reader;
}

// The reader's lines once it ended within `limit`; none when it failed or
// is still held open.
asio::awaitable<std::vector<std::string>> join_reader(std::shared_ptr<Reader> reader,
                                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  auto end_wait = reader->ended->wait();
  auto timer_wait = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto which = co_await (std::move(end_wait) || std::move(timer_wait));
  // Only the text "ended" means the lines are complete. They are moved out, so a second join would
  // find none.
  if (which.index() == 0 && std::get<0>(which) == "ended") co_return std::move(reader->lines);
  co_return std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// The environment list is honoured only in a test run and then replaces the built-in pair
// entirely, even when it holds no usable item.
std::vector<std::string> registries() {
  if (base::build_kind::test_run()) {
    if (const char* list = std::getenv(std::string(kRegistriesEnv).c_str())) return split_registries(list);
  }
  // The built-in pair: a mirror first, then the public registry. A build
  // that leaves one empty tries only the other.
  std::vector<std::string> out;
  // Trailing slashes are cut because attempt() adds "/@openai/codex/..." itself: "host//" becomes
  // "host", which avoids a doubled slash.
  for (std::string_view base : {std::string_view(LUMENARCH_NPM_MIRROR_REGISTRY),
                                std::string_view(LUMENARCH_NPM_PUBLIC_REGISTRY)}) {
    while (base.ends_with('/')) base.remove_suffix(1);
    if (!base.empty()) out.emplace_back(base);
  }
  return out;
}

std::string_view platform_word() { return LUMENARCH_CODEX_PLATFORM; }

void emit_progress(shell::App& app, std::string_view line, std::optional<unsigned> percent) {
  json::Object payload{{"stage", json::Value("install")},
                       {"line", json::Value(std::string(line))},
                       {"percent", percent ? json::Value(static_cast<std::uint64_t>(*percent)) : json::Value()}};
  try {
    app.emit(events::kCodexSetupProgress, json::Value(std::move(payload)));
  } catch (...) {
    // A progress line that cannot be shown does not stop the installation.
  }
}

// Returns at the first registry that succeeds. Each failure is logged, but only the last one goes
// into the combined error, which install_with_npm returns unchanged when there is no npm to fall
// back on.
asio::awaitable<Status> install_codex(shell::App& app, StopReceiver& cancel) {
  std::optional<AppError> standalone;
  auto client = net::HttpClient::create(net::ClientOptions{.timeout = kRequestLimit});
  if (!client) {
    standalone = codex_error(fmt::format("初始化下载失败: {}", client.error().message));
  } else {
    std::string last_failure;
    // Named: g++ 12 mishandles a range-for temporary across co_await.
    const std::vector<std::string> bases = registries();
    for (const std::string& base : bases) {
      auto trying = attempt(app, *client, base, cancel);
      Status r = co_await std::move(trying);
      if (r) co_return r;
      // Without this check a cancelled download would go on to the next registry and then to npm.
      if (is_cancelled(r.error())) co_return r;
      log::warn(log_targets::kCodexInstall, "codex standalone install from {} failed: {}", base, r.error().display());
      last_failure = fmt::format("{}: {}", base, r.error().display());
    }
    // A build without download sources never tried one: say so rather
    // than give an empty reason.
    if (last_failure.empty()) last_failure = "没有可用的下载源";
    standalone = codex_error(fmt::format("独立版下载安装失败（{}）", last_failure));
  }
  auto falling_back = install_with_npm(app, std::move(*standalone), cancel);
  Status r = co_await std::move(falling_back);
  co_return r;
}

// Sets 0755 on every entry below `folder` that is neither a folder nor a link; folders are entered
// but keep their own mode.
Status make_executable(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return fail(io_from(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(io_from(ec));
    const stdfs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_from(ec));
    // chmod follows links, so changing one would alter its target, which may lie outside the
    // folder.
    if (stdfs::is_symlink(st)) continue;
    if (stdfs::is_directory(st)) {
      TRY(make_executable(it->path()));
      continue;
    }
    if (::chmod(it->path().c_str(), 0755) != 0) return fail(AppError::io_errno());
  }
  // An iterator that fails to advance becomes the end iterator and leaves the loop, so that error
  // shows up only here.
  if (ec) return fail(io_from(ec));
  return {};
}

// Checks, unpacks into a staging folder, then swaps by renaming within the data folder. Until the
// new files have been unpacked and their layout checked, the installed version is not touched. An
// absent `integrity` skips the hash; attempt() refuses such a package beforehand.
Status verify_and_unpack(const std::optional<std::string>& integrity, const stdfs::path& app_data) {
  const stdfs::path tgz = app_data / "codex-cli.download" / "codex.tgz";
  const stdfs::path tmp = app_data / "codex-cli.tmp";
  const stdfs::path old = app_data / "codex-cli.old";
  const stdfs::path installed = app_data / "codex-cli";
  if (integrity) TRY(check_integrity(*integrity, tgz));

  // An interrupted run may have left these behind. Old files in the staging folder would mix with
  // the new ones, and a filled "old" folder would make the rename below fail.
  remove_quietly(tmp);
  remove_quietly(old);
  std::error_code ec;
  stdfs::create_directories(tmp, ec);
  if (ec) return fail(io_from(ec));
  if (auto s = extract(tgz, tmp); !s) {
    remove_quietly(tmp);
    return s;
  }

  // A link in place of the folder would carry the swap and the mode change
  // elsewhere.
  const stdfs::path vendor = tmp / "package" / "vendor";
  // symlink_status does not follow links, so both "package" and "vendor" must be real folders.
  if (!stdfs::is_directory(stdfs::symlink_status(vendor, ec)) ||
      !stdfs::is_directory(stdfs::symlink_status(tmp / "package", ec))) {
    remove_quietly(tmp);
    return fail(codex_error("tarball 结构异常（缺 package/vendor）"));
  }

  if (exists_no_follow(installed)) {
    // Moved aside rather than deleted, so it can be restored if a later rename fails. If this
    // rename itself fails, the installed version is still in place.
    stdfs::rename(installed, old, ec);
    if (ec) return fail(io_from(ec));
  }
  // Undoes the swap. When the new folder was already made it is still empty, and a rename may
  // replace an empty folder. On a first installation there is no old folder, so the rename fails
  // and is ignored. The original error is the one returned.
  auto put_back = [&](const std::error_code& why) {
    std::error_code ignored;
    stdfs::rename(old, installed, ignored);
    return fail(io_from(why));
  };
  if (::mkdir(installed.c_str(), 0755) != 0) return put_back(std::error_code(errno, std::generic_category()));
  // Only "vendor" is kept from the package; the rest goes away with the staging folder.
  stdfs::rename(vendor, installed / "vendor", ec);
  if (ec) return put_back(ec);

  // Run after the move, on the final path, and before the old version is deleted.
  TRY(make_executable(installed / "vendor"));
  remove_quietly(tmp);
  remove_quietly(old);
  return {};
}

NpmSearch npm_search_from_env() {
  NpmSearch s;
  if (const char* v = std::getenv(std::string(kNpmBinaryEnv).c_str())) s.override_value = v;
  if (const char* v = std::getenv("PATH")) s.path_value = v;
  // Searched only after PATH, for the case that the app was started with one that lacks these
  // folders.
  s.fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  if (const char* home = std::getenv("HOME"); home && *home) {
    const stdfs::path h(home);
    s.fixed_dirs.push_back(h / ".local" / "bin");
    s.fixed_dirs.push_back(h / ".volta" / "bin");
    s.fixed_dirs.push_back(h / ".local" / "share" / "pnpm");
  }
  return s;
}

// The override comes first and is returned as given, without checking that it exists; a blank one
// counts as unset. None means there is no npm to fall back on.
std::optional<std::string> locate_npm(const NpmSearch& s) {
  if (s.override_value && !utf8::is_blank(*s.override_value)) return *s.override_value;
  if (s.path_value) {
    if (auto p = core::tools::find_in_path(*s.path_value, "npm")) return p->string();
  }
  if (auto p = core::tools::find_in_dirs(s.fixed_dirs, "npm")) return p->string();
  return std::nullopt;
}

asio::awaitable<std::vector<std::string>> collect_lines(shell::App& app, int fd) {
  auto ex = co_await asio::this_coro::executor;
  // Takes over `fd` and closes it when the coroutine ends.
  Descriptor pipe(ex, fd);
  std::vector<std::string> lines;
  std::string pending;
  std::array<char, 8192> buf{};
  // Decodes a whole line at a time, so a multi-byte character split between two reads is joined
  // again before invalid bytes are replaced. Each line is shown at once and also kept for the
  // error excerpt.
  auto deliver = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = utf8::from_lossy(raw);
    emit_progress(app, line, std::nullopt);
    lines.push_back(std::move(line));
  };
  for (;;) {
    auto reading = pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    // Appended before the error is looked at, so bytes that arrive together with the end are not
    // lost.
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      deliver(std::string_view(pending).substr(start, nl - start));
    // Keeps the unfinished rest: after "ab\ncd" the line "ab" has gone out and "cd" waits, and a
    // following "e\n" completes it to "cde".
    pending.erase(0, start);
    if (ec) break;
  }
  // Output that ends without a newline still counts as a line.
  if (!pending.empty()) deliver(pending);
  co_return lines;
}

asio::awaitable<Status> install_with_npm(shell::App& app, AppError standalone, StopReceiver& cancel) {
  const auto npm = locate_npm(npm_search_from_env());
  // With no fallback available, the reason the standalone download failed is the useful one to
  // show.
  if (!npm) co_return fail(std::move(standalone));
  emit_progress(app, fmt::format("独立版下载失败，回退 npm 安装…（{}）", standalone.display()), std::nullopt);

  process::Command cmd(*npm, {"install", "-g", "@openai/codex"});
  std::optional<stdfs::path> folder;
  // The folder of npm goes to the front of PATH, so that programs installed beside it, such as
  // node, are found first. A bare "npm" has no parent folder and adds none.
  if (stdfs::path parent = stdfs::path(*npm).parent_path(); !parent.empty()) folder = std::move(parent);
  cmd.set_env("PATH", codex_cli::extended_path(folder));
  // npm runs package scripts: they get no keys, as the Codex child gets none.
  for (const char* key : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_AUTH_JSON"}) cmd.remove_env(key);
  // An empty input keeps npm from waiting for an answer nobody can give.
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;

  auto spawned = process::Child::spawn(cmd);
  if (!spawned) {
    const AppError& e = spawned.error();
    co_return fail(codex_error(fmt::format("启动 npm 失败: {}", e.io_error() ? e.io_error()->display() : e.display())));
  }
  process::Child child = std::move(*spawned);
  process::Child::Pipes pipes = child.take_pipes();
  // Both readers start before the wait: a pipe nobody drains fills up, and npm would block on
  // writing and never exit.
  auto out_reader = start_reader(app, std::move(pipes.out));
  auto err_reader = start_reader(app, std::move(pipes.err));

  // The same limit is applied separately to the exit and to each reader, so the steps together can
  // take longer than one limit.
  const auto limit = setup::setup_wait(kNpmLimit);
  auto waiting = wait_exit(child, limit);
  auto racing = shell::async::race(std::move(waiting), cancel);
  auto outcome = co_await std::move(racing);
  // On every early end the child's group is killed as `child` goes.
  if (outcome.index() == 1) co_return fail(cancelled());
  const ExitWaitResult waited = std::get<0>(outcome);
  if (waited.kind == ExitWait::timed_out) co_return fail(codex_error("npm 安装超时（180s），请重试或检查网络"));
  if (waited.kind == ExitWait::failed) co_return fail(codex_error(fmt::format("等待 npm 失败: {}", waited.error)));

  // The pipes close with the child; something it left behind in its group
  // could hold them, so the readers get a bound and then the group goes.
  auto joining_out = join_reader(out_reader, limit);
  std::vector<std::string> out_lines = co_await std::move(joining_out);
  auto joining_err = join_reader(err_reader, limit);
  std::vector<std::string> err_lines = co_await std::move(joining_err);
  (void)child.kill();
  // npm has already exited by now, so this collects its own status and not that of the kill just
  // above, which is meant for what it left behind.
  auto status = child.wait();
  if (!status) co_return fail(codex_error(fmt::format("等待 npm 失败: {}", status.error().display())));

  if (!status->success()) {
    // Standard output comes first, so long output can crowd out the error lines. If it is empty,
    // the joining newline is trimmed away.
    const std::string detail = trim_excerpt(joined(out_lines) + "\n" + joined(err_lines), kExcerptChars);
    co_return fail(codex_error(fmt::format("npm 安装失败（退出 {}）| {}", status->describe(), detail)));
  }
  // npm can succeed and still install into a folder the app does not search, so a clean exit is
  // not enough.
  if (!core::tools::find_codex_binary())
    co_return fail(codex_error("npm 安装已完成但未找到 codex，请重启应用使其进入 PATH"));
  co_return Status{};
}

}  // namespace lumenarch::codex::install
