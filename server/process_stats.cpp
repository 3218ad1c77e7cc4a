// SPDX-License-Identifier: Apache-2.0
#include "server/process_stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/messages.h"

namespace {

// /proc/self/stat is one line; its command name may hold blanks and
// parentheses, so the fields are counted from the last ')'.
constexpr std::size_t stat_line_size = 1024;
// Fields after the command name, counted from 0 at the state (field 3 of
// proc(5)).
constexpr int utime_field = 11;
// These are the proc(5) field numbers minus 3: stime is field 15, so 12, and starttime 22, vsize
// 23 and rss 24 give 19, 20 and 21.
constexpr int stime_field = 12;
constexpr int starttime_field = 19;
constexpr int vsize_field = 20;
constexpr int rss_field = 21;

struct stat_fields {
    // The array holds 22 slots, from the state at index 0 through rss at index 21.
    std::uint64_t values[rss_field + 1] = {};
};

bool read_stat(int fd, stat_fields& fields) {
    char line[stat_line_size];
    // pread at offset 0 rereads the file from its start without seeking, so the one descriptor
    // opened at start-up serves every scrape; one byte is left for the terminator.
    const ssize_t n = ::pread(fd, line, sizeof line - 1, 0);
    if (n <= 0) {
        report_system_error("read /proc/self/stat");
        return false;
    }
    line[n] = '\0';
    // Searching from the last ')' keeps a command name such as "a) b" from shifting the fields.
    const char* at = std::strrchr(line, ')');
    if (at == nullptr) return false;
    ++at;
    for (int i = 0; i <= rss_field; ++i) {
        while (*at == ' ') ++at;
        char* end = nullptr;
        // The value is only used for indices 11, 12 and 19 to 21.
        fields.values[i] = std::strtoull(at, &end, 10);  // the state letter reads as 0
        while (*end != ' ' && *end != '\0') ++end;
        // Reaching the end of the line before rss means the line is too short; ending right after
        // rss is accepted.
        if (*end == '\0' && i < rss_field) return false;
        at = end;
    }
    return true;
}

// The boot time, from /proc/stat's "btime" line.
bool read_boot_time(std::uint64_t& boot) {
    // This is opened and closed again on each call, and it is called only from open_process_files.
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_system_error("open /proc/stat");
        return false;
    }
    char text[8192];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // The leading newline means only a match at the start of a line counts, not text inside
    // another line; the 7 skipped below is the length of "\nbtime ".
    const char* line = std::strstr(text, "\nbtime ");
    if (line == nullptr) return false;
    boot = std::strtoull(line + 7, nullptr, 10);
    return true;
}

}  // namespace

bool open_process_files(process_files& files) {
    files.stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (files.stat < 0) {
        report_system_error("open /proc/self/stat");
        return false;
    }
    // If opendir fails, stat is closed and set back to -1, so read_process_figures refuses a
    // half-open pair.
    files.fds = ::opendir("/proc/self/fd");
    if (files.fds == nullptr) {
        report_system_error("open /proc/self/fd");
        ::close(files.stat);
        files.stat = -1;
        return false;
    }
    stat_fields fields;
    std::uint64_t boot = 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // A failure here still returns true and leaves start_time at 0; for example, boot 1000000 with
    // starttime 250 ticks at 100 ticks per second gives 1000002.5.
    if (read_stat(files.stat, fields) && read_boot_time(boot) && ticks > 0) {
        files.start_time =
            static_cast<double>(boot) +
            static_cast<double>(fields.values[starttime_field]) / static_cast<double>(ticks);
    }
    return true;
}

bool read_process_figures(process_files& files, process_figures& figures) {
    if (files.stat < 0 || files.fds == nullptr) return false;
    stat_fields fields;
    if (!read_stat(files.stat, fields)) return false;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) return false;
    // utime plus stime, in clock ticks, converted to seconds: 150 + 50 ticks at 100 per second is
    // 2.0 s.
    figures.cpu_seconds =
        static_cast<double>(fields.values[utime_field] + fields.values[stime_field]) /
        static_cast<double>(ticks);
    figures.virtual_bytes = fields.values[vsize_field];
    // vsize is already in bytes, but rss counts pages: 1000 pages of 4096 bytes give 4096000.
    figures.resident_bytes = fields.values[rss_field] * static_cast<std::uint64_t>(page);

    // The directory is listed afresh from its start: readdir takes no new
    // descriptor.
    ::rewinddir(files.fds);
    std::uint64_t open = 0;
    // readdir returns null both at the end and on an error, so only errno, cleared beforehand,
    // tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(files.fds)) {
        // This skips "." and ".."; the count includes the descriptor that the listing itself uses.
        if (entry->d_name[0] != '.') ++open;
    }
    if (errno != 0) {
        report_system_error("read /proc/self/fd");
        return false;
    }
    figures.open_descriptors = open;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report_system_error("getrlimit");
        return false;
    }
    // The soft limit is passed on as it is, RLIM_INFINITY included.
    figures.max_descriptors = limit.rlim_cur;
    return true;
}
