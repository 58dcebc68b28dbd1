#include "core/ingest/ingest.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/build_kind.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/external/files.hpp"
#include "core/ingest/import_journal.hpp"
#include "core/ingest/digests.hpp"
#include "core/library/assets.hpp"
#include "core/library/colors.hpp"
#include "core/library/sample_presets.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "media/color.hpp"
#include "media/phash.hpp"
#include "media/orientation.hpp"
#include "media/probe.hpp"
#include "media/thumb.hpp"

namespace lumenarch::core::ingest {

namespace fs = std::filesystem;
using base::fs::UniqueFd;

namespace {

constexpr std::string_view kTarget = log_targets::kIngest;
constexpr std::size_t kChunk = 65536;

std::string path_text(const fs::path& p) { return base::utf8::from_lossy(p.string()); }

bool decodable(media::ImageFormat f) {
  using F = media::ImageFormat;
  return f == F::Png || f == F::Jpeg || f == F::Gif || f == F::WebP || f == F::Tiff || f == F::Bmp;
}

// The format named by the first bytes of a file. Open and read failures are
// Io errors; a short file simply has no format.
Result<std::optional<media::ImageFormat>> sniff_file(const fs::path& path) {
  TRY_ASSIGN(UniqueFd fd, base::fs::open_regular(path));
  std::array<std::uint8_t, 16> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::fs::io_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return media::detect_format(std::span<const std::uint8_t>(head.data(), got));
}

// Reads a full chunk unless the file ends first; -1 on a read error.
ssize_t read_chunk(int fd, std::uint8_t* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

enum class Compare { Equal, Different };

// Compares the candidate stored file with the source. A candidate that cannot
// be opened or read differs; the source side's failures end the import.
Result<Compare> same_bytes(const fs::path& source, const fs::path& candidate, std::uint64_t source_size) {
  auto cand = base::fs::open_regular(candidate);
  if (!cand) return Compare::Different;
  struct stat st {};
  if (::fstat(cand->get(), &st) != 0) return fail(base::fs::io_error());
  if (static_cast<std::uint64_t>(st.st_size) != source_size) return Compare::Different;
  TRY_ASSIGN(UniqueFd src, base::fs::open_regular(source));
  std::vector<std::uint8_t> a(kChunk), b(kChunk);
  for (;;) {
    const ssize_t na = read_chunk(src.get(), a.data(), kChunk);
    if (na < 0) return fail(base::fs::io_error());
    const ssize_t nb = read_chunk(cand->get(), b.data(), kChunk);
    if (nb < 0 || na != nb) return Compare::Different;
    if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0) return Compare::Different;
    if (na == 0) return Compare::Equal;
  }
}

struct Candidate {
  std::string id;
  std::string store_path;
  std::optional<std::string> stamp;   // as the kept digest was taken
  std::optional<std::string> digest;  // kept for this stored file
};

struct FreshDigest {
  std::string id, store_path, stamp, digest;
};

// The digest of a candidate's stored file: the kept one while the file is as
// it was when hashed, else hashed now and added to `fresh`. None when the
// file cannot be examined or read (such a candidate differs).
std::optional<std::string> candidate_digest(const Candidate& c, std::vector<FreshDigest>& fresh) {
  auto stamp = digests::file_stamp(c.store_path);
  if (!stamp) return std::nullopt;
  if (c.digest && c.stamp == stamp) return c.digest;
  auto digest = external::file_fingerprint(c.store_path);
  if (!digest) return std::nullopt;
  // Only a file still as it was while being hashed is kept.
  if (digests::file_stamp(c.store_path) == stamp) fresh.push_back({c.id, c.store_path, std::move(*stamp), *digest});
  return std::move(*digest);
}

// Keeps the digests hashed during one test, in one transaction. A failure
// only costs hashing them again next time.
void keep_digests(db::DbState& db, const std::vector<FreshDigest>& fresh) {
  if (fresh.empty()) return;
  auto lock = db.lock();
  auto st = [&]() -> Status {
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(*lock, db::TxMode::Immediate));
    for (const auto& f : fresh) TRY(digests::remember(*lock, f.id, f.store_path, f.stamp, f.digest));
    return tx.commit();
  }();
  if (!st) log::warn(kTarget, "content digests not kept: {}", st.error().display());
}

struct Candidates {
  std::vector<Candidate> list;
  bool digests_kept = false;
};

// The stored files of `size` that may hold the source's bytes, in the
// order the duplicate test tries them.
Result<Candidates> same_size_candidates(db::DbState& db, std::uint64_t size) {
  Candidates out;
  auto lock = db.lock();
  TRY_ASSIGN(out.digests_kept, digests::cache_present(*lock));
  TRY_ASSIGN(db::Statement st,
             lock->prepare_cached(
                 out.digests_kept
                     ? "SELECT a.id, a.store_path, d.stamp, d.digest FROM assets a "
                       "LEFT JOIN lumenarch_aux_file_digests d ON d.asset_id = a.id AND d.store_path = a.store_path "
                       "WHERE a.size=?1 AND a.store_path IS NOT NULL "
                       "AND a.id NOT IN (SELECT asset_id FROM external_assets)"
                     : "SELECT id, store_path, NULL, NULL FROM assets WHERE size=?1 AND store_path IS NOT NULL "
                       "AND id NOT IN (SELECT asset_id FROM external_assets)"));
  TRY(st.bind_all(static_cast<std::int64_t>(size)));
  TRY_ASSIGN(out.list, st.query_map([](db::Row r) -> Result<Candidate> {
    TRY_ASSIGN(std::string id, r.get_text(0));
    TRY_ASSIGN(std::string path, r.get_text(1));
    TRY_ASSIGN(auto stamp, r.get_opt_text(2));
    TRY_ASSIGN(auto digest, r.get_opt_text(3));
    return Candidate{std::move(id), std::move(path), std::move(stamp), std::move(digest)};
  }));
  return out;
}

// Candidates whose files the hint looked at moments before the decision,
// by id: the stored path then, and the digest it found (none: unreadable).
using LookedAt = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

// The stored asset with the same bytes as the source, if any: the first
// same-size candidate, in the query's order, whose bytes are equal. Bytes are
// compared only where the digests agree. A candidate in `looked_at` at the
// same path is not looked at again.
Result<std::optional<AssetRecord>> find_exact_duplicate(db::DbState& db, const fs::path& source,
                                                        std::uint64_t size, const std::string& source_digest,
                                                        const LookedAt& looked_at = {}) {
  TRY_ASSIGN(Candidates candidates, same_size_candidates(db, size));
  std::vector<FreshDigest> fresh;
  struct KeepAtEnd {
    db::DbState& db;
    std::vector<FreshDigest>& fresh;
    ~KeepAtEnd() { keep_digests(db, fresh); }
  } keep{db, fresh};
  for (const auto& c : candidates.list) {
    if (candidates.digests_kept) {
      const auto seen = looked_at.find(c.id);
      const auto digest = seen != looked_at.end() && seen->second.first == c.store_path ? seen->second.second
                                                                                       : candidate_digest(c, fresh);
      if (!digest || *digest != source_digest) continue;
    }
    TRY_ASSIGN(Compare cmp, same_bytes(source, c.store_path, size));
    if (cmp == Compare::Equal) return library::get_asset(db, c.id);  // absent: deleted meanwhile
  }
  return std::optional<AssetRecord>{};
}

// Whether a stored file has the source's digest: a hint, before the
// duplicate test, that decoding and copying the source would be wasted.
// Writes nothing; the digests it had to compute go to `fresh`.
bool probably_stored(db::DbState& db, std::uint64_t size, const std::string& source_digest,
                     std::vector<FreshDigest>& fresh, LookedAt& looked_at) {
  auto candidates = same_size_candidates(db, size);
  if (!candidates || !candidates->digests_kept) return false;
  for (const auto& c : candidates->list) {
    auto digest = candidate_digest(c, fresh);
    const bool same = digest == source_digest;
    looked_at.insert_or_assign(c.id, std::make_pair(c.store_path, std::move(digest)));
    if (same) return true;
  }
  return false;
}

// A new asset's stored file is a copy of the source: its digest is known.
void remember_new_digest(db::DbState& db, const AssetRecord& a, const std::string& digest) {
  if (!a.store_path) return;
  const auto stamp = digests::file_stamp(*a.store_path);
  if (!stamp) return;
  auto lock = db.lock();
  auto present = digests::cache_present(*lock);
  if (!present || !*present) return;
  if (auto st = digests::remember(*lock, a.id, *a.store_path, *stamp, digest); !st) {
    log::warn(kTarget, "digest of {} not kept: {}", a.id, st.error().display());
  }
}

// Imports of the same bytes take turns from their duplicate check to their
// insert, so that of several at once one stores the file and the others find
// it as a later import would. Imports of other bytes never wait.
class ContentTurns {
 public:
  class Turn {
   public:
    Turn(ContentTurns* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (owner_) owner_->leave(key_);
    }

   private:
    ContentTurns* owner_;
    std::string key_;
  };

  Turn take(std::string key) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return Turn(this, std::move(key));
  }

 private:
  void leave(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

// One for the process: a hash names the same bytes in every library.
ContentTurns& content_turns() {
  static ContentTurns turns;
  return turns;
}

// The import's message for undecodable content; input/output errors pass.
AppError decode_failure(const fs::path& source, AppError e) {
  if (e.is(AppError::Kind::Io)) return e;
  return AppError::media(fmt::format("无法解码图片 {}: {}", path_text(source), media::decoder_message(e)));
}

// Decodes the source picture, with the import's message for undecodable content.
Result<media::Image> decode_source(const fs::path& source) {
  auto img = media::decode_file(source);
  if (img) return std::move(*img);
  return fail(decode_failure(source, std::move(img).error()));
}

// What the hash and the colours read of a picture: its nearest-neighbour
// samples, which is all they take of it.
constexpr media::Dimensions kHashSample{9, 8};
constexpr media::Dimensions kColorSample{80, 80};

// Decodes a stored file as a picture when its first bytes name a format we
// decode; anything else (videos, SVG, PSD) gives none without reading it all.
std::optional<media::Image> try_decode_stored(const fs::path& path) {
  auto format = sniff_file(path);
  if (!format || !*format || !decodable(**format)) return std::nullopt;
  auto img = media::decode_file(path);
  if (!img) return std::nullopt;
  return std::move(*img);
}

std::optional<std::string> colors_text(const std::vector<std::string>& colors) {
  std::string out;
  json::Writer w(out);
  w.write(colors);
  return out;
}

// The dominant colours of a measured file: from its decoded picture when
// there is one, else read from the stored file.
std::optional<std::string> stored_colors(const media::MediaProbe& probe, const std::optional<media::Image>& decoded,
                                         const fs::path& store) {
  if (probe.width == 0) return std::nullopt;
  if (decoded) return colors_text(media::color::dominant_colors(*decoded));
  if (auto list = media::color::dominant_colors_from_file(store)) return colors_text(*list);
  return std::nullopt;
}

std::int64_t source_mtime(const fs::path& p, std::int64_t now) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return now;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::string name_from_stem(const fs::path& p, std::string_view fallback) {
  std::string stem = p.stem().string();
  if (!base::utf8::is_valid(stem)) return std::string(fallback);
  return stem;
}

// The stored copy of a new asset and its thumbnail, recorded in the import
// journal before either is written. The stored path is text like every path
// the row keeps.
struct NewFiles {
  fs::path store;
  PendingImport pending;
};

Result<NewFiles> begin_new_files(const library::LibraryPaths& paths, std::string_view id, std::string_view ext) {
  NewFiles out;
  out.store = dated_store_path(paths.images, id, ext);
  TRY(library::check_path_is_text(out.store, "素材的存放位置"));
  std::vector<fs::path> files{out.store};
  if (ext != "svg") files.push_back(library::thumbnail_path(paths.thumbnails, id));
  TRY_ASSIGN(out.pending, begin_import(paths, id, std::move(files)));
  return out;
}

// Copies the file into the dated store.
Status copy_into_store(const fs::path& file, const fs::path& store) {
  TRY(base::fs::create_dir_all(store.parent_path()));
  return base::fs::copy_file(file, store, base::fs::CopyMode::NoReplace);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Makes the thumbnail of a stored file and answers where it is (the file
// itself for SVG). A failed thumbnail is logged; the import goes on without it.
fs::path make_thumbnail(const library::LibraryPaths& paths, const std::string& id, const fs::path& store,
                        const media::MediaProbe& probe, const std::optional<media::Image>& decoded,
                        const fs::path& source) {
  fs::path thumb = library::thumbnail_path(paths.thumbnails, id);
  if (media::is_video_ext(probe.ext)) {
    if (auto st = media::thumb::extract_video_poster(store, thumb); !st) {
      log::warn(kTarget, "video thumb failed for {}: {}", path_text(source), st.error().display());
    }
  } else if (probe.ext == "svg") {
    thumb = store;
  } else if (probe.width != 0 && probe.height != 0) {
    // A JPEG is decoded again at a reduced scale: cheaper than shrinking the
    // whole picture, which stays the source of the hash and the colours.
    bool from_file = !decoded;
    if (decoded) {
      auto format = sniff_file(store);
      from_file = format && *format && media::thumb::reduces_on_load(**format);
    }
    Status st;
    if (from_file) {
      st = media::thumb::thumbnail_from_file(store, thumb);
    } else if (auto orientation = media::read_exif_orientation(store); !orientation) {
      st = fail(std::move(orientation).error());
    } else {
      st = media::thumb::thumbnail_from_image(*decoded, thumb, orientation->value_or(1));
    }
    if (!st) log::warn(kTarget, "thumb failed for {}: {}", path_text(source), st.error().display());
  }
  return thumb;
}

// What a new row says beyond the stored file and its measurements.
struct RowFacts {
  std::string name;
  std::string source;
  std::optional<std::string> phash;
  std::optional<std::string> colors;
  bool origin_mtime = false;  // the origin's modification time, else the time of the import
  std::optional<std::string> session_id;
};

// Assembles the row of a file just copied into the store under `id`, inserts
// it and links its colours. The thumbnail is named only when it exists.
Result<AssetRecord> insert_new_asset(const db::WritePass& held, db::DbState& db, const std::string& id,
                                     const fs::path& origin, const fs::path& store, const fs::path& thumb,
                                     const media::MediaProbe& probe, RowFacts facts) {
  const std::int64_t now = base::time::now_unix_seconds();
  AssetRecord a;
  a.id = id;
  a.name = std::move(facts.name);
  a.ext = probe.ext;
  a.origin_path = path_text(origin);
  a.store_path = path_text(store);
  if (base::fs::is_regular_file(thumb)) a.thumb_path = path_text(thumb);
  a.size = static_cast<std::int64_t>(probe.size);
  a.width = probe.width;
  a.height = probe.height;
  a.duration = probe.duration;
  a.phash = std::move(facts.phash);
  a.colors = std::move(facts.colors);
  a.rating = 0;
  a.source = std::move(facts.source);
  a.created_at = now;
  a.file_mtime = facts.origin_mtime ? source_mtime(origin, now) : now;
  a.generation_session_id = std::move(facts.session_id);
  TRY(library::insert_asset(held, db, a));
  link_colors(held, db, a.id, a.colors);
  return a;
}

}  // namespace

void link_colors(const db::WritePass& held, db::DbState& db, std::string_view asset_id,
                 const std::optional<std::string>& colors) {
  if (!colors) return;
  auto buckets = media::color::buckets_for_colors(*colors);
  if (buckets.empty()) return;
  if (auto st = library::replace_asset_colors(held, db, asset_id, buckets); !st) {
    log::warn(kTarget, "link_colors {}: {}", asset_id, st.error().display());
  }
}

namespace {

// Decoded pictures alive at once across every import of the process: a few
// 12 MP photos.
constexpr std::uint64_t kSharedDecodedBytes = std::uint64_t{160} << 20;

// A counting budget of decoded bytes. A picture larger than the whole
// budget waits until it can run alone.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)) {}

  class Grant {
   public:
    Grant(DecodeBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    Grant(Grant&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_) {}
    Grant& operator=(Grant&&) = delete;
    ~Grant() {
      if (owner_) owner_->give_back(bytes_);
    }

   private:
    DecodeBudget* owner_;
    std::uint64_t bytes_;
  };

  Grant take(std::uint64_t bytes) {
    bytes = std::min(bytes, limit_);
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ + bytes <= limit_; });
    used_ += bytes;
    return Grant(this, bytes);
  }

 private:
  void give_back(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    freed_.notify_all();
  }

  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

DecodeBudget& shared_decode_budget() {
  static DecodeBudget budget(kSharedDecodedBytes);
  return budget;
}

// Each worker thread allocates from its own heap arena, which keeps a freed
// picture for the next one: with several workers the process would hold one
// decoded picture per thread whatever the budget. Blocks this large are
// mapped and unmapped instead, so a freed picture leaves the process.
void release_large_blocks() {
  static const bool once = [] { return ::mallopt(M_MMAP_THRESHOLD, 1 << 22) == 1; }();
  (void)once;
}

std::size_t default_workers() {
  // Tests pin the count to compare one worker with several in the running program.
  const char* pinned = std::getenv("LUMENARCH_TEST_IMPORT_WORKERS");
  if (base::build_kind::test_run() && pinned) {
    std::size_t n = 0;
    const std::string_view text(pinned);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One file of a batch between its preparation and its decision. Failures
// are kept, not returned, so that they are answered in the order a single
// import meets them.
struct Prepared {
  fs::path source;
  std::string id;  // given in the batch's order
  std::optional<db::WritePass> own_pass;  // none inside a write that holds one
  std::optional<AppError> early_error;  // before the duplicate test
  media::MediaProbe probe;
  bool picture = false;
  std::string content_hash;
  bool check_first = false;  // exact mode tests for a stored copy before decoding
  std::vector<FreshDigest> fresh;
  LookedAt looked_at;  // by the hint
  // What follows the decode.
  bool body_done = false;
  std::optional<AppError> decode_error;
  std::optional<AppError> write_error;
  std::optional<NewFiles> written;
  fs::path thumb;
  std::optional<std::string> phash;
  std::optional<std::string> colors;
};

struct BatchContext {
  const db::WritePass* held;
  const library::LibraryPaths& paths;
  db::DbState& db;
  bool near_duplicate;
  DecodeBudget& budget;
};

// Decodes, copies into the store, thumbnails, hashes and colours.
void prepare_body(const BatchContext& cx, Prepared& p) {
  p.body_done = true;
  // Declared first so it is given back last: the next picture may only be
  // decoded once this one's pixels are freed.
  std::optional<DecodeBudget::Grant> grant;
  std::optional<media::Image> decoded;
  std::optional<media::NearestSamples> sampled;
  if (p.picture) {
    auto format = sniff_file(p.source);
    if (format && *format == media::ImageFormat::Jpeg) {
      // A JPEG goes through line by line, keeping only what the hash and
      // the colours read (the thumbnail decodes it again at a reduced
      // scale): a photo costs the decoder's work memory, not its pixels.
      const media::Dimensions sizes[] = {kHashSample, kColorSample};
      auto s = media::decode_file_nearest(p.source, sizes, [&](media::Dimensions full, std::uint64_t work) {
        grant.emplace(cx.budget.take(work + std::uint64_t{full.width} * 4 * 64));
      });
      if (!s) {
        p.decode_error = decode_failure(p.source, std::move(s).error());
        return;
      }
      sampled = std::move(*s);
      grant.reset();
    } else {
      grant.emplace(cx.budget.take(std::uint64_t{p.probe.width} * p.probe.height * 4));
      auto img = decode_source(p.source);
      if (!img) {
        p.decode_error = std::move(img).error();
        return;
      }
      decoded = std::move(*img);
    }
  }
  auto written = begin_new_files(cx.paths, p.id, p.probe.ext);
  if (!written) {
    p.write_error = std::move(written).error();
    return;
  }
  p.written.emplace(std::move(*written));
  const fs::path& store = p.written->store;
  if (auto st = copy_into_store(p.source, store); !st) {
    p.write_error = std::move(st).error();
    return;
  }
  p.thumb = make_thumbnail(cx.paths, p.id, store, p.probe, decoded, p.source);
  if (sampled) {
    // Equal to the hash and colours of the whole picture: both sample it
    // at exactly these sizes.
    p.phash = media::phash::dhash(sampled->images[0]);
    if (p.probe.width != 0) p.colors = colors_text(media::color::dominant_colors(sampled->images[1]));
    return;
  }
  if (decoded) {
    p.phash = media::phash::dhash(*decoded);
  } else if (auto img = try_decode_stored(store)) {
    p.phash = media::phash::dhash(*img);
  }
  p.colors = stored_colors(p.probe, decoded, store);
}

// Everything that reads only the source; unless the file is probably stored
// already, it is also decoded and written ahead of its decision (the
// decision drops what it does not keep). One worker or several, a file is
// read the same way.
Prepared prepare(const BatchContext& cx, fs::path source, std::string id) {
  Prepared p;
  p.source = std::move(source);
  p.id = std::move(id);
  auto early = [&]() -> Status {
    if (!cx.held) {
      TRY_ASSIGN(db::WritePass pass, cx.db.write_pass());
      p.own_pass.emplace(std::move(pass));
    }
    // Recorded as its origin, so never under another name.
    TRY(library::check_path_is_text(p.source, "导入的文件"));
    TRY_ASSIGN(p.probe, media::probe::probe_media(p.source));
    const bool video = media::is_video_ext(p.probe.ext);
    p.picture = !video && p.probe.ext != "svg" && p.probe.ext != "psd";
    TRY_ASSIGN(p.content_hash, external::file_fingerprint(p.source));
    // Exact mode tests for a stored copy before decoding: a duplicate costs
    // a byte comparison instead of a full decode. Content that no decoder
    // reads still goes through the decode and fails there, as it must.
    if (!cx.near_duplicate) {
      p.check_first = !p.picture;
      if (p.picture) {
        TRY_ASSIGN(auto format, sniff_file(p.source));
        p.check_first = format && decodable(*format);
      }
    }
    return {};
  }();
  if (!early) {
    p.early_error = std::move(early).error();
    return p;
  }
  if (p.check_first && probably_stored(cx.db, p.probe.size, p.content_hash, p.fresh, p.looked_at)) return p;
  prepare_body(cx, p);
  return p;
}

// The file's answer, decided after every earlier file of the batch: the
// duplicate tests see the rows those inserted.
Result<AssetRecord> decide(const BatchContext& cx, Prepared& p) {
  if (p.early_error) return fail(std::move(*p.early_error));
  // Held to the row: the duplicate test and the insert are one step for
  // these bytes.
  ContentTurns::Turn turn = content_turns().take(p.content_hash);
  const db::WritePass& held = cx.held ? *cx.held : *p.own_pass;
  keep_digests(cx.db, p.fresh);
  p.fresh.clear();

  // The stored copy of the source, its preset applied; exact mode only.
  auto stored_copy = [&]() -> Result<std::optional<AssetRecord>> {
    TRY_ASSIGN(auto existing, find_exact_duplicate(cx.db, p.source, p.probe.size, p.content_hash, p.looked_at));
    if (existing) TRY(library::apply_builtin_preset(held, cx.db, p.source, *existing));
    return existing;
  };
  if (!cx.near_duplicate && p.check_first) {
    TRY_ASSIGN(auto existing, stored_copy());
    if (existing) return std::move(*existing);
  }
  if (!p.body_done) prepare_body(cx, p);
  if (p.decode_error) return fail(std::move(*p.decode_error));
  if (!cx.near_duplicate && !p.check_first) {
    TRY_ASSIGN(auto existing, stored_copy());
    if (existing) return std::move(*existing);
  }
  if (p.write_error) return fail(std::move(*p.write_error));

  const fs::path& store = p.written->store;
  if (cx.near_duplicate && p.phash) {
    TRY_ASSIGN(auto found, library::find_near_duplicate(cx.db, *p.phash));
    if (found) {
      remove_quietly(store);
      if (p.thumb != store) remove_quietly(p.thumb);
      TRY(library::apply_builtin_preset(held, cx.db, p.source, *found));
      return std::move(*found);
    }
  }
  // A hash too plain to compare, or a stored copy without a hash (a
  // generated result), still never makes the same bytes a second asset.
  if (cx.near_duplicate) {
    TRY_ASSIGN(auto existing, stored_copy());
    if (existing) {
      remove_quietly(store);
      if (p.thumb != store) remove_quietly(p.thumb);
      return std::move(*existing);
    }
  }

  TRY_ASSIGN(AssetRecord a, insert_new_asset(held, cx.db, p.id, p.source, store, p.thumb, p.probe,
                                             RowFacts{.name = name_from_stem(p.source, "untitled"),
                                                      .source = "imported",
                                                      .phash = std::move(p.phash),
                                                      .colors = std::move(p.colors),
                                                      .origin_mtime = true,
                                                      .session_id = std::nullopt}));
  p.written->pending.committed();
  remember_new_digest(cx.db, a, p.content_hash);
  TRY(library::apply_builtin_preset(held, cx.db, p.source, a));
  return a;
}

// Decides a prepared file and lets its leftovers go (speculative files, the
// pass) before the answer is given.
bool answer_file(const BatchContext& cx, const BatchOptions& options, const BatchAnswer& answer, std::size_t i,
                 Prepared prepared) {
  if (options.before_decision) options.before_decision(i);
  Result<AssetRecord> r = decide(cx, prepared);
  { Prepared gone = std::move(prepared); }
  return answer(i, std::move(r));
}

// Workers prepare files at most `window` ahead of the decisions, so the
// files waiting stay few; the caller's thread decides them in order.
class PreparedQueue {
 public:
  PreparedQueue(std::size_t count, std::size_t window) : ready_(count), window_(window) {}

  // The next file to prepare with its id, none once the batch is over.
  std::optional<std::pair<std::size_t, std::string>> next_task() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || next_ >= ready_.size() || next_ < decided_ + window_; });
    if (stop_ || next_ >= ready_.size()) return std::nullopt;
    // Ids in the batch's order, as one import after another makes them.
    return std::pair{next_++, base::ids::new_ulid_string()};
  }

  void put(std::size_t i, Prepared p) {
    {
      std::lock_guard lock(mutex_);
      ready_[i].emplace(std::move(p));
    }
    changed_.notify_all();
  }

  Prepared take(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_[i].has_value(); });
    Prepared p(std::move(*ready_[i]));
    ready_[i].reset();
    decided_ = i + 1;
    lock.unlock();
    changed_.notify_all();
    return p;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Prepared>> ready_;
  const std::size_t window_;
  std::size_t next_ = 0;
  std::size_t decided_ = 0;
  bool stop_ = false;
};

void run_batch(const db::WritePass* held, const library::LibraryPaths& paths, db::DbState& db,
               std::span<const fs::path> files, bool near_duplicate, const BatchAnswer& answer,
               const BatchOptions& options) {
  std::optional<DecodeBudget> own_budget;
  if (options.decoded_bytes != 0) own_budget.emplace(options.decoded_bytes);
  const BatchContext cx{held, paths, db, near_duplicate, own_budget ? *own_budget : shared_decode_budget()};
  const std::size_t workers = std::min(options.workers != 0 ? options.workers : default_workers(), files.size());

  if (workers <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!answer_file(cx, options, answer, i, prepare(cx, files[i], base::ids::new_ulid_string()))) return;
    }
    return;
  }

  release_large_blocks();
  PreparedQueue queue(files.size(), 2 * workers);
  std::vector<std::thread> threads;
  struct JoinAtEnd {
    PreparedQueue& queue;
    std::vector<std::thread>& threads;
    ~JoinAtEnd() {
      queue.stop();
      for (auto& t : threads) t.join();
    }
  } join{queue, threads};
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (auto task = queue.next_task())
        queue.put(task->first, prepare(cx, files[task->first], std::move(task->second)));
    });
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!answer_file(cx, options, answer, i, queue.take(i))) return;
  }
}

// The answer of a batch of one.
Result<AssetRecord> import_one(const db::WritePass* held, const library::LibraryPaths& paths, db::DbState& db,
                               const fs::path& source, bool near_duplicate) {
  std::optional<Result<AssetRecord>> out;
  const fs::path files[] = {source};
  run_batch(held, paths, db, files, near_duplicate,
            [&](std::size_t, Result<AssetRecord> r) {
              out.emplace(std::move(r));
              return true;
            },
            BatchOptions{.workers = 1});
  return std::move(*out);
}

}  // namespace

void import_batch(const library::LibraryPaths& paths, db::DbState& db, std::span<const fs::path> files,
                  bool near_duplicate, const BatchAnswer& answer, const BatchOptions& options) {
  run_batch(nullptr, paths, db, files, near_duplicate, answer, options);
}

void import_batch(const db::WritePass& held, const library::LibraryPaths& paths, db::DbState& db,
                  std::span<const fs::path> files, bool near_duplicate, const BatchAnswer& answer,
                  const BatchOptions& options) {
  run_batch(&held, paths, db, files, near_duplicate, answer, options);
}

Result<AssetRecord> import_file(const library::LibraryPaths& paths, db::DbState& db, const fs::path& source,
                                bool near_duplicate) {
  return import_one(nullptr, paths, db, source, near_duplicate);
}

Result<AssetRecord> import_file(const db::WritePass& held, const library::LibraryPaths& paths, db::DbState& db,
                                const fs::path& source, bool near_duplicate) {
  return import_one(&held, paths, db, source, near_duplicate);
}

Result<AssetRecord> ingest_generated_image(const library::LibraryPaths& paths, db::DbState& db, const fs::path& file,
                                           const std::optional<std::string>& session_id, std::string_view source) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return ingest_generated_image(pass, paths, db, file, session_id, source);
}

Result<AssetRecord> ingest_generated_image(const db::WritePass& held, const library::LibraryPaths& paths,
                                           db::DbState& db, const fs::path& file,
                                           const std::optional<std::string>& session_id, std::string_view source) {
  TRY(library::check_path_is_text(file, "导入的文件"));
  TRY_ASSIGN(media::MediaProbe probe, media::probe::probe_media(file));
  const std::string id = base::ids::new_ulid_string();
  TRY_ASSIGN(NewFiles written, begin_new_files(paths, id, probe.ext));
  const fs::path& store = written.store;
  TRY(copy_into_store(file, store));

  std::optional<media::Image> decoded = try_decode_stored(store);
  fs::path thumb = make_thumbnail(paths, id, store, probe, decoded, file);
  if (media::is_video_ext(probe.ext)) {
    if (auto poster = media::decode_file(thumb)) decoded = std::move(*poster);
  }

  std::optional<std::string> colors = stored_colors(probe, decoded, store);
  decoded.reset();

  TRY_ASSIGN(AssetRecord a, insert_new_asset(held, db, id, file, store, thumb, probe,
                                             RowFacts{.name = name_from_stem(file, "generated"),
                                                      .source = std::string(source),
                                                      .phash = std::nullopt,
                                                      .colors = std::move(colors),
                                                      .origin_mtime = false,
                                                      .session_id = session_id}));
  written.pending.committed();
  return a;
}

std::string sanitize_file_stem(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size() && chars < 80;) {
    const auto d = base::utf8::decode_at(text, pos);
    const std::string_view piece = text.substr(pos, d.length);
    pos += d.length;
    if (d.cp == U'"' || d.cp == U'*' || d.cp == U'/' || d.cp == U':' || d.cp == U'<' || d.cp == U'>' ||
        d.cp == U'?' || d.cp == U'\\' || d.cp == U'|') {
      continue;
    }
    out += piece;
    ++chars;
  }
  return out;
}

namespace {

// The extension the fetched bytes are stored under, after every check.
Result<std::string> check_fetched(std::span<const std::uint8_t> bytes, const std::optional<std::string>& content_type) {
  if (bytes.empty()) return fail(AppError::media("extension uploaded an empty image"));
  if (bytes.size() > kFetchedMediaLimit) {
    return fail(AppError::media(fmt::format("extension upload exceeds {} MiB limit", kFetchedMediaLimit >> 20)));
  }
  if (content_type) {
    std::string_view essence = *content_type;
    essence = essence.substr(0, essence.find(';'));
    if (base::ascii::iequal(base::utf8::trim(essence), "image/svg+xml")) {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!base::utf8::is_valid(text)) return fail(AppError::media("browser returned invalid SVG bytes"));
      if (text.find("<svg") == std::string_view::npos) {
        return fail(AppError::media("browser response says SVG but contains no SVG"));
      }
      return std::string("svg");
    }
  }
  const auto format = media::detect_format(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
  if (!format) return fail(AppError::media("browser returned content that is not a supported image"));
  std::string ext;
  switch (*format) {
    case media::ImageFormat::Png: ext = "png"; break;
    case media::ImageFormat::Jpeg: ext = "jpg"; break;
    case media::ImageFormat::Gif: ext = "gif"; break;
    case media::ImageFormat::WebP: ext = "webp"; break;
    case media::ImageFormat::Bmp: ext = "bmp"; break;
    default:
      return fail(AppError::media(
          fmt::format("browser returned unsupported image format: {}", media::format_name(*format))));
  }
  auto img = media::decode(bytes);
  if (!img) {
    return fail(AppError::media(
        fmt::format("browser returned undecodable image: {}", media::decoder_message(img.error()))));
  }
  const std::uint64_t pixels = static_cast<std::uint64_t>(img->width) * img->height;
  if (img->width > kFetchedMaxEdge || img->height > kFetchedMaxEdge || pixels > kFetchedMaxPixels) {
    return fail(AppError::media(fmt::format("browser image dimensions too large: {}x{}", img->width, img->height)));
  }
  return ext;
}

// The file stem of a name hint read as a path: trailing slashes and "."
// components are passed over, and "." or ".." alone name no file.
std::optional<std::string> hint_stem(std::string_view hint) {
  for (;;) {
    while (!hint.empty() && hint.back() == '/') hint.remove_suffix(1);
    if (hint.size() >= 2 && hint.substr(hint.size() - 2) == "/.") {
      hint.remove_suffix(2);
      continue;
    }
    break;
  }
  if (const auto slash = hint.rfind('/'); slash != std::string_view::npos) hint.remove_prefix(slash + 1);
  if (hint.empty() || hint == "." || hint == "..") return std::nullopt;
  return fs::path(std::string(hint)).stem().string();
}

}  // namespace

Result<AssetRecord> import_fetched_media(const library::LibraryPaths& paths, db::DbState& db,
                                         std::span<const std::uint8_t> bytes, std::string_view source_url,
                                         const std::optional<std::string>& file_name_hint,
                                         const std::optional<std::string>& content_type, std::string_view source) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return import_fetched_media(pass, paths, db, bytes, source_url, file_name_hint, content_type, source);
}

Result<AssetRecord> import_fetched_media(const db::WritePass& held, const library::LibraryPaths& paths,
                                         db::DbState& db, std::span<const std::uint8_t> bytes,
                                         std::string_view source_url,
                                         const std::optional<std::string>& file_name_hint,
                                         const std::optional<std::string>& content_type, std::string_view source) {
  TRY_ASSIGN(std::string ext, check_fetched(bytes, content_type));
  std::string stem = "extension-image";
  if (file_name_hint) {
    const auto hinted = hint_stem(*file_name_hint);
    if (hinted && base::utf8::is_valid(*hinted)) {
      std::string clean = sanitize_file_stem(*hinted);
      if (!base::utf8::is_blank(clean)) stem = std::move(clean);
    }
  }
  // A fresh private folder: mkdir fails on anything already there, so a
  // planted folder or link in the shared temporary directory is never used.
  std::error_code ec;
  const fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  const fs::path dir = tmp_root / fmt::format("lumenarch-upload-{}", base::ids::new_ulid_string());
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(base::fs::io_error());
  auto result = [&]() -> Result<AssetRecord> {
    const fs::path file = dir / fmt::format("{}.{}", stem, ext);
    TRY(base::fs::write_new_file(
        file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return import_with_source(held, paths, db, file, source_url, source);
  }();
  fs::remove_all(dir, ec);
  return result;
}

Result<AssetRecord> import_with_source(const library::LibraryPaths& paths, db::DbState& db, const fs::path& file,
                                       std::string_view source_url, std::string_view source) {
  // One pass for the import and its source: a relocation never copies the
  // asset without the address it came from.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return import_with_source(pass, paths, db, file, source_url, source);
}

Result<AssetRecord> import_with_source(const db::WritePass& held, const library::LibraryPaths& paths,
                                       db::DbState& db, const fs::path& file, std::string_view source_url,
                                       std::string_view source) {
  TRY_ASSIGN(AssetRecord a, import_file(held, paths, db, file, !source_url.empty()));
  const std::string given = path_text(file);
  {
    auto lock = db.lock();
    if (a.origin_path && *a.origin_path == given) {
      TRY(lock->execute("UPDATE assets SET source=?1, source_url=?2, origin_path=NULL WHERE id=?3", source,
                        source_url, a.id));
      a.origin_path.reset();
    } else {
      TRY(lock->execute("UPDATE assets SET source=?1, source_url=?2 WHERE id=?3", source, source_url, a.id));
    }
  }
  a.source = std::string(source);
  a.source_url = std::string(source_url);
  return a;
}

}  // namespace lumenarch::core::ingest
