#pragma once
// Shortest round-trip decimal digits of a finite double, shared by the
// writer and the value descriptions (internal to the JSON module).

#include <charconv>
#include <cmath>

namespace lumenarch::json::detail {

struct FloatDigits {
  char digits[24];  // significant digits, no leading or trailing zeros (one "0" for zero)
  int length = 0;
  int exponent = 0;  // value = 0.digits * 10^point, i.e. the decimal point sits after `point` digits
  int point = 0;
  bool negative = false;
};

// `v` must be finite.
inline FloatDigits float_digits(double v) {
  FloatDigits d;
  d.negative = std::signbit(v);
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf holds "d[.ddd]e±xx".
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.length++] = *p;
    ++p;
  }
  int exp10 = 0;
  const char* e = p + 1;
  if (e < end && *e == '+') ++e;
  std::from_chars(e, end, exp10);
  // Drop trailing zeros of the mantissa (to_chars gives none except "0").
  while (d.length > 1 && d.digits[d.length - 1] == '0') --d.length;
  d.exponent = exp10;
  d.point = exp10 + 1;
  return d;
}

}  // namespace lumenarch::json::detail
