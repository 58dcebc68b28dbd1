/*
 * Compares sha256_hex with known digests, written as 64 lower-case hex digits.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumenarch::base {
namespace {

TEST(Sha256Hex, KnownDigestsInLowerCase) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string digest;
  };
  // The explicit length 3 keeps the bytes after the zero; built from the literal alone, the string
  // would end at "a".
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a zero byte inside", std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.bytes), c.digest) << c.name;
}

}  // namespace
}  // namespace lumenarch::base
