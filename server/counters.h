// What the server has done since it started, for the metrics page. Each count
// is bumped where the thing happens, with one addition, and read only when
// the page is asked for, so keeping them costs the loop next to nothing.
#pragma once

#include <cstdint>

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

struct server_counters {
    std::int64_t started_at = 0;  // seconds since the epoch, from server_state's clock
    std::uint64_t requests[transport_count][request_kind_count] = {};
    std::uint64_t connections_accepted = 0;
    std::uint64_t evictions = 0;      // clients closed to make room for a new connection
    std::uint64_t sweeps = 0;         // idle sweeps run
    std::uint64_t idle_timeouts = 0;  // clients those sweeps closed
    std::uint64_t passes = 0;         // passes of the loop that served something
    std::uint64_t longest_pass_ns = 0;
    double journal_replay_seconds = 0;

    void count_request(request_transport t, const char* request) {
        ++requests[static_cast<int>(t)][static_cast<int>(kind_of_request(request[0]))];
    }
};

// A pass of the loop that served something took ns, select's wait not counted.
inline void note_pass(server_counters& c, std::uint64_t ns) {
    ++c.passes;
    if (ns > c.longest_pass_ns) c.longest_pass_ns = ns;
}

// Nanoseconds of a clock that never goes back; only differences mean anything.
std::uint64_t monotonic_ns();
