#pragma once
// Texts that the reader's messages are made of: descriptions of offending
// values ("floating point `1.5`", "string \"a\\n\""), name lists and the
// message templates.

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::json {

// "null", "boolean `true`", "integer `-3`", "floating point `1.0`",
// "string \"…\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// A float in the shortest round-trip digits without exponent, keeping ".0"
// for whole numbers: 1e16 -> "10000000000000000.0", 1e-7 -> "0.0000001".
std::string float_plain(double v);

// One name: `a`; two: `a` or `b`; more: one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

// The templates of the reader's messages.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// invalid_type(describe(v), expected)
std::string invalid_type_of(const Value& v, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace lumenarch::json
