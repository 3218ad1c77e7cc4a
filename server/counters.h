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

// Requests by the byte that chooses the operation; "other" holds the rest
// (an empty request included), which get no reply.
enum class request_kind { string_to_atom, atom_to_string, associate, ping, other };
inline constexpr int request_kind_count = 5;

inline request_kind kind_of_request(char first) {
    switch (first) {
        case 'S':
            return request_kind::string_to_atom;
        case 'N':
            return request_kind::atom_to_string;
        case 'A':
            return request_kind::associate;
        case 'P':
            return request_kind::ping;
        default:
            return request_kind::other;
    }
}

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
    // [S or N][hit or miss]: lookups whose pass's commit has decided.
    std::uint64_t lookups[lookup_kind_count][2] = {};
    // The pass's own lookups, until its commit decides: a failed commit
    // answers them again, against a table without the pass's pairs.
    std::uint64_t pass_lookups[lookup_kind_count][2] = {};

    request_kind count_request(request_transport t, const char* request) {
        const request_kind k = kind_of_request(request[0]);
        ++requests[static_cast<int>(t)][static_cast<int>(k)];
        return k;
    }
    void count_lookup(request_kind k, lookup_outcome found) {
        if (found == lookup_outcome::not_a_lookup) return;
        const int kind = k == request_kind::string_to_atom ? 0 : 1;
        ++pass_lookups[kind][found == lookup_outcome::hit ? 0 : 1];
    }
    void observe_request(request_transport t, request_kind k, std::uint64_t ns) {
        request_time[static_cast<int>(t)][static_cast<int>(k)].observe(ns);
    }
    // The pass's answers stand: its lookups join the totals.
    void settle_pass_lookups() {
        for (int k = 0; k < lookup_kind_count; ++k) {
            for (int r = 0; r < 2; ++r) {
                lookups[k][r] += pass_lookups[k][r];
                pass_lookups[k][r] = 0;
            }
        }
    }
    // The pass's answers are being computed again: what they found before
    // is not what the clients are told.
    void forget_pass_lookups() {
        for (auto& kind : pass_lookups) kind[0] = kind[1] = 0;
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
