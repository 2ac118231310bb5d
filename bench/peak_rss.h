// The process's resident size for the benchmarks' memory figures.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

// A /proc/self/status field in KiB (VmRSS, VmHWM); -1 when unreadable.
inline long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// Starts a new peak-resident measurement: the kernel's high-water mark is
// reset to the current resident size (false when it cannot be, then the
// process-wide maximum is used, which earlier benchmarks may have raised).
inline bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}
