// SPDX-License-Identifier: Apache-2.0
#include "server/event_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "atoms/protocol.h"
#include "server/datagrams.h"
#include "server/fleet_stage.h"
#include "server/journal_commit.h"
#include "server/messages.h"
#include "server/metrics.h"
#include "server/outcomes.h"
#include "server/store_reports.h"
#include "server/stream_clients.h"
#include "server/stream_requests.h"

namespace {

// Each stage reads the ready set and changes nothing in it: a stage knows
// its own descriptors (the client stage serves only descriptors that hold a
// client's slot).
void listener_stage(server_state& s, const fd_set& ready) {
    if (s.listener < 0 || !FD_ISSET(s.listener, &ready)) return;
    accept_client(s);
}

void datagram_stage(server_state& s, const fd_set& ready) {
    if (s.datagram_socket < 0 || !FD_ISSET(s.datagram_socket, &ready)) return;
    receive_datagrams(s);
}

// Calls f(d) for every descriptor in set, in ascending order. The set is
// walked a 64-bit word at a time, so a pass with few ready clients does not
// pay for testing all 1024 descriptors one by one: that cost more than the
// rest of a datagram's exchange.
template <class F>
void for_each_in(const fd_set& set, F&& f) {
    static_assert(sizeof(fd_set) * CHAR_BIT == FD_SETSIZE);
    std::uint64_t words[FD_SETSIZE / 64];
    std::memcpy(words, &set, sizeof words);
    for (int w = 0; w < FD_SETSIZE / 64; ++w) {
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            f(w * 64 + std::countr_zero(bits));
        }
    }
}

fd_set set_union(const fd_set& a, const fd_set& b) {
    std::uint64_t x[FD_SETSIZE / 64];
    std::uint64_t y[FD_SETSIZE / 64];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    for (int w = 0; w < FD_SETSIZE / 64; ++w) x[w] |= y[w];
    fd_set out;
    std::memcpy(&out, x, sizeof out);
    return out;
}

// What select waits on for reading: every watched descriptor but the clients
// that are not to be read now.
fd_set readable_watch(const server_state& s) {
    std::uint64_t x[FD_SETSIZE / 64];
    std::uint64_t y[FD_SETSIZE / 64];
    std::memcpy(x, &s.watched_set, sizeof x);
    std::memcpy(y, &s.paused_set, sizeof y);
    for (int w = 0; w < FD_SETSIZE / 64; ++w) x[w] &= ~y[w];
    fd_set out;
    std::memcpy(&out, x, sizeof out);
    return out;
}

bool any_frame_to_serve(const server_state& s) {
    bool any = false;
    for_each_in(s.pending_set, [&](int d) { any = any || has_frame_to_serve(s, d); });
    return any;
}

bool set_is_empty(const fd_set& set) {
    bool empty = true;
    for_each_in(set, [&](int) { empty = false; });
    return empty;
}

// Every client select found readable, and every client holding a whole
// frame from an earlier pass, in ascending order. A client freed earlier in
// this pass is skipped: its slot is no longer in use.
void client_stage(server_state& s, const fd_set& ready) {
    for_each_in(set_union(ready, s.pending_set), [&](int d) {
        if (slot_in_use(s, d)) handle_tcp_data(s, d, FD_ISSET(d, &ready) != 0);
    });
}

// The pass's new pairs reach the journal before any reply that rests on
// them leaves, and the outcomes that waited for the commit are settled:
// counted, traced and made sendable as they stand, or, when the commit took
// the pairs back, as they now are (a lookup finds nothing, a pair is not
// stored, a refusal names what is left). Nothing is answered again.
void commit_stage(server_state& s) {
    if (s.commit == nullptr || !s.commit->has_staged()) return;
    const commit_decision decision = s.commit->commit();
    settle_datagrams(s, decision);
    for_each_in(s.held_set, [&](int d) {
        if (slot_in_use(s, d)) settle_client_replies(s, d, decision);
    });
}

// Each client with unsent replies gets one send, if it got new ones in this
// pass or select found room; clients that take nothing are timed out here.
void reply_stage(server_state& s, const fd_set& writable) {
    send_datagram_replies(s);
    for_each_in(s.output_set, [&](int d) {
        if (slot_in_use(s, d)) send_client_replies(s, d, FD_ISSET(d, &writable) != 0);
    });
    FD_ZERO(&s.replied_set);
}

bool probe_is_bad(int d) {
    fd_set probe;
    FD_ZERO(&probe);
    FD_SET(d, &probe);
    timeval no_wait{0, 0};
    errno = 0;
    return ::select(FD_SETSIZE, &probe, nullptr, nullptr, &no_wait) == -1 && errno == EBADF;
}

}  // namespace

void recover_bad_descriptor(server_state& s, const fd_set& ready) {
    int probed = 0;
    // What was closed is told to the stages that own such descriptors, so
    // that none has to guess from the sets afterwards.
    fd_set closed;
    FD_ZERO(&closed);
    for (int d = 0; d < max_clients; ++d) {
        if (!FD_ISSET(d, &ready) || d == s.listener) continue;
        if (probe_is_bad(d)) {
            write_err("Select failed, fd %d\n is bad.  Removing from select list.\n", d);
            write_out("REmoving bad fd %d", d);
            // Already closed elsewhere: only forget it.
            forget_client(s, d);
        } else {
            close_client(s, d);
        }
        const bool link = s.fleet != nullptr && d == s.fleet->wake_fd();
        if (d != s.datagram_socket && d != s.metrics_listener && !link) FD_SET(d, &closed);
        ++probed;
    }
    forget_metrics_connections(s, closed);
    if (probed == 0) {
        write_err("Bad file descriptor in select.  Failed to localize.  Exiting.\n");
        std::exit(1);
    }
}

long select_wait_s(const server_state& s) {
    if (any_frame_to_serve(s)) return 0;
    std::int64_t wait = select_timeout_s;
    // Soon enough to close a client that takes nothing, when nothing else
    // wakes the loop.
    if (!set_is_empty(s.output_set)) wait = stalled_client_s + 1;
    if (s.listener_paused_until) {
        // Whole seconds, rounded up: waking before the pause is over would
        // find the listener still resting.
        const std::int64_t left_ns = *s.listener_paused_until - s.monotonic_clock();
        wait = std::min(wait, std::max<std::int64_t>((left_ns + ns_per_s - 1) / ns_per_s, 0));
    }
    return static_cast<long>(wait);
}

void run_one_pass(server_state& s) {
    resume_listener_when_due(s);
    fd_set ready = readable_watch(s);
    fd_set writable = s.output_set;
    timeval timeout{select_wait_s(s), 0};
    const bool frames_waiting = timeout.tv_sec == 0 && any_frame_to_serve(s);
    const int n = ::select(FD_SETSIZE, &ready, &writable, nullptr, &timeout);
    if (n == 0 && !frames_waiting) {
        reply_stage(s, writable);
        return sweep_idle_clients(s);
    }
    if (n < 0) {
        if (errno == EINTR) return;
        if (errno == EBADF) {
            // The ready set is left as it was by a failed select; the watched
            // set is the same, and is what the recovery must look at.
            const fd_set snapshot = s.watched_set;
            recover_bad_descriptor(s, snapshot);
        }
        // After a recovery this is the errno its last probe left (0 when that
        // descriptor was healthy), not select's EBADF: the report has always
        // read so, and operators' log filters may match on it.
        write_err("select failed, errno %d\n", errno);
        return;
    }
    // The stages compute replies; nothing leaves before the commit.
    const std::uint64_t busy_from = monotonic_ns();
    // First, so that the pass's lookups see the pairs etcd has sent.
    fleet_stage(s, ready);
    listener_stage(s, ready);
    datagram_stage(s, ready);
    client_stage(s, ready);
    // The pass's new pairs and misses go to etcd together; their requests
    // are held until etcd decides, in a later pass.
    fleet_ask_stage(s);
    commit_stage(s);
    // After the commit, so that a scrape never counts a pair the commit may
    // still take back.
    metrics_stage(s, ready);
    reply_stage(s, writable);
    report_unstored_associations(s);
    sweep_idle_clients(s);
    note_pass(s.counters, monotonic_ns() - busy_from);
}

void run_event_loop(server_state& s) {
    for (;;) run_one_pass(s);
}
