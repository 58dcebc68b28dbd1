// Fingerprints, the format check, previews and reference resolution of
// files indexed where they lie.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/external/files.hpp"
#include "db/connection.hpp"
#include "media/thumb.hpp"

namespace lumenarch::core::external {

namespace stdfs = std::filesystem;

namespace {

// Each byte gives two digits, high half first, so 0x3f becomes "3f" and the 32 bytes of a SHA-256
// digest become 64 characters.
std::string to_hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

// Lets unique_ptr release the OpenSSL context on each way out of fingerprint_of, the early error
// returns included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes a text already in memory with one call, where fingerprint_of feeds a file in block by
// block.
Result<std::string> sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return fail(AppError::other("sha256 failed"));
  }
  return to_hex(digest, len);
}

}  // namespace

namespace {

// Reads from the descriptor's current offset to the end in 64 KiB blocks, so memory use does not
// grow with the file. The offset is left at the end: a second call on the same descriptor would
// hash nothing unless it is rewound first.
Result<std::string> fingerprint_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(AppError::other("sha256 failed"));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal that arrives before any byte was read is not a failure; the same block is asked
      // for again.
      if (errno == EINTR) continue;
      return fail(base::fs::io_error());
    }
    // Zero bytes mean the end of the file, so an empty file gets the digest of no input, not an
    // error.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail(AppError::other("sha256 failed"));
  return to_hex(digest, len);
}

std::int64_t nanoseconds(const struct timespec& t) {
  // The cast comes before the multiplication so that the product is formed in 64 bits; 1 s and 5
  // ns give 1'000'000'005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim)};
}

}  // namespace

Result<std::string> file_fingerprint(const stdfs::path& path) {
  // The file is hashed through one open descriptor, so a rename over the path during the read does
  // not mix two files into one digest.
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(path));
  return fingerprint_of(fd.get());
}

std::optional<FileStamp> regular_file_stamp(const stdfs::path& path) {
  struct stat st;
  // A missing file, an unreachable folder and a directory all give the same empty result; the
  // caller cannot tell them apart.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

Result<StampedFingerprint> stamped_fingerprint(const stdfs::path& path) {
  // The clock is read before the file is opened, so the file's age is measured from before the
  // first byte. With a time taken after a long read, a file written just before it would wrongly
  // count as old enough.
  struct timespec started;
  ::clock_gettime(CLOCK_REALTIME, &started);
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(path));
  // Both looks go through the open descriptor and enclose the hashing, so they compare the very
  // file that was read even if the path names another one by then.
  struct stat before, after;
  if (::fstat(fd.get(), &before) != 0) return fail(base::fs::io_error());
  StampedFingerprint out;
  TRY_ASSIGN(out.fingerprint, fingerprint_of(fd.get()));
  if (::fstat(fd.get(), &after) != 0) return fail(base::fs::io_error());
  const FileStamp stamp = stamp_of(before);
  // A write in the same tick of the file system's clock as the last one
  // keeps the time: only a time older than the read by a margin vouches.
  const bool settled = stamp.mtime_ns <= nanoseconds(started) - kStampSettleNs;
  // A file time of 10.0 s with a start at 11.5 s is above the limit of 9.5 s and gets no stamp;
  // with a start at 12.0 s it gets one. The fingerprint is returned either way.
  if (settled && stamp == stamp_of(after)) out.stamp = stamp;
  return out;
}

bool is_supported_image_ext(const stdfs::path& path) {
  std::string ext = path.extension().string();
  // The extension still has its dot here, so "photo" gives an empty text and "photo." a lone dot,
  // both too short. A name like ".png" has no extension for std::filesystem and is refused as
  // well.
  if (ext.size() < 2 || !base::utf8::is_valid(ext)) return false;
  ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view s : {"png", "jpg", "jpeg", "gif", "bmp", "webp"}) {
    if (ext == s) return true;
  }
  return false;
}

Result<stdfs::path> check_external_image(const stdfs::path& path) {
  // realpath allocates its result with malloc, hence std::free as the deleter. It resolves links,
  // so the checks below apply to the target: a link "a.png" that leads to "b.txt" is refused.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(AppError::other(std::string(kUnavailable)));
  stdfs::path canonical(real.get());
  if (!base::fs::is_regular_file(canonical) || !is_supported_image_ext(canonical)) {
    return fail(AppError::other(std::string(kUnsupported)));
  }
  return canonical;
}

// The preview's name is a digest of the canonical path, size and modification time. A changed
// image therefore gets a new name and a new preview, and the former preview file is not
// overwritten.
Result<std::string> external_preview(const stdfs::path& library_root, const stdfs::path& path) {
  TRY_ASSIGN(stdfs::path canonical, check_external_image(path));
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0) return fail(base::fs::io_error());
  // The key keeps the form earlier versions used, so their previews are reused.
  std::string key = fmt::format("{}:{}:SystemTime {{ tv_sec: {}, tv_nsec: {} }}", canonical.string(),
                                static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  // The digest turns a path of any length, slashes included, into 64 characters that can serve as
  // a file name.
  TRY_ASSIGN(std::string digest, sha256_hex(key));
  stdfs::path folder = library_root / "external-previews";
  TRY(base::fs::create_dir_all(folder));
  stdfs::path preview = folder / (digest + ".jpg");
  // Being there is enough: the name already carries size and time, so an existing preview needs no
  // comparison with the image.
  if (!base::fs::is_regular_file(preview)) {
    TRY(media::thumb::thumbnail_from_file(canonical, preview));
  }
  return base::utf8::from_lossy(preview.string());
}

Result<std::vector<std::string>> list_external_store_paths(db::DbState& db) {
  auto conn = db.lock();
  TRY_ASSIGN(db::Statement st,
             conn->prepare_cached("SELECT store_path FROM assets JOIN external_assets ON asset_id=id "
                                  "WHERE store_path IS NOT NULL"));
  // The query leaves out rows without a store path, so get_text never meets a null here.
  return st.query_map([](db::Row r) { return r.get_text(0); });
}

// Results keep the order of the inputs, and a repeated path is looked up and checked again. The
// first failure ends the whole call, so no partial list comes back.
Result<std::vector<std::string>> resolve_reference_paths(const std::vector<std::string>& paths,
                                                         db::DbState& db) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& input : paths) {
    struct Found {
      std::optional<std::string> store_path;
      std::optional<std::string> fingerprint;
    };
    std::optional<Found> found;
    {
      // The lock lasts only for this block; the hashing further down can take long on a large file
      // and runs without holding the database.
      auto conn = db.lock();
      // The left join keeps assets without an external_assets row. Their null fingerprint is what
      // tells a library copy from a file that lies outside.
      TRY_ASSIGN(db::Statement st,
                 conn->prepare_cached("SELECT a.store_path,e.fingerprint FROM external_asset_paths p "
                                      "JOIN assets a ON a.id=p.asset_id LEFT JOIN external_assets e "
                                      "ON e.asset_id=a.id WHERE p.path=?1"));
      TRY(st.bind_all(input));
      TRY_ASSIGN(bool row, st.step());
      if (row) {
        db::Row r = st.row();
        TRY_ASSIGN(auto sp, r.get_opt_text(0));
        TRY_ASSIGN(auto fp, r.get_opt_text(1));
        found = Found{std::move(sp), std::move(fp)};
      }
    }
    // A path that is not registered passes through unchanged and unchecked.
    if (!found) {
      out.push_back(input);
      continue;
    }
    if (!found->fingerprint) {
      // Copied into the library: the library copy is read, unchecked.
      out.push_back(found->store_path.value_or(std::string()));
      continue;
    }
    // A missing store path becomes an empty one, which realpath refuses, so the call ends with
    // kUnavailable.
    std::string store = found->store_path.value_or(std::string());
    TRY_ASSIGN(stdfs::path canonical, check_external_image(store));
    // The whole file is read rather than its stamp compared, so a rewrite that keeps size and time
    // is noticed too.
    TRY_ASSIGN(std::string now, file_fingerprint(canonical));
    if (now != *found->fingerprint) return fail(AppError::other(std::string(kChangedSinceIndexed)));
    out.push_back(std::move(store));
  }
  return out;
}

}  // namespace lumenarch::core::external
