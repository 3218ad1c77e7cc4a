// What the server has done since it started, for the metrics page. Each count
// is bumped where the thing happens, with one addition, and read only when
// the page is asked for, so keeping them costs the loop next to nothing.
#pragma once

#include <cstdint>

#include "atoms/request_handler.h"

enum class request_transport { datagram, stream };
inline constexpr int transport_count = 2;

struct server_counters {
    std::int64_t started_at = 0;  // seconds since the epoch, from server_state's clock
    std::uint64_t requests[transport_count][request_kind_count] = {};
    // Association requests by what they came to, once decided: accepted
    // (made or already so), refused, not stored.
    std::uint64_t associations_accepted = 0;
    std::uint64_t associations_refused = 0;
    std::uint64_t associations_not_stored = 0;
    std::uint64_t connections_accepted = 0;
    std::uint64_t evictions = 0;      // clients closed to make room for a new connection
    std::uint64_t sweeps = 0;         // idle sweeps run
    std::uint64_t idle_timeouts = 0;  // clients those sweeps closed
    std::uint64_t passes = 0;         // passes of the loop that served something
    std::uint64_t longest_pass_ns = 0;
    double journal_replay_seconds = 0;

    // A request whose outcome stands (server/outcomes: apply_outcome).
    void count_outcome(request_transport t, const request_outcome& o) {
        ++requests[static_cast<int>(t)][static_cast<int>(o.kind)];
        switch (o.result) {
            case request_result::made:
            case request_result::already_there:
                ++associations_accepted;
                return;
            case request_result::refused_string:
            case request_result::refused_value:
                ++associations_refused;
                return;
            case request_result::not_stored:
                ++associations_not_stored;
                return;
            default:
                return;
        }
    }
};

// A pass of the loop that served something took ns, select's wait not counted.
inline void note_pass(server_counters& c, std::uint64_t ns) {
    ++c.passes;
    if (ns > c.longest_pass_ns) c.longest_pass_ns = ns;
}

// Nanoseconds of a clock that never goes back; only differences mean anything.
std::uint64_t monotonic_ns();
