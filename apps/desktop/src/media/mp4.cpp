/*
 * Finds the movie box by stepping over the top-level boxes of the file, loads its body into memory
 * and picks the few header fields out of it. read_header does the file walk with positioned reads,
 * box_in does the same header parsing inside the loaded buffer, and read_trak descends into one
 * track. Every box is checked against the range that encloses it before its content is touched.
 * The first failure ends the whole read and travels up as text.
 */
#include "media/mp4.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace lumenarch::media::mp4 {
namespace {

// The movie box holds only sample tables; anything larger is not a header.
constexpr std::uint64_t kMaxMoov = 256ull << 20;

using Fail = std::unexpected<std::string>;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

std::expected<void, std::string> read_at(int fd, std::uint64_t off, void* buf, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // pread may deliver less than asked, so the loop asks for the rest. It also leaves the
    // descriptor's own position alone.
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(IoError::from_errno(errno).display());
    }
    if (r == 0) return Fail("unexpected end of file");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// Offsets count from the start of the loaded movie box body, not from the start of the file.
struct Box {
  std::string type;
  std::uint64_t body = 0;  // offset of the content
  std::uint64_t size = 0;  // content size
};

// A box header inside [pos, end) of a memory buffer.
std::expected<Box, std::string> box_in(const std::uint8_t* base, std::uint64_t pos, std::uint64_t end) {
  // Needs pos <= end, or the unsigned subtraction wraps; the callers' loops guarantee it with pos
  // < end.
  if (end - pos < 8) return Fail("truncated box header");
  std::uint64_t size = be32(base + pos);
  Box b;
  b.type.assign(reinterpret_cast<const char*>(base + pos + 4), 4);
  std::uint64_t header = 8;
  // Size 1 means the real size follows the type as 64 bits, which makes the header 16 bytes. Size
  // 0 means the box runs to the end of its enclosing range.
  if (size == 1) {
    if (end - pos < 16) return Fail("truncated box header");
    size = be64(base + pos + 8);
    header = 16;
  } else if (size == 0) {
    size = end - pos;
  }
  // A size below the header length would stall the callers' loops or wrap the subtraction below.
  // Passing this check means each step moves at least 8 bytes and never past end.
  if (size < header || size > end - pos) return Fail("box " + b.type + " has an invalid size");
  b.body = pos + header;
  b.size = size - header;
  return b;
}

// Boxes other than tkhd and mdia are stepped over. A track without them is still returned, with an
// empty handler or a zero size.
std::expected<Track, std::string> read_trak(const std::uint8_t* m, const Box& trak) {
  Track t;
  for (std::uint64_t pos = trak.body, end = trak.body + trak.size; pos < end;) {
    auto b = box_in(m, pos, end);
    if (!b) return Fail(b.error());
    if (b->type == "tkhd") {
      if (b->size < 4) return Fail("truncated tkhd box");
      const std::uint8_t version = m[b->body];
      // version/flags, times, track id, reserved, duration, reserved,
      // layer, group, volume, reserved, matrix, then width and height.
      const std::uint64_t dims = b->body + (version == 1 ? 4 + 32 : 4 + 20) + 8 + 8 + 36;
      // Version 0 puts width at byte 76 and needs 84 bytes in all; version 1 has wider times and
      // needs 96.
      if (dims + 8 > b->body + b->size) return Fail("truncated tkhd box");
      // The sizes are 16.16 fixed point, so the shift keeps the whole part: 0x07800000 becomes
      // 1920.
      t.width = static_cast<std::uint16_t>(be32(m + dims) >> 16);
      t.height = static_cast<std::uint16_t>(be32(m + dims + 4) >> 16);
    } else if (b->type == "mdia") {
      for (std::uint64_t p = b->body, e = b->body + b->size; p < e;) {
        auto c = box_in(m, p, e);
        if (!c) return Fail(c.error());
        if (c->type == "hdlr") {
          if (c->size < 12) return Fail("truncated hdlr box");
          // The code sits after eight bytes that are skipped, hence the minimum of 12 above.
          t.handler.assign(reinterpret_cast<const char*>(m + c->body + 8), 4);
        }
        p = c->body + c->size;
      }
    }
    pos = b->body + b->size;
  }
  return t;
}

}  // namespace

std::expected<Header, std::string> read_header(int fd, std::uint64_t length) {
  std::uint64_t pos = 0;
  while (pos < length) {
    if (length - pos < 8) return Fail("truncated box header");
    std::uint8_t h[16];
    if (auto r = read_at(fd, pos, h, 8); !r) return Fail(r.error());
    std::uint64_t size = be32(h);
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (length - pos < 16) return Fail("truncated box header");
      // The second half of h takes the 64-bit size; type was copied from the first half already.
      if (auto r = read_at(fd, pos + 8, h + 8, 8); !r) return Fail(r.error());
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = length - pos;
    }
    if (size < header || size > length - pos) return Fail("box " + type + " has an invalid size");
    if (type != "moov") {
      // Only the header of a skipped box is read, so large media data costs nothing here.
      pos += size;
      continue;
    }
    const std::uint64_t body = size - header;
    // The size comes from the file, so it is limited before memory is allocated for it.
    if (body > kMaxMoov) return Fail("moov box too large");
    std::vector<std::uint8_t> m(static_cast<std::size_t>(body));
    if (auto r = read_at(fd, pos + header, m.data(), m.size()); !r) return Fail(r.error());

    Header out;
    bool have_mvhd = false;
    for (std::uint64_t p = 0; p < body;) {
      auto b = box_in(m.data(), p, body);
      if (!b) return Fail(b.error());
      if (b->type == "mvhd") {
        if (b->size < 4) return Fail("truncated mvhd box");
        const std::uint8_t version = m[b->body];
        // Version 1 stores 64-bit times: time scale at byte 20, duration at 24, 32 bytes needed.
        // Version 0 has them at 12 and 16 and needs 20.
        if (version == 1) {
          if (b->size < 4 + 28) return Fail("truncated mvhd box");
          out.timescale = be32(m.data() + b->body + 4 + 16);
          out.duration = be64(m.data() + b->body + 4 + 20);
        } else {
          if (b->size < 4 + 16) return Fail("truncated mvhd box");
          out.timescale = be32(m.data() + b->body + 4 + 8);
          out.duration = be32(m.data() + b->body + 4 + 12);
        }
        have_mvhd = true;
      } else if (b->type == "trak") {
        auto t = read_trak(m.data(), *b);
        if (!t) return Fail(t.error());
        out.tracks.push_back(std::move(*t));
      }
      p = b->body + b->size;
    }
    // The time scale and duration are required, while an empty track list still counts as success.
    if (!have_mvhd) return Fail("mvhd box not found");
    return out;
  }
  return Fail("moov box not found");
}

}  // namespace lumenarch::media::mp4
