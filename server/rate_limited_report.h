// SPDX-License-Identifier: Apache-2.0
// A report that can come once per request (a flood of them when etcd is
// away) is written on standard error at most once a second: the latest
// text, and how many more like it came since the last line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr std::int64_t report_interval_ns = 1'000'000'000;

struct rate_limited_report {
    std::optional<std::int64_t> last;  // monotonic ns of the last line written
    std::uint64_t pending = 0;         // occurrences not written yet
    std::string latest;
};

// One more occurrence, text saying what: the line is written now unless one
// was within the last second; then it waits for the next occurrence or
// flush_report after the second.
void note_report(rate_limited_report& report, std::int64_t now_ns, std::string text);

// Writes the waiting line once its second is over.
void flush_report(rate_limited_report& report, std::int64_t now_ns);
