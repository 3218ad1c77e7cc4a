// SPDX-License-Identifier: Apache-2.0
// The process's resident size, as the benchmarks that count bytes per atom
// read it: VmRSS from /proc/self/status, 0 when it cannot be read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline long resident_bytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(status);
    return kib * 1024;
}
