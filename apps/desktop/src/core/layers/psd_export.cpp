#include "core/layers/psd_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"

namespace lumenarch::core::layers {

namespace fs = std::filesystem;

namespace {

// "8BPS" and version 1; version 2 is the large-document format, refused.
constexpr std::string_view kPsdSignature{"8BPS\x00\x01", 6};

AppError refusal(std::string_view message) { return AppError::other(std::string(message)); }

bool is_psd_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  const fs::path path(text);
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it (".psd") has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  if (!base::ascii::iequal(std::string_view(name).substr(dot + 1), "psd")) return false;
  std::error_code ec;
  return fs::is_directory(path.parent_path(), ec);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The file is on disk already and renamed; a folder that cannot be synced
  // only weakens crash ordering, so it is no failure of the export.
  (void)::fsync(fd);
  ::close(fd);
}

// Characters decoded and written at a time: the document is never held
// whole a second time beside its text.
constexpr std::size_t kBlockChars = std::size_t{1} << 20;
static_assert(kBlockChars % 4 == 0, "a block is whole groups of four");

// The bytes of a text known to be valid, block by block; only the last
// block holds padding, so each is valid on its own.
Status write_decoded(int fd, std::string_view base64) {
  for (std::size_t off = 0; off < base64.size(); off += kBlockChars) {
    auto bytes = base::base64::decode(base64.substr(off, kBlockChars));
    if (!bytes) return fail(refusal(kPsdEncodingMessage));
    TRY(base::fs::write_all(fd, *bytes));
  }
  return {};
}

Status write_then_rename(const fs::path& tmp, const fs::path& target, std::string_view base64) {
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::create_exclusive(tmp, 0666));
  Status st = write_decoded(fd.get(), base64);
  if (st && ::fsync(fd.get()) != 0) st = fail(base::fs::io_error());
  if (st && ::close(fd.release()) != 0 && errno != EINTR) st = fail(base::fs::io_error());
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = fail(base::fs::io_error());
  if (!st) {
    const int saved = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = saved;
    return st;
  }
  sync_folder(target.parent_path());
  return {};
}

}  // namespace

Status write_psd(std::string_view path, std::string_view base64) {
  if (!is_psd_path(path)) return fail(refusal(kInvalidPsdPathMessage));
  if (base64.size() > kMaxPsdBase64Chars) return fail(refusal(kPsdTooLongMessage));
  // Judged before the bytes are made, in the same order: a text that is no
  // PSD is refused without decoding it.
  const auto size = base::base64::decoded_size(base64);
  if (!size) return fail(refusal(kPsdEncodingMessage));
  if (*size < kMinPsdBytes || *size > kMaxPsdBytes) return fail(refusal(kPsdDataMessage));
  // Eight characters of a valid text this long are six whole bytes.
  const auto head = base::base64::decode(base64.substr(0, 8));
  if (!head || !head->starts_with(kPsdSignature)) return fail(refusal(kPsdDataMessage));
  const fs::path target(path);
  const fs::path tmp = target.parent_path() / (".lumenarch-export-" + base::ids::new_secret_ulid_string() + ".tmp");
  return write_then_rename(tmp, target, base64);
}

std::vector<std::string> default_fonts() {
  return {"Arial", "Helvetica", "PingFang SC", "Songti SC", "Times New Roman", "monospace"};
}

}  // namespace lumenarch::core::layers
