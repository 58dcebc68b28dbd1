/*
 * Makes and parses 26-character ids built from a 48-bit millisecond time and 80 random bits, and
 * makes version 4 UUIDs. Randomness comes from random_bytes, which fills its buffer or ends the
 * process. new_ulid keeps the last id under a mutex so that ids rise within the process, while
 * new_secret_ulid shares no such state. Text and byte forms pass through one 128-bit integer with
 * the time on top.
 */
#include "base/ids.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

namespace lumenarch::base::ids {

namespace {
// The characters ascend in ASCII, so sorting the texts sorts the ids by value.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;

using u128 = unsigned __int128;

u128 to_u128(const Ulid& u) {
  u128 v = u.millis & kMaxMillis;
  for (auto b : u.random) v = (v << 8) | b;
  return v;
}

// Lower case is accepted. I, L, O and U are not in the alphabet and give -1; they are not read as
// look-alike digits.
int crockford_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 10; i < 32; ++i)
    if (kCrockford[i] == c) return i;
  return -1;
}

std::uint64_t now_millis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & kMaxMillis;
}

// Adds one to the 80-bit random part; false when it wraps around.
bool increment(std::array<std::uint8_t, 10>& r) {
  // A byte that wraps to 0 carries into the one before it: 01 FF becomes 02 00.
  for (int i = 9; i >= 0; --i)
    if (++r[static_cast<std::size_t>(i)] != 0) return true;
  return false;
}
}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  // OpenSSL failed (it should not on Linux); the kernel's generator is as good.
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues after those already
  // filled.
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("fatal: no cryptographic random source available\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string Ulid::to_string() const {
  u128 v = to_u128(*this);
  std::string out(26, '0');
  // Digits are taken from the low end. 26 of them hold 130 bits, so the first carries only the top
  // 3 and is at most '7'.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::array<std::uint8_t, 16> Ulid::bytes() const {
  std::array<std::uint8_t, 16> out{};
  u128 v = to_u128(*this);
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

Ulid new_ulid() {
  static std::mutex mu;
  static Ulid last;
  static bool have_last = false;

  Ulid next;
  next.millis = now_millis();
  std::lock_guard lock(mu);
  // The time was read before the lock, so a thread may also arrive here with an older value than
  // the last id's.
  if (have_last && next.millis <= last.millis) {
    // Same millisecond (or the clock stepped back): continue from the last id.
    next = last;
    if (!increment(next.random)) {
      // The random part is used up, so the id moves to the next millisecond to stay above the last
      // one.
      next.millis = std::min(last.millis + 1, kMaxMillis);
      random_bytes(next.random);
    }
  } else {
    random_bytes(next.random);
  }
  last = next;
  have_last = true;
  return next;
}

std::string new_ulid_string() { return new_ulid().to_string(); }

// Draws a fresh random part each time, so one id does not reveal its neighbour, as the increments
// of new_ulid would.
Ulid new_secret_ulid() {
  Ulid u;
  u.millis = now_millis();
  random_bytes(u.random);
  return u;
}

std::string new_secret_ulid_string() { return new_secret_ulid().to_string(); }

std::optional<Ulid> parse_ulid(std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  u128 v = 0;
  for (std::size_t i = 0; i < 26; ++i) {
    const int d = crockford_value(text[i]);
    if (d < 0) return std::nullopt;
    if (i == 0 && d > 7) return std::nullopt;  // beyond 128 bits
    v = (v << 5) | static_cast<unsigned>(d);
  }
  Ulid u;
  // The ten lowest bytes are the random part; what remains in v is the 48-bit time.
  for (int i = 9; i >= 0; --i) {
    u.random[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  u.millis = static_cast<std::uint64_t>(v);
  return u;
}

bool is_ulid(std::string_view text) { return parse_ulid(text).has_value(); }

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // Sets the version digit to 4 and, below, the variant bits to 10: F7 becomes 47, and FF becomes
  // BF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace lumenarch::base::ids
