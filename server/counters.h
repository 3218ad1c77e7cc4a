// SPDX-License-Identifier: Apache-2.0
// What the server has done since it started, for the metrics page. Each count
// is bumped where the thing happens, with one addition, and read only when
// the page is asked for, so keeping them costs the loop next to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "atoms/request_handler.h"

enum class request_transport { datagram, stream };
inline constexpr int transport_count = 2;

// Upper bounds of histogram buckets, in nanoseconds, chosen from what this
// machine measured (an AMD EPYC VM, 2 cores): handle_request takes 20 ns (a
// ping) to about 1 us (a lookup in a table of 1,000,000 atoms), with a tail
// of a few microseconds where the table grows and milliseconds where the
// machine takes the core away. A commit's writes of a pass's records took 8
// to 40 us, its fdatasync 0.25 to 11 ms on the same disk; a pass of the loop
// spans both ranges.
inline constexpr std::uint64_t request_bucket_ns[] = {100,  250,   500,   1000,   2500,
                                                      5000, 10000, 25000, 100000, 1000000};
inline constexpr std::uint64_t slow_bucket_ns[] = {
    10000,   25000,   50000,    100000,   250000,    500000,    1000000,
    2500000, 5000000, 10000000, 25000000, 100000000, 1000000000};

// A Prometheus histogram of durations. One addition per observation: the
// counts are per bucket, and made cumulative only when the page is asked for.
template <const auto& bounds_ns>
struct duration_histogram {
    static constexpr std::size_t bucket_count = std::size(bounds_ns);
    static constexpr std::span<const std::uint64_t> bounds{bounds_ns};
    std::uint64_t counts[bucket_count + 1] = {};  // the last one: above every bound
    std::uint64_t sum_ns = 0;

    void observe(std::uint64_t ns) {
        std::size_t b = 0;
        while (b < bucket_count && ns > bounds_ns[b]) ++b;  // most land in the first few
        ++counts[b];
        sum_ns += ns;
    }
};
using request_histogram = duration_histogram<request_bucket_ns>;
using slow_histogram = duration_histogram<slow_bucket_ns>;

// Lookups are of two kinds: S (string_to_atom) and N (atom_to_string).
inline constexpr int lookup_kind_count = 2;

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
    // Stream connections closed at once, unserved, because no descriptor was
    // free for them (or theirs did not fit the select set).
    std::uint64_t connections_refused = 0;
    std::uint64_t passes = 0;  // passes of the loop that served something
    // The longest such pass since the page was last served.
    std::uint64_t longest_pass_ns = 0;
    slow_histogram pass_time;
    double journal_replay_seconds = 0;
    std::uint64_t received_bytes[transport_count] = {};
    std::uint64_t sent_bytes[transport_count] = {};
    // Time from the end of the previous request of the same batch (or the
    // batch's start) to the end of this one: one clock read per request.
    request_histogram request_time[transport_count][request_kind_count];
    // [S or N][hit or miss]: lookups whose outcome stands, as their clients
    // were told (a lookup that found a pair its commit took back missed).
    std::uint64_t lookups[lookup_kind_count][2] = {};

    // A request whose outcome stands (server/outcomes: apply_outcome).
    void count_outcome(request_transport t, const request_outcome& o) {
        ++requests[static_cast<int>(t)][static_cast<int>(o.kind)];
        switch (o.result) {
            case request_result::found:
            case request_result::missing:
                count_lookup(o);
                return;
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
    void observe_request(request_transport t, request_kind k, std::uint64_t ns) {
        request_time[static_cast<int>(t)][static_cast<int>(k)].observe(ns);
    }

private:
    // Only S and N find or miss. A string bound to -1 is found, though its
    // reply reads as the reply for an unknown string.
    void count_lookup(const request_outcome& o) {
        const int kind = o.kind == request_kind::string_to_atom ? 0 : 1;
        ++lookups[kind][o.result == request_result::found ? 0 : 1];
    }
};

// A pass of the loop that served something took ns, select's wait not counted.
inline void note_pass(server_counters& c, std::uint64_t ns) {
    ++c.passes;
    c.pass_time.observe(ns);
    if (ns > c.longest_pass_ns) c.longest_pass_ns = ns;
}

// Nanoseconds of a clock that never goes back; only differences mean anything.
std::uint64_t monotonic_ns();
