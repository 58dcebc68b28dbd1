#pragma once
// A reader of the MP4 (ISO base media) container header: the movie header's
// time scale and duration and, per track, its handler type and the 16-bit
// integer part of its presented width and height. Nothing else is read, and
// only the movie box is loaded into memory.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace lumenarch::media::mp4 {

struct Track {
  std::string handler;  // "vide", "soun", ...
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool is_video() const { return handler == "vide"; }
};

struct Header {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::vector<Track> tracks;
};

// Reads the header of the open file `fd` of `length` bytes. The error text
// says what was wrong with the container.
std::expected<Header, std::string> read_header(int fd, std::uint64_t length);

}  // namespace lumenarch::media::mp4
