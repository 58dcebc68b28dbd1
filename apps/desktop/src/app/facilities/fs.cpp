// The file-system facility. Every path is checked against the facility's
// scope before anything touches the disk; the built-in scope admits none.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ext/stdio_filebuf.h>

#include "app/context.hpp"
#include "app/facilities/facilities.hpp"
#include "app/facilities/registration.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "commands/frame.hpp"

namespace lumenarch::app {

namespace stdfs = std::filesystem;

// A file read line by line, from a descriptor of our own opening: an
// std::ifstream's would be inherited by every child started meanwhile.
struct LineFile {
  // Takes the descriptor over from `fd`: release() leaves the UniqueFd without it, so the buffer
  // is its one owner and closes it once. `buf` must stay declared before `in`, because members are
  // built in declaration order and `in` is given the address of `buf`.
  explicit LineFile(base::fs::UniqueFd fd) : buf(fd.release(), std::ios::in | std::ios::binary), in(&buf) {}
  __gnu_cxx::stdio_filebuf<char> buf;  // closes the descriptor
  std::istream in;
};

// Open files of read_text_file_lines, by resource id.
class LineReaders {
 public:
  // Takes ownership of the file and files it under a fresh id. Ids start at 1 and only count up,
  // so an id whose reader was closed is not handed to a later file.
  std::uint64_t open(std::unique_ptr<LineFile> in) {
    std::lock_guard lock(mutex_);
    std::uint64_t rid = next_++;
    open_.emplace(rid, std::move(in));
    return rid;
  }
  // The next line, none at the end (the reader is closed then).
  Result<std::optional<std::string>> next(std::uint64_t rid) {
    // Held through the read as well as the lookup, so no other call can erase this reader or move
    // its position halfway through a line. Reads of different files therefore also wait for each
    // other.
    std::lock_guard lock(mutex_);
    auto it = open_.find(rid);
    if (it == open_.end()) return fail(AppError::other("resource id " + std::to_string(rid) + " is invalid"));
    std::string line;
    // getline fails only when it could take nothing more, so a last line without a newline is
    // still delivered: "a\nb" gives "a", then "b", then none. An empty file gives none on the
    // first call.
    if (!std::getline(it->second->in, line)) {
      // Read before the erase, which destroys the stream. It tells a failed read from a plain end
      // of file; both close the reader, so a further call with the same id is answered as invalid.
      bool bad = it->second->in.bad();
      open_.erase(it);
      if (bad) return fail(AppError::io_other("the file could not be read"));
      return std::optional<std::string>();
    }
    // getline removed the "\n" but keeps the "\r" of a CRLF ending. One is dropped, so "a\r\n" and
    // "a\n" both give "a".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional(base::utf8::from_lossy(line));
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::unique_ptr<LineFile>> open_;
};

Status register_line_readers(shell::App& app) {
  // The line commands look this object up by its type, so it has to be managed before the first of
  // them is called.
  app.state().manage(std::make_shared<LineReaders>());
  return {};
}

}  // namespace lumenarch::app

namespace lumenarch::app::facilities {
namespace {

using commands::ArgsInfo;
using commands::args_info;
using commands::Frame;

struct PathArgs {
  std::string path;
  static const ArgsInfo& args();
};
const ArgsInfo& PathArgs::args() {
  // A function-local static: the table is built on the first call, once even with several threads,
  // and the returned reference stays valid.
  static const ArgsInfo info = args_info<PathArgs>({commands::required_path<&PathArgs::path>("path")});
  return info;
}

struct CreateArgs {
  std::string path;
  // Stays false when the caller leaves the argument out, so parents are created only on request.
  bool recursive = false;
  static const ArgsInfo& args();
};
const ArgsInfo& CreateArgs::args() {
  static const ArgsInfo info = args_info<CreateArgs>(
      {commands::required_path<&CreateArgs::path>("path"), commands::defaulted<&CreateArgs::recursive>("recursive")});
  return info;
}

struct RidArgs {
  std::uint64_t rid = 0;
  static const ArgsInfo& args();
};
const ArgsInfo& RidArgs::args() {
  static const ArgsInfo info = args_info<RidArgs>({commands::required<&RidArgs::rid>("rid")});
  return info;
}

// One entry of a folder listing. The flags describe the entry itself and not a link's target, so a
// link to a folder has only `is_symlink` set.
struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
  void to_json(json::Writer& w) const {
    w.begin_object();
    w.field("name", name);
    w.field("isDirectory", is_directory);
    w.field("isFile", is_file);
    w.field("isSymlink", is_symlink);
    w.end_object();
  }
};

// The path made absolute and lexically normal, when the scope admits it.
std::expected<stdfs::path, std::string> admitted(const Context& c, const std::string& path) {
  // One refusal for every cause, quoting the path as the caller wrote it and not its absolute
  // form.
  auto forbidden = [&] { return std::unexpected("forbidden path: " + path); };
  auto scope = c.global_scopes.find("fs");
  // Without an "fs" scope in the context nothing is admitted.
  if (scope == c.global_scopes.end()) return forbidden();
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) return forbidden();
  // Normalised before the scope is asked, so it judges the place the text leads to: "/data/a/../b"
  // is checked as "/data/b". Callers must use the returned path and not their argument, or they
  // would open something other than what was checked.
  abs = abs.lexically_normal();
  if (!scope->second.admits(abs.string())) return forbidden();
  return abs;
}

Status io_status(const std::error_code& ec) {
  if (ec) return fail(AppError::io(IoError::from_errno(ec.value())));
  return {};
}

}  // namespace

void fs_exists(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto p, admitted(*c, a.path));
  std::move(f).run([p]() -> Result<bool> {
    std::error_code ec;
    // symlink_status does not follow a final link, so a link whose target is gone still exists.
    // The error code is not reported: a missing path answers false and does not fail the call.
    bool there = stdfs::exists(stdfs::symlink_status(p, ec));
    return there;
  });
}

void fs_create_directory(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  FRAME_TRY(f, auto a, f.args<CreateArgs>());
  FRAME_TRY(f, auto p, admitted(*c, a.path));
  std::move(f).run([p, recursive = a.recursive]() -> Status {
    std::error_code ec;
    if (recursive) stdfs::create_directories(p, ec);
    else if (!stdfs::create_directory(p, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    return io_status(ec);
  });
}

void fs_read_directory(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto p, admitted(*c, a.path));
  std::move(f).run([p]() -> Result<std::vector<DirEntry>> {
    std::vector<DirEntry> out;
    std::error_code ec;
    // A failed open or increment sets `ec` and ends the loop. The check after it then drops the
    // entries gathered so far, so a partial listing is not passed off as a whole one. The order is
    // whatever the system gives.
    for (stdfs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from `ec`: an entry that vanishes between listing and inspection stays in the
      // list with its flags false, and the listing goes on.
      std::error_code sec;
      auto st = it->symlink_status(sec);
      out.push_back(DirEntry{base::utf8::from_lossy(it->path().filename().string()), stdfs::is_directory(st),
                             stdfs::is_regular_file(st), stdfs::is_symlink(st)});
    }
    TRY(io_status(ec));
    return out;
  });
}

// The bytes as an array of numbers, the JSON form of a byte buffer.
void fs_read_file(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto p, admitted(*c, a.path));
  std::move(f).run([p]() -> Result<std::vector<std::uint8_t>> {
    TRY_ASSIGN(std::string bytes, base::fs::read_file(p));
    // Each char is converted modulo 256, so a byte held as -1 in a signed char comes out as 255.
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

void fs_read_text_file(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto p, admitted(*c, a.path));
  std::move(f).run([p]() -> Result<std::string> {
    TRY_ASSIGN(std::string bytes, base::fs::read_file(p));
    return base::utf8::from_lossy(bytes);
  });
}

// A resource id for read_text_file_lines_next.
void fs_read_text_file_lines(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto c, f.state<Context>("context"));
  FRAME_TRY(f, auto readers, f.state<LineReaders>("lines"));
  FRAME_TRY(f, auto a, f.args<PathArgs>());
  FRAME_TRY(f, auto p, admitted(*c, a.path));
  std::move(f).run([p, readers]() -> Result<std::uint64_t> {
    // The system's error for a missing or odd file.
    TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::open_regular(p));
    // The reader stays open until read_text_file_lines_next reaches the end or a read error.
    return readers->open(std::make_unique<LineFile>(std::move(fd)));
  });
}

// [line, false] for each line, then [null, true].
void fs_read_text_file_lines_next(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto readers, f.state<LineReaders>("lines"));
  FRAME_TRY(f, auto a, f.args<RidArgs>());
  // No path is taken here, since the scope was checked when the id was issued. For a file holding
  // "a\n" the calls answer ["a", false], then [null, true], and a third fails because the id is
  // gone.
  std::move(f).run([readers, rid = a.rid]() -> Result<json::Value> {
    TRY_ASSIGN(std::optional<std::string> line, readers->next(rid));
    if (!line) return json::Value(json::Array{json::Value(), json::Value(true)});
    return json::Value(json::Array{json::Value(std::move(*line)), json::Value(false)});
  });
}

}  // namespace lumenarch::app::facilities
