/*
 * Turns errors into two texts: display, a plain message, and debug, which also shows the kind and
 * codes. AppError's kind selects both the prefix and the payload to read; Io and Db payloads
 * format themselves, and plain-text kinds go through message(). Text placed in debug forms is
 * escaped by debug_quote.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace lumenarch {

namespace {
std::string strerror_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // Copied before returning, because the text may lie in buf, which ends with this call.
  return text ? std::string(text) : std::string("Unknown error");
}

const char* errno_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES: case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    // On Linux EWOULDBLOCK is the same number, so it is covered here, and a case of its own would
    // not compile.
    case EAGAIN: return "WouldBlock";
    case EPIPE: return "BrokenPipe";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EXDEV: return "CrossesDevices";
    case ENOSPC: return "StorageFull";
    default: return "Uncategorized";
  }
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Zero stands for no next byte; it fails the C1 range test, so a final 0xC2 is copied as it
    // is.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
          // A C1 control is as unreadable in a message as a C0 one.
          out += fmt::format("\\u{{{:x}}}", next);
          // The second byte is used up: C2 85 is U+0085 and was written as one escape.
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Call it straight after the failing call, before anything else can change errno.
IoError IoError::from_errno() { return from_errno(errno); }

bool IoError::is_not_found() const { return code == ENOENT; }

std::string IoError::display() const {
  // Code 0 marks an error without a system number, which has only its message to show.
  if (code != 0) return fmt::format("{} (os error {})", strerror_text(code), code);
  return message;
}

std::string IoError::debug() const {
  if (code != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, errno_kind(code),
                       debug_quote(strerror_text(code)));
  return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message));
}

std::string DbError::debug() const {
  if (code == 0) return debug_quote(message);
  return fmt::format("SqliteFailure(Error {{ code: {}, extended_code: {} }}, Some({}))", code,
                     extended, debug_quote(message));
}

AppError AppError::io_errno() { return io_errno(errno); }

const char* AppError::kind_name(Kind k) {
  switch (k) {
    case Kind::Io: return "Io";
    case Kind::Db: return "Db";
    case Kind::Migration: return "Migration";
    case Kind::Codex: return "Codex";
    case Kind::Jimeng: return "Jimeng";
    case Kind::Cloud: return "Cloud";
    case Kind::Media: return "Media";
    case Kind::NotFound: return "NotFound";
    case Kind::Other: return "Other";
  }
  // Reached only by a value outside the enum. Leaving default out of the switch lets the compiler
  // warn when a new kind has no case.
  return "Other";
}

// Io, Db and Migration errors hold no plain string and give the empty one, which is static so that
// a reference to it stays valid.
const std::string& AppError::message() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  return empty;
}

std::string AppError::display() const {
  // std::get throws when the payload is of another type, so kind_ and value_ must agree.
  switch (kind_) {
    case Kind::Io: return "io: " + std::get<IoError>(value_).display();
    case Kind::Db: return "db: " + std::get<DbError>(value_).display();
    case Kind::Migration: return "migration: " + std::get<MigrationError>(value_).display();
    case Kind::Codex: return "codex: " + message();
    case Kind::Jimeng: return "即梦: " + message();
    case Kind::Cloud: return "cloud: " + message();
    case Kind::Media: return "media: " + message();
    case Kind::NotFound: return "not found: " + message();
    case Kind::Other: return message();
  }
  return message();
}

std::string AppError::debug() const {
  std::string inner;
  switch (kind_) {
    case Kind::Io: inner = std::get<IoError>(value_).debug(); break;
    case Kind::Db: inner = std::get<DbError>(value_).debug(); break;
    case Kind::Migration: inner = debug_quote(std::get<MigrationError>(value_).message); break;
    // A new kind with a structured payload needs its own case, or it would print as an empty
    // string.
    default: inner = debug_quote(message());
  }
  return fmt::format("{}({})", kind_name(kind_), inner);
}

}  // namespace lumenarch
