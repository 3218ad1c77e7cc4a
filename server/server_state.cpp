// SPDX-License-Identifier: Apache-2.0
#include "server/server_state.h"

#include <unistd.h>

#include <ctime>
#include <new>

#include "server/datagrams.h"
#include "server/fleet_requests.h"
#include "server/fleet_stage.h"
#include "server/messages.h"

std::int64_t system_clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::uint64_t monotonic_ns() {
    timespec now{};
    // Cannot fail with this clock and a valid pointer; a zero would only
    // make one measurement wrong.
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::int64_t system_monotonic_ns() { return static_cast<std::int64_t>(monotonic_ns()); }

server_state::server_state() = default;
server_state::~server_state() = default;

void init_server_state(server_state& s, atom_table& atoms) {
    s.atoms = &atoms;
    FD_ZERO(&s.watched_set);
    FD_ZERO(&s.paused_set);
    FD_ZERO(&s.pending_set);
    FD_ZERO(&s.output_set);
    FD_ZERO(&s.replied_set);
    FD_ZERO(&s.held_set);
    s.client_table = std::make_unique<client_slot[]>(max_clients);
    s.datagrams = std::make_unique<datagram_batch>();
    s.spare_buffers.reserve(max_clients);
    s.last_sweep.reset();
}

bool slot_in_use(const server_state& s, int d) {
    return d >= 0 && d < max_clients && s.slot(d).connected_at != slot_free;
}

void record_client(server_state& s, int d, std::int64_t now) {
    client_slot& slot = s.slot(d);
    slot.connected_at = now;
    slot.last_activity = now;
    slot.last_output_progress = now;
    FD_SET(d, &s.watched_set);
}

// Clients that connect and never send (probes, storms of connections) take
// no buffers; the others take them at their first turn.
bool give_buffers(server_state& s, client_slot& slot) {
    // Room for a turn's held replies, kept by the slot from client to client.
    try {
        slot.held.reserve(max_frames_per_pass);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!s.spare_buffers.empty()) {
        slot.buffers = std::move(s.spare_buffers.back());
        s.spare_buffers.pop_back();
        return true;
    }
    // A shortage of memory refuses one client, and the server goes on. The
    // plain new, as the table's allocations use, so that whatever replaces
    // the allocator sees matching calls.
    try {
        slot.buffers.reset(new client_buffers);  // not zeroed: only what is received is read
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A freed slot holds no partial frame and no replies, so a new client starts
// afresh.
void forget_client(server_state& s, int d) {
    if (d < 0 || d >= max_clients) return;
    client_slot& slot = s.slot(d);
    slot.connected_at = slot_free;
    if (slot.buffers)
        s.spare_buffers.push_back(std::move(slot.buffers));  // reserved: no allocation
    slot.input_start = slot.input_end = 0;
    slot.output_start = slot.held_from = slot.output_end = 0;
    for (const held_reply& h : slot.held) {
        if (h.ticket != 0) forget_held_for_etcd(s, h.ticket);
    }
    slot.held.clear();
    slot.peer_ended = false;
    slot.held_waits_for_room = false;
    FD_CLR(d, &s.watched_set);
    FD_CLR(d, &s.paused_set);
    FD_CLR(d, &s.pending_set);
    FD_CLR(d, &s.output_set);
    FD_CLR(d, &s.replied_set);
    FD_CLR(d, &s.held_set);
}

void close_client(server_state& s, int d) {
    if (d == s.listener || d == s.datagram_socket || d == s.metrics_listener) return;
    if (s.fleet != nullptr && d == s.fleet->wake_fd()) return;
    if (s.verbose) write_out("Closing client %d\n", d);
    forget_client(s, d);
    // Sockets keep the system's default, no lingering: close returns at once,
    // so a client that stopped reading never holds the loop, and the system
    // still delivers what it can.
    if (::close(d) == -1) report_system_error("close");
}
