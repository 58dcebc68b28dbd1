#pragma once
// SHA-256 digests as the system writes them in keys and checks.
#include <string>
#include <string_view>

namespace lumenarch::base {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace lumenarch::base
