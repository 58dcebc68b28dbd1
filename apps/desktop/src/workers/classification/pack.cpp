#include "workers/classification/pack.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/child_wait.hpp"
#include "shell/http.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pack = core::classification;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 30s;
constexpr auto kTransferTimeout = 3600s;
constexpr auto kReportEvery = 250ms;
// tar of an archive on a local disk; a far longer run is stuck.
constexpr auto kTarLimit = 10min;
constexpr auto kProbeLimit = 10s;

AppError text(std::string s) { return AppError::other(std::move(s)); }

std::string failed_download(std::string_view name, std::string_view why) {
  return fmt::format("下载 {} 失败：{}。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face / GitHub。", name, why);
}

bool success_status(unsigned s) { return s >= 200 && s <= 299; }

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The transfer's file, digest and counters; the client's thread feeds it
// piece by piece while the run waits. A transfer may continue a ".part" left
// by an earlier one (`offset` bytes, already in the digest) when the host
// answers the range asked for; a whole answer starts the file over.
struct Transfer {
  const LocalClassifier* classifier = nullptr;
  std::string name;
  std::uint64_t size = 0;
  fs::path part;
  ProgressSink sink;
  std::uint64_t offset = 0;

  std::mutex m;  // the run reads what the client's thread wrote
  bool head_seen = false;
  bool begun = false;
  unsigned status = 0;
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
  std::optional<AppError> error;
  bool mismatch = false;       // the bytes are not the pinned file's
  bool range_refused = false;  // the answer to the range does not continue the .part
  bool stopped = false;

  Transfer() { EVP_DigestInit_ex(sha, EVP_sha256(), nullptr); }
  ~Transfer() {
    if (file) std::fclose(file);
    EVP_MD_CTX_free(sha);
  }

  // Feeds the first bytes of the .part (at most size - 1) into the digest,
  // to continue from there; blocking. Nothing to continue from when it
  // cannot be read.
  void take_prefix() {
    auto fd = base::fs::open_regular(part, base::fs::FinalLink::Refuse);
    if (!fd) return;
    std::vector<char> block(128 * 1024);
    std::uint64_t read_so_far = 0;
    while (read_so_far + 1 < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - 1 - read_so_far));
      const ssize_t n = ::read(fd->get(), block.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        return;
      }
      if (n == 0) break;
      EVP_DigestUpdate(sha, block.data(), static_cast<std::size_t>(n));
      read_so_far += static_cast<std::uint64_t>(n);
    }
    offset = read_so_far;
  }

  // Opens the .part for the answer that came: a range that starts where the
  // .part ends continues it; a whole file (or a range from 0) starts it
  // over, created or truncated. False when the answer cannot be written.
  bool begin(const net::HttpHead& head) {
    begun = true;
    std::uint64_t from = 0;
    if (head.status == 206) {
      std::optional<net::ContentRange> range;
      if (auto v = head.header("Content-Range")) range = net::parse_content_range(*v);
      const bool continues = range && (range->first == offset || range->first == 0) &&
                             (!range->total || *range->total == size);
      if (!continues) {
        range_refused = true;
        return false;
      }
      from = range->first;
    }
    if (from == 0 && offset > 0) EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    if (from == 0) {
      file = std::fopen(part.c_str(), "wbe");
    } else {
      file = std::fopen(part.c_str(), "r+be");
      if (file && (::ftruncate(::fileno(file), static_cast<off_t>(from)) != 0 ||
                   ::fseeko(file, static_cast<off_t>(from), SEEK_SET) != 0)) {
        error = AppError::io_errno();
        return false;
      }
    }
    if (!file) {
      error = AppError::io_errno();
      return false;
    }
    count = from;
    return true;
  }

  bool on_chunk(const net::HttpHead& head, std::string_view piece) {
    std::lock_guard lock(m);
    if (!head_seen) {
      head_seen = true;
      status = head.status;
      if (offset > 0 && status == 416) {
        range_refused = true;
        return false;
      }
      if (!success_status(status) || !begin(head)) return false;
    }
    if (classifier->stop_requested()) {
      stopped = true;
      return false;
    }
    // A piece that crosses the pinned size is not written.
    if (piece.size() > size - count) {
      error = text(std::string(kSizeMismatch));
      mismatch = true;
      return false;
    }
    count += piece.size();
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      error = AppError::io_errno();
      return false;
    }
    EVP_DigestUpdate(sha, piece.data(), piece.size());
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report > kReportEvery) {
      last_report = now;
      if (sink) sink(name, count, size);
    }
    return true;
  }

  std::string digest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(sha, d, &n);
    return hex(d, n);
  }

  // Closes and removes the .part: what it holds is not the pinned file.
  void discard() {
    if (file) std::fclose(file);
    file = nullptr;
    std::error_code ec;
    fs::remove(part, ec);
  }
};

ProgressSink sink_into(shell::App& app, LocalClassifier& classifier, bool cuda) {
  return [&app, &classifier, cuda](std::string_view name, std::uint64_t done, std::uint64_t total) {
    auto copy = classifier.update_status([&](LocalClassificationStatus& s) {
      if (cuda) {
        s.phase = "downloading";
        s.message = std::string(kCudaMessage);
      } else if (name == pack::kMmprojFile) {
        s.message = "正在下载视觉组件";
      } else if (name == pack::kModelFile) {
        s.message = "正在下载图像识别模型";
      } else {
        s.message = "正在下载运行组件";
      }
      s.download_done = done;
      s.download_total = total;
    });
    emit_progress(app, copy);
  };
}

// Runs `cmd` within `limit` unless the stop comes first; the child's group
// is killed when the wait is abandoned.
asio::awaitable<std::optional<Result<base::process::Output>>> run_unless_stopped(shell::Runtime& rt,
                                                                                 base::process::Command cmd,
                                                                                 std::chrono::milliseconds limit,
                                                                                 RunStop stop) {
  if (stop.requested()) co_return std::nullopt;
  auto work = shell::run_child(rt, std::move(cmd), limit);
  auto raced = co_await shell::async::race(std::move(work), stop.signal);
  if (raced.index() == 1 || stop.requested()) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

ProgressSink component_progress(shell::App& app, LocalClassifier& classifier) {
  return sink_into(app, classifier, false);
}

ProgressSink cuda_progress(shell::App& app, LocalClassifier& classifier) { return sink_into(app, classifier, true); }

asio::awaitable<Status> download_component(shell::Runtime& rt, fs::path folder, pack::PinnedFile pin, RunStop stop,
                                           ProgressSink sink) {
  if (auto s = pack::require_pin(pin); !s) co_return s;
  const fs::path target = folder / pin.name;
  const fs::path part = folder / (pin.name + ".part");
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    const fs::path t = target;
    const std::string expected = pin.sha256;
    auto checking = shell::on_blocking(rt, [t, expected] { return pack::verify_file_sha256(t, expected); });
    Status present = co_await std::move(checking);
    if (present) {
      if (sink) sink(pin.name, pin.size, pin.size);
      co_return Status{};
    }
    // A file that does not match is fetched again from scratch.
    if (!fs::remove(target, ec) && ec) co_return fail(AppError::io_errno(ec.value()));
  }

  // A .part left by a transfer that did not end (a stop, a lost connection,
  // the program ended) is continued; one of the whole size only lacked its
  // rename. Anything else there is removed.
  std::uint64_t part_size = 0;
  if (const auto type = fs::symlink_status(part, ec).type(); type != fs::file_type::not_found && !ec) {
    if (type == fs::file_type::regular) part_size = fs::file_size(part, ec);
    if (ec || type != fs::file_type::regular || part_size > pin.size) {
      part_size = 0;
      if (!fs::remove(part, ec) && ec) co_return fail(AppError::io_errno(ec.value()));
    }
  }
  if (part_size == pin.size && pin.size > 0) {
    const std::string expected = pin.sha256;
    auto checking = shell::on_blocking(rt, [part, expected] { return pack::verify_file_sha256(part, expected); });
    Status whole = co_await std::move(checking);
    if (whole) {
      fs::rename(part, target, ec);
      if (ec) co_return fail(AppError::io_errno(ec.value()));
      if (sink) sink(pin.name, pin.size, pin.size);
      co_return Status{};
    }
    if (!fs::remove(part, ec) && ec) co_return fail(AppError::io_errno(ec.value()));
    part_size = 0;
  }

  auto client = net::HttpClient::create(net::ClientOptions{.timeout = kTransferTimeout, .connect_timeout = kConnectTimeout});
  if (!client) co_return fail(text(pack::format_http_error(client.error())));

  // A second pass only when the host answered the range with something that
  // does not continue the .part: then from the first byte, without a range.
  bool resume = part_size > 0;
  for (int pass = 0; pass < 2; ++pass) {
    auto t = std::make_shared<Transfer>();
    t->classifier = &stop.classifier;
    t->name = pin.name;
    t->size = pin.size;
    t->part = part;
    t->sink = sink;
    if (resume) {
      auto hashing = shell::on_blocking(rt, [t] {
        std::lock_guard lock(t->m);
        t->take_prefix();
        return true;
      });
      co_await std::move(hashing);
    }
    if (stop.requested()) co_return fail(text(failed_download(pin.name, kWaitStopped)));

    net::HttpRequest req;
    req.url = pin.url;
    if (t->offset > 0) req.headers = {{"Range", fmt::format("bytes={}-", t->offset)}};
    // No max_body: the pinned size bounds a success's pieces exactly below,
    // and a failing status ends the transfer at its first piece.
    req.on_chunk = [t](const net::HttpHead& head, std::string_view piece) { return t->on_chunk(head, piece); };
    auto work = shell::http::send(*client, std::move(req));
    auto raced = co_await shell::async::race(std::move(work), stop.signal);

    std::lock_guard lock(t->m);
    if (raced.index() == 1) {
      if (t->head_seen) co_return fail(text(std::string(kDownloadStopped)));
      co_return fail(text(failed_download(pin.name, kWaitStopped)));
    }
    net::HttpResult& r = std::get<0>(raced);
    if (!t->head_seen && r && t->offset > 0 && r->status == 416) t->range_refused = true;
    if (!t->head_seen && r && success_status(r->status) && !t->begin(*r) && !t->range_refused)
      co_return fail(std::move(*t->error));
    if (t->range_refused) {
      t->discard();
      resume = false;
      continue;
    }
    if (t->error) {
      if (t->mismatch) t->discard();
      co_return fail(std::move(*t->error));
    }
    if (t->stopped) co_return fail(text(std::string(kDownloadStopped)));
    if (!r) {
      if (t->head_seen && success_status(t->status)) co_return fail(text(pack::format_http_error(r.error())));
      co_return fail(text(failed_download(pin.name, pack::format_http_error(r.error()))));
    }
    const unsigned status = t->head_seen ? t->status : r->status;
    if (!success_status(status))
      co_return fail(text("下载失败：" + pack::format_http_error("HTTP status " + net::status_text(status))));
    if (std::fflush(t->file) != 0) co_return fail(AppError::io_errno());
    const int closed = std::fclose(t->file);
    t->file = nullptr;
    if (closed != 0) co_return fail(AppError::io_errno());
    if (t->count != pin.size || t->digest() != pin.sha256) {
      // Neither kept to continue from nor read again.
      t->discard();
      co_return fail(text(std::string(kTransferMismatch)));
    }
    fs::rename(part, target, ec);
    if (ec) co_return fail(AppError::io_errno(ec.value()));
    if (sink) sink(pin.name, t->count, pin.size);
    co_return Status{};
  }
  co_return fail(text(std::string(kTransferMismatch)));
}

asio::awaitable<Status> extract_archive(shell::Runtime& rt, fs::path base, std::string archive, std::string dir,
                                        std::string program, RunStop stop) {
  if (auto s = base::fs::create_dir_all(base / dir); !s) co_return s;
  base::process::Command cmd("/usr/bin/tar", {"-xf", (base / archive).string(), "-C", (base / dir).string()});
  auto running = run_unless_stopped(rt, std::move(cmd), kTarLimit, stop);
  auto out = co_await std::move(running);
  if (!out) co_return fail(text(std::string(kDownloadStopped)));
  if (!*out) co_return fail(text("运行时解压失败：" + out->error().display()));
  if (!(*out)->status.success() || (*out)->timed_out || !base::fs::is_executable_file(base / dir / program))
    co_return fail(text(std::string(kExtractFailed)));
  co_return Status{};
}

asio::awaitable<bool> detect_nvidia_gpu(shell::Runtime& rt, RunStop stop) {
  if (stop.requested()) co_return false;
  std::vector<fs::path> candidates;
  if (const char* root = std::getenv("SystemRoot")) candidates.push_back(fs::path(root) / "System32/nvidia-smi.exe");
  if (const char* pf = std::getenv("ProgramFiles"))
    candidates.push_back(fs::path(pf) / "NVIDIA Corporation/NVSMI/nvidia-smi.exe");
  for (const fs::path& c : candidates) {
    if (!base::fs::is_regular_file(c)) continue;
    base::process::Command cmd(c.string(), {"--query-gpu=name", "--format=csv,noheader"});
    auto running = run_unless_stopped(rt, std::move(cmd), kProbeLimit, stop);
    auto out = co_await std::move(running);
    if (!out) co_return false;
    if (!*out || (*out)->timed_out || !(*out)->status.success()) continue;
    if (!base::utf8::trim(base::utf8::from_lossy((*out)->stdout_data)).empty()) co_return true;
  }
  co_return false;
}

asio::awaitable<Status> install_cuda_runtime(shell::Runtime& rt, fs::path folder, RunStop stop, ProgressSink sink) {
  const pack::PackPins pins = pack::pack_pins();
  // Both archives are pinned before the first byte of either is fetched.
  if (auto s = pack::require_pin(pins.cuda); !s) co_return s;
  if (auto s = pack::require_pin(pins.cuda_libs); !s) co_return s;
  const std::string dir(pack::kCudaFolder);
  const std::string server(pack::kCudaServer);
  {
    auto step = download_component(rt, folder, pins.cuda, stop, sink);
    if (Status s = co_await std::move(step); !s) co_return s;
  }
  std::error_code ec;
  const fs::path ready = folder / dir / pack::kCudaReadyFile;
  if (!fs::remove(ready, ec) && ec) co_return fail(AppError::io_errno(ec.value()));
  {
    auto step = extract_archive(rt, folder, pins.cuda.name, dir, server, stop);
    if (Status s = co_await std::move(step); !s) co_return s;
  }
  {
    auto step = download_component(rt, folder, pins.cuda_libs, stop, sink);
    if (Status s = co_await std::move(step); !s) co_return s;
  }
  {
    auto step = extract_archive(rt, folder, pins.cuda_libs.name, dir, server, stop);
    if (Status s = co_await std::move(step); !s) co_return s;
  }
  co_return base::fs::write_atomic(ready, pins.cuda.sha256);
}

asio::awaitable<Status> supplement_cuda_runtime(shell::App& app, LocalClassifier& classifier,
                                                shell::async::StopReceiver& signal) {
  auto step = install_cuda_runtime(app.runtime(), classifier.model_dir(), RunStop{classifier, signal},
                                   cuda_progress(app, classifier));
  Status s = co_await std::move(step);
  co_return s;
}

asio::awaitable<Status> install_pack(shell::Runtime& rt, fs::path folder, RunStop stop, ProgressSink sink) {
  auto spec = pack::runtime_spec();
  if (!spec) co_return fail(std::move(spec).error());
  if (auto s = base::fs::create_dir_all(folder); !s) co_return s;
  // The server is not downloaded here: without one nothing is fetched.
  if (!pack::server_program(folder))
    co_return fail(text(fmt::format(fmt::runtime(pack::kMissingServer), (folder / spec->runtime_dir).string())));
  const pack::PackPins pins = pack::pack_pins();
  for (const pack::PinnedFile* pin : {&pins.model, &pins.mmproj}) {
    if (auto s = pack::require_pin(*pin); !s) co_return s;
  }
  // The pack's progress is that of both files together, not of the file at hand.
  const std::uint64_t whole = pins.model.size + pins.mmproj.size;
  std::uint64_t before = 0;
  for (const pack::PinnedFile* pin : {&pins.model, &pins.mmproj}) {
    ProgressSink overall;
    if (sink)
      overall = [sink, before, whole](std::string_view name, std::uint64_t done, std::uint64_t) {
        sink(name, before + done, whole);
      };
    {
      auto step = download_component(rt, folder, *pin, stop, std::move(overall));
      if (Status s = co_await std::move(step); !s) co_return s;
    }
    before += pin->size;
  }
  if (stop.requested()) co_return fail(text(std::string(kDownloadStopped)));
  if (auto s = base::fs::write_atomic(folder / pack::kNoticesFile, pack::third_party_notices()); !s) co_return s;
  if (auto s = base::fs::write_atomic(folder / pack::kReadyFile, pack::ready_json()); !s) co_return s;
  auto probing = detect_nvidia_gpu(rt, stop);
  if (co_await std::move(probing)) {
    {
      auto step = install_cuda_runtime(rt, folder, stop, sink);
      if (Status s = co_await std::move(step); !s) co_return s;
    }
  }
  if (stop.requested()) co_return fail(text(std::string(kDownloadStopped)));
  co_return Status{};
}

}  // namespace lumenarch::workers::classification
