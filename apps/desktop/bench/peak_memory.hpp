#pragma once
// Peak resident memory of this process, as the kernel counts it.
#include <fstream>
#include <string>

// Starts a new peak from the current resident set.
inline void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Peak resident set since the last reset, in MiB.
inline double peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
