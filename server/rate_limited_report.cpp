// SPDX-License-Identifier: Apache-2.0
#include "server/rate_limited_report.h"

#include "server/messages.h"

void note_report(rate_limited_report& report, std::int64_t now_ns, std::string text) {
    // Each note is counted, but only the newest text is kept; texts noted while the interval holds
    // are dropped.
    ++report.pending;
    report.latest = std::move(text);
    flush_report(report, now_ns);
}

void flush_report(rate_limited_report& report, std::int64_t now_ns) {
    if (report.pending == 0) return;
    // Within report_interval_ns of the last write, the report is held for a later note or flush;
    // the first one is written at once.
    if (report.last && now_ns - *report.last < report_interval_ns) return;
    report.last = now_ns;
    if (report.pending == 1) {
        write_err("%s\n", report.latest.c_str());
    } else {
        // For example, three pending reports write the latest text with "(and 2 more like it)".
        write_err("%s (and %llu more like it)\n", report.latest.c_str(),
                  static_cast<unsigned long long>(report.pending - 1));
    }
    report.pending = 0;
}
