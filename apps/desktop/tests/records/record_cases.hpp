#pragma once
// Helpers for the tables of record tests: a read's outcome as one string,
// either the record's description (compact JSON of every field) or the
// reader's error text.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/enum.hpp"
#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::records::test {

inline json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().display();
  return v ? std::move(*v) : json::Value();
}

// An optional field for a description: "none", the enum's text or the value.
template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "none";
  if constexpr (std::is_enum_v<T>) return std::string(json::enum_text(*v));
  else return fmt::format("{}", *v);
}

// What `f` writes to a fresh writer.
template <class F>
std::string written(F&& f) {
  std::string out;
  json::Writer w(out);
  f(w);
  return out;
}

// Compact JSON of anything the writer takes (records with to_json).
struct Written {
  template <class T>
  std::string operator()(const T& v) const {
    return json::to_json_string(v);
  }
};

template <class T, class Describe = Written>
std::string outcome(const json::ReadResult<T>& r, Describe describe = {}) {
  if (!r) return r.error().display();
  return describe(*r);
}

// An optional record: "none" or its description.
template <class Describe>
struct OrNone {
  Describe inner;
  template <class T>
  std::string operator()(const std::optional<T>& v) const {
    return v ? inner(*v) : "none";
  }
};

// A list of records: "[d1,d2,…]".
template <class Describe>
struct Each {
  Describe inner;
  template <class T>
  std::string operator()(const std::vector<T>& items) const {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",";
      out += inner(items[i]);
    }
    return out + "]";
  }
};

// One row of a table: the input JSON text and the expected outcome of
// reading it from the parsed value; `from_text` (where the record is also
// read from text) defaults to the same outcome, which fits successes;
// errors read from text carry a position and are always given.
struct Case {
  std::string input;
  std::string expected;
  std::optional<std::string> from_text = std::nullopt;
};

}  // namespace lumenarch::records::test
