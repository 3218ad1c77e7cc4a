// SPDX-License-Identifier: Apache-2.0
#include "client/load_progress.h"

#include <cstdio>

namespace atom::detail {

load_progress::load_progress(clock_fn now) : now_(std::move(now)), start_(now_()) {}

std::string load_progress::update(const load_summary& counts) {
    const auto now = now_();
    // Silent for progress_delay after construction, then once per progress_interval: calls at 900,
    // 1100, 1200 and 1350 ms give nothing, a line, nothing, a line.
    if (now - start_ < progress_delay || (ever_shown_ && now - last_shown_ < progress_interval)) {
        return {};
    }
    last_shown_ = now;
    ever_shown_ = true;
    on_screen_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[160];
    // The carriage return redraws the line in place, and seconds is at least one here, so the rate
    // of accepted plus refused lines never divides by zero.
    std::snprintf(line, sizeof line, "\r%zu lines read, %zu accepted, %zu refused (%.0f lines/s)",
                  counts.lines, counts.accepted, counts.refused,
                  static_cast<double>(counts.accepted + counts.refused) / seconds);
    return line;
}

std::string load_progress::finish() {
    if (!on_screen_) return {};
    on_screen_ = false;
    return "\n";
}

}  // namespace atom::detail
