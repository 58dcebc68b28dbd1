#pragma once
// The base of the test harness, standard library only: temporary folders,
// whole-file reads and writes, small scripts, and environment variables
// changed for a scope.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::testing {

// A fresh folder under the system temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `p`, making missing parent folders; throws on failure.
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// A text as a test's parameter label: quoted, escaped, at most `max` bytes
// of it, so the listed test names stay readable.
std::string case_label(std::string_view text, std::size_t max = 48);

// A /bin/sh script with `body` after its first line, executable by its owner;
// returns its path.
std::string executable_script(const std::filesystem::path& p, const std::string& body);

// The growth of this process's peak resident memory from the object's
// making (which resets the kernel's peak to what is resident then), in
// bytes: what a step held at its worst, freed or not.
class PeakMemory {
 public:
  PeakMemory();
  std::uint64_t growth() const;

 private:
  std::uint64_t start_ = 0;
};

// Sets (or, given a null value, removes) one environment variable of this
// process until the object goes away, then puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace lumenarch::testing
