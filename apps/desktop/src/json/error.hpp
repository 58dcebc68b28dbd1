#pragma once
// The error of the JSON module: the reader's message and, for errors of a
// reader that works on text, the line and column where it stopped. Its
// display text is what users see inside "invalid args …", "json: …" and the
// bridge-file messages, so the texts are an external interface.

#include <cstddef>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace lumenarch::json {

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 means "no position" (read from a value)
  std::size_t column = 0;  // bytes since the line start; 0 before the first byte

  bool has_position() const { return line != 0; }
  // The message, plus " at line L column C" when the error has a position.
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using ReadResult = std::expected<T, Error>;

inline std::unexpected<Error> read_error(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The application error for a failed read where the area reports JSON
// failures as "json: {reader text}" (the other variant).
inline AppError app_error(const Error& e) { return AppError::other("json: " + e.display()); }

}  // namespace lumenarch::json
