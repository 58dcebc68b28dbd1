/*
 * Backs the test harness with plain calls on the file system, the process environment and Linux's
 * /proc. TempDir and ScopedEnv do their work in the constructor and undo it in the destructor, so
 * scope order decides the order of clean-up. PeakMemory compares two readings of
 * /proc/self/status, one taken at construction and one at each call of growth(). Failures of the
 * file helpers and of TempDir's constructor surface as std::runtime_error or a filesystem
 * exception.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace lumenarch::testing {

namespace {

// A "Vm…:" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  throw std::runtime_error("no " + std::string(key) + " in /proc/self/status");
}

}  // namespace

PeakMemory::PeakMemory() {
  // The reset has to come before the reading below, otherwise a higher peak from earlier work
  // would count as growth.
  std::ofstream("/proc/self/clear_refs") << "5";
  start_ = status_bytes("VmRSS:");
}

std::uint64_t PeakMemory::growth() const {
  const std::uint64_t peak = status_bytes("VmHWM:");
  // Both values are unsigned, so a peak below the start would wrap to a huge number; it counts as
  // no growth.
  return peak > start_ ? peak - start_ : 0;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumenarch-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so path_ is taken from it afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("read failed: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string executable_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate getenv's pointer. An empty old_ records
  // that the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string case_label(std::string_view text, std::size_t max) {
  if (text.size() <= max) return ::testing::PrintToString(std::string(text));
  // With "猫猫" (three bytes each) and max 4, byte 4 is a continuation byte, so cut steps back to 3
  // and one whole character stays.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  return ::testing::PrintToString(std::string(text.substr(0, cut))) + "...";
}

}  // namespace lumenarch::testing
