// SPDX-License-Identifier: Apache-2.0
#include "server/store_reports.h"

#include "server/messages.h"

void report_unstored_associations(server_state& s) {
    store_failures& unstored = s.unstored;
    if (unstored.count == 0) return;
    const std::int64_t now = s.monotonic_clock();
    // Failures within store_report_interval_s of the last line are not reported yet; their count
    // keeps growing for the next line.
    if (s.last_store_report && now - *s.last_store_report < store_report_interval_s * ns_per_s)
        return;
    s.last_store_report = now;
    write_err("associate: %s: %llu association%s not made\n",
              unstored.reason != nullptr ? unstored.reason : "not stored",
              static_cast<unsigned long long>(unstored.count), unstored.count == 1 ? "" : "s");
    // The next line counts only failures after this one; the reason is left as it was.
    unstored.count = 0;
}
