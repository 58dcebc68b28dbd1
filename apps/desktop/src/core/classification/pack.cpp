/*
 * Decides whether a model pack folder can be used, at two depths. The readiness checks look for a
 * server program and for the expected files, while the verify functions read whole files and
 * compare their SHA-256 with the pins from pack_pins. Both depend on small gates: runtime_spec
 * refuses an unsupported platform before any path is built, and require_pin refuses a file without
 * a usable digest before it is hashed. The rest makes texts: an HTTP error message stripped of
 * addresses and the content of ready.json. Apart from values computed once, no state is kept, so
 * each call looks at the disk again.
 */
#include "core/classification/pack.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <regex>
#include <vector>

#include "base/fs.hpp"
#include "base/path_search.hpp"
#include "net/http_client.hpp"

namespace lumenarch::core::classification {

namespace fs = std::filesystem;

namespace {

// 131072 bytes per read. It bounds the memory used for a model file of several hundred megabytes;
// the digest does not depend on it.
constexpr std::size_t kHashBlock = 128 * 1024;

// Writes two characters for each byte, high half first: 0x3f becomes "3f" and 0x05 becomes "05".
// The digits must stay lower-case, because verify_file_sha256 compares the text exactly and
// is_pinned_digest accepts no capitals.
std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// Lets a unique_ptr own the digest context, so each early return in verify_file_sha256 frees it.
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool platform_supported() {
  // Linux x64 and arm64 have a server build; the answer cannot change while
  // the process runs.
  static const bool supported = [] {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    return true;
#else
    return false;
#endif
  }();
  // The lambda above runs at the first call only, and C++ makes that initialization thread-safe.
  return supported;
}

Result<RuntimeSpec> runtime_spec() {
  if (!platform_supported()) return fail(AppError::other(std::string(kUnsupportedPlatform)));
  // Both paths are relative: server_program joins them to <pack>/runtime-linux/llama-server.
  return RuntimeSpec{.archive_name = "", .archive_sha256 = "", .runtime_dir = "runtime-linux",
                     .server_path = "llama-server", .archive_size = 0};
}

// With the archive size of 0 from runtime_spec this is 0 + 737504352, the two model files alone.
std::uint64_t default_download_total(const RuntimeSpec& spec) { return spec.archive_size + kModelFilesSize; }

std::optional<fs::path> server_program(const fs::path& pack) {
  auto spec = runtime_spec();
  if (!spec) return std::nullopt;
  const fs::path bundled = pack / spec->runtime_dir / spec->server_path;
  // A bundled file that lacks execute permission is passed over, and the search goes on to PATH.
  if (base::fs::is_executable_file(bundled)) return bundled;
  // PATH is read at each call, so a change to it within this process counts at the next check.
  // When it is unset there is nothing to search.
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  // An empty PATH entry never means the working folder here.
  return base::path_search::find_in_path(path, "llama-server", base::path_search::EmptyEntry::Skip,
                                         base::path_search::Match::Executable);
}

bool model_files_ready(const fs::path& pack) {
  if (!runtime_spec()) return false;
  if (!server_program(pack)) return false;
  // The first missing file settles the answer. The content of ready.json is not read here, only
  // its presence counts.
  for (std::string_view name : {kReadyFile, kModelFile, kMmprojFile}) {
    if (!base::fs::is_regular_file(pack / name)) return false;
  }
  return true;
}

bool cuda_runtime_spec(const fs::path& pack) {
  const fs::path dir = pack / kCudaFolder;
  // A missing or unreadable ready.txt means not ready and is not reported as an error.
  auto ready = base::fs::read_file(dir / kCudaReadyFile);
  if (!ready) return false;
  const std::string pin = pack_pins().cuda.sha256;
  // The digest test must come first: an empty pin would otherwise equal an empty ready.txt. The
  // comparison is exact, so even a trailing newline in ready.txt makes the runtime count as not
  // ready.
  if (!is_pinned_digest(pin) || *ready != pin) return false;
  for (std::string_view name :
       {kCudaServer, std::string_view("ggml-cuda.dll"), std::string_view("cublas64_12.dll"),
        std::string_view("cublasLt64_12.dll"), std::string_view("cudart64_12.dll")}) {
    // The server cannot start without its libraries, so a partly unpacked folder is not ready even
    // when ready.txt matches.
    if (!base::fs::is_regular_file(dir / name)) return false;
  }
  return true;
}

// 64 characters are the 32 bytes of a SHA-256 in hex. Capitals are refused because hex() writes
// lower-case, so a pin with capitals could never match a file.
bool is_pinned_digest(std::string_view sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status require_pin(const PinnedFile& pin) {
  if (is_pinned_digest(pin.sha256)) return {};
  // fmt::runtime moves the check of the format string from the build to the call, so kMissingPin
  // must not gain a second placeholder: with one argument that would throw.
  return fail(AppError::other(fmt::format(fmt::runtime(kMissingPin), pin.name)));
}

Status verify_file_sha256(const fs::path& path, std::string_view expected) {
  auto fd = base::fs::open_regular(path);
  if (!fd) return fail(std::move(fd).error());
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail(AppError::io_other("SHA-256 is not available"));
  // The buffer lives on the heap, as a block of this size is large for a thread's stack.
  std::vector<unsigned char> buf(kHashBlock);
  for (;;) {
    // A read may return less than a full block, so only the n bytes received are hashed below.
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no file error, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    // Zero is the end of the file. An empty file gets here at once and yields the digest of no
    // data, which then has to match like any other.
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  // Sized for the longest digest OpenSSL has. For SHA-256 len becomes 32, so hex() gives the 64
  // characters that a pin has.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  if (hex(d, len) != expected) return fail(AppError::other(std::string(kDigestMismatch)));
  return {};
}

Status verify_model_files(const fs::path& pack) {
  const PackPins pins = pack_pins();
  // The pointers refer to the local copy in pins, which outlives the loop. Each pin is checked
  // before its file is opened, so a missing digest costs no long read, and the first failure ends
  // the check.
  for (const PinnedFile* pin : {&pins.model, &pins.mmproj}) {
    if (auto s = require_pin(*pin); !s) return s;
    if (auto s = verify_file_sha256(pack / pin->name, pin->sha256); !s) return s;
  }
  return {};
}

// The order of the steps matters, since each cleans up after the one before. "fetch url (ADDRESS):
// timed out" becomes "fetch url (): timed out" and then "fetch url: timed out". The pattern for an
// address stops at white space, quotes, angle brackets and parentheses, so the punctuation around
// it stays for the later steps.
std::string format_http_error(std::string_view message) {
  // The address may carry a signed query; it never reaches a message.
  static const std::regex url(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s'"<>()]+)");
  std::string text = std::regex_replace(std::string(message), url, "");
  // What removing the address leaves behind: "for  (" or "url ()".
  static const std::regex empty_parens(R"(\s*\(\s*\))");
  // Has to follow the removal of the address, because only then are the parentheses empty. The
  // white space before them goes too.
  text = std::regex_replace(text, empty_parens, "");
  static const std::regex spaces(R"(  +)");
  // Joins the gap where an address stood between two words. The loop below then drops trailing
  // spaces and colons, so "cannot reach: ADDRESS" ends as "cannot reach" before the advice is
  // added.
  text = std::regex_replace(text, spaces, " ");
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  return fmt::format("{}。请检查网络及系统代理设置后重试", text);
}

std::string format_http_error(const net::HttpError& e) { return format_http_error(e.message); }

// Doubled braces are literal ones for fmt, so the result is {"pack":"qwen35-08b-b10809-v1"}.
std::string ready_json() { return fmt::format(R"({{"pack":"{}"}})", kPackId); }

}  // namespace lumenarch::core::classification
