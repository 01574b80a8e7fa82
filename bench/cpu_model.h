// The processor the benchmarks ran on, for the header of their tables.
#pragma once

#include <fstream>
#include <string>

namespace zelbench {

// "model name" on x86, else the first line that names the processor.
inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, fallback;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (line.rfind("model name", 0) == 0) return value;
    if (fallback.empty() && (line.rfind("Hardware", 0) == 0 || line.rfind("CPU part", 0) == 0))
      fallback = line;
  }
  return fallback.empty() ? "unknown" : fallback;
}

}  // namespace zelbench
