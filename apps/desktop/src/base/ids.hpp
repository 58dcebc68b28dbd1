#pragma once
// Identifiers made by the back end: ULIDs (canonical 26-character Crockford
// base-32 text) and random UUIDs. Randomness comes from OpenSSL's CSPRNG.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumenarch::base::ids {

// 48-bit millisecond time and 80 random bits.
struct Ulid {
  std::uint64_t millis = 0;
  std::array<std::uint8_t, 10> random{};

  std::string to_string() const;  // 26 upper-case Crockford characters
  std::array<std::uint8_t, 16> bytes() const;
  friend bool operator==(const Ulid&, const Ulid&) = default;
  friend auto operator<=>(const Ulid&, const Ulid&) = default;
};

// A new ULID for the current time. Within one millisecond the random part of
// successive ids of this process is incremented, so ids made in order sort in
// order.
Ulid new_ulid();
// The text form of new_ulid(); this is what ids in the database hold.
std::string new_ulid_string();

// A ULID whose 80 random bits are always fresh from the CSPRNG, never
// continued from an earlier id: for secrets and temporary names, where a
// guessable successor would leak. Ids made in order need not sort in order.
Ulid new_secret_ulid();
std::string new_secret_ulid_string();

// Reads ULID text: exactly 26 Crockford characters (either case), first
// character at most '7'. No other spelling is accepted.
std::optional<Ulid> parse_ulid(std::string_view text);
bool is_ulid(std::string_view text);

// A random (version 4) UUID as lower-case hyphenated text, 36 characters.
std::string new_uuid_v4();

// Fills `out` from the CSPRNG. A failing generator ends the process: no id
// may be made from predictable bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace lumenarch::base::ids
