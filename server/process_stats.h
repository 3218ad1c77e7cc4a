// SPDX-License-Identifier: Apache-2.0
// The process's own figures for the metrics page, under the names of
// Prometheus's standard process_* families, read from /proc/self when the
// page is asked for. The files are opened once at start-up and read again
// from their start at each scrape, so that a scrape needs no descriptor of
// its own even when every other one is taken.
#pragma once

#include <dirent.h>

#include <cstdint>

struct process_files {
    int stat = -1;          // /proc/self/stat
    DIR* fds = nullptr;     // /proc/self/fd
    double start_time = 0;  // seconds since the epoch; 0 when not known
};

struct process_figures {
    double cpu_seconds = 0;  // user and system
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t open_descriptors = 0;  // the directory's own one included
    std::uint64_t max_descriptors = 0;   // the soft RLIMIT_NOFILE
};

// Opens the files and reads when the process started. False, with a message,
// when /proc cannot be read: the page then leaves the process_* families out.
bool open_process_files(process_files& files);

// The figures now. False when a read fails (the message written).
bool read_process_figures(process_files& files, process_figures& figures);
