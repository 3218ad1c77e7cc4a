// SPDX-License-Identifier: Apache-2.0
#include "server/stream_requests.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "server/fleet_requests.h"
#include "server/messages.h"
#include "server/outcomes.h"

namespace {

// Whether the unserved input starts with a whole frame.
bool holds_whole_frame(const client_slot& slot) {
    const std::size_t available = slot.input_end - slot.input_start;
    if (available == 0) return false;
    const auto length = static_cast<unsigned char>(slot.buffers->input[slot.input_start]);
    return available >= 1u + length;
}

// How many replies a client may have held: a turn's worth, whose room is
// made when the client gets its buffers, or more on a fleet node.
std::size_t held_bound(const server_state& s) {
    return s.fleet != nullptr ? max_held_for_etcd : static_cast<std::size_t>(max_frames_per_pass);
}

// Whether the client's held replies leave room for another turn's; one
// whose do not waits for their decision.
bool room_to_hold(const server_state& s, const client_slot& slot) {
    return slot.held.size() + max_frames_per_pass <= std::max(slot.held.capacity(), held_bound(s));
}

// Room for a turn's held replies is made before the turn, so that holding
// one never allocates. Without memory for it the client waits, as when
// its held replies fill their bound.
bool make_room_to_hold(const server_state& s, client_slot& slot) {
    const std::size_t needed = slot.held.size() + max_frames_per_pass;
    if (needed <= slot.held.capacity()) return true;
    if (needed > held_bound(s)) return false;
    try {
        slot.held.reserve(std::min(held_bound(s), std::max(needed, 2 * slot.held.capacity())));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A reply whose outcome waits for a commit, or behind another that does,
// stays in the output, unsent, with its outcome.
void hold(server_state& s, int d, client_slot& slot, const request_outcome& o,
          std::uint64_t waits_on, std::size_t frame_length, const char* request,
          std::uint64_t ticket) {
    held_reply& h = slot.held.emplace_back();  // within the capacity made for it
    h.outcome = o;
    h.waits_on = waits_on;
    h.ticket = ticket;
    h.frame_length = static_cast<std::uint8_t>(frame_length);  // at most 1 + max_reply_length
    if (ticket != 0) {
        // Answered from its text once etcd decides: without memory for it,
        // it is not answered at all, as when etcd cannot decide.
        try {
            h.request = request;
        } catch (const std::bad_alloc&) {
            forget_held_for_etcd(s, ticket);
            h.ticket = ~std::uint64_t{0};
        }
    } else if (s.verbose) {
        // Only for the trace: without memory for it, the trace shows less.
        try {
            h.request = request;
        } catch (const std::bad_alloc&) {
            h.request.clear();
        }
    }
    FD_SET(d, &s.held_set);
}

// Serves the whole frames at the start of the unserved input, at most
// max_frames_per_pass, each reply framed into the output buffer. The caller
// has made sure the output has room for that many replies.
void serve_frames(server_state& s, int d, client_slot& slot) {
    client_buffers& b = *slot.buffers;
    server_counters& c = s.counters;
    char request[max_frame_body + 1];
    // One clock read per request (and one per turn that has any): each
    // request's time runs from the end of the one before it.
    std::uint64_t stamp = holds_whole_frame(slot) ? monotonic_ns() : 0;
    for (int served = 0; served < max_frames_per_pass && holds_whole_frame(slot); ++served) {
        const auto length = static_cast<unsigned char>(b.input[slot.input_start]);
        std::memcpy(request, b.input + slot.input_start + 1, length);
        request[length] = '\0';  // a zero byte inside ends the request early
        slot.input_start += 1u + length;
        if (const std::uint64_t ticket = hold_for_etcd(s, request); ticket != 0) {
            // No reply yet: it comes once etcd decides, and the client's
            // later replies wait behind it.
            request_outcome o{};
            o.kind = kind_of_request(request[0]);
            hold(s, d, slot, o, 0, 0, request, ticket);
            const std::uint64_t now = monotonic_ns();
            c.observe_request(request_transport::stream, o.kind, now - stamp);
            stamp = now;
            continue;
        }
        // The reply is built where it will be sent from, behind its length byte.
        char* reply = b.output + slot.output_end + 1;
        reply[0] = '\0';
        const request_outcome o = serve_request(s, request, reply);
        const std::uint64_t now = monotonic_ns();
        c.observe_request(request_transport::stream, o.kind, now - stamp);
        stamp = now;
        const std::size_t reply_length = std::strlen(reply);
        std::size_t frame_length = 0;
        if (reply_length > 0) {
            b.output[slot.output_end] =
                static_cast<char>(reply_length);  // at most max_reply_length
            frame_length = 1 + reply_length;
            slot.output_end += frame_length;
        }
        const std::uint64_t waits_on = undecided_commit(s);
        if (waits_on != 0 || !slot.held.empty()) {
            hold(s, d, slot, o, waits_on, frame_length, request, 0);
            continue;
        }
        apply_outcome(s, request_transport::stream, request, o, {reply, reply_length});
        slot.held_from = slot.output_end;
    }
}

// Moves what is left to the front, so that a read or a turn's replies find
// the room at the end.
void compact(char* buffer, std::size_t& start, std::size_t& end) {
    if (start == 0) return;
    std::memmove(buffer, buffer + start, end - start);
    end -= start;
    start = 0;
}

void compact_output(client_slot& slot) {
    const std::size_t start = slot.output_start;
    compact(slot.buffers->output, slot.output_start, slot.output_end);
    slot.held_from -= start;
}

// One read, as much as the input buffer takes. False when the client was
// closed.
bool read_input(server_state& s, int d, client_slot& slot) {
    client_buffers& b = *slot.buffers;
    compact(b.input, slot.input_start, slot.input_end);
    // A full buffer always holds a whole frame (frames are far shorter), so
    // it is served and the next pass reads again.
    if (slot.input_end == client_input_size) return true;
    const ssize_t n = ::read(d, b.input + slot.input_end, client_input_size - slot.input_end);
    if (n > 0) {
        slot.input_end += static_cast<std::size_t>(n);
        s.counters.received_bytes[static_cast<int>(request_transport::stream)] +=
            static_cast<std::uint64_t>(n);
        return true;
    }
    if (n == 0) {
        // The frames sent before the end are still served and answered.
        slot.peer_ended = true;
        FD_SET(d, &s.paused_set);
        return true;
    }
    // The socket does not block, and a signal may cut the read short.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    // A descriptor that is no longer valid has nothing worth reporting.
    if (errno != EBADF) report_system_error("read");
    close_client(s, d);
    return false;
}

bool over_output_bound(const client_slot& slot) { return slot.unsent() > output_pause_bytes; }

// Keeps the loop's sets in step with the slot after a turn or a send.
void update_sets(server_state& s, int d, const client_slot& slot) {
    if (holds_whole_frame(slot)) {
        FD_SET(d, &s.pending_set);
    } else {
        FD_CLR(d, &s.pending_set);
    }
    if (slot.sendable() > 0) {
        FD_SET(d, &s.output_set);
    } else {
        FD_CLR(d, &s.output_set);
    }
    if (slot.peer_ended || over_output_bound(slot)) {
        FD_SET(d, &s.paused_set);
    } else {
        FD_CLR(d, &s.paused_set);
    }
}

// A client that ended the connection is closed once nothing of it is left
// to serve, decide or send; a partial frame at the end is dropped, as it
// always was.
bool close_when_done(server_state& s, int d, const client_slot& slot) {
    if (!slot.peer_ended || holds_whole_frame(slot) || slot.unsent() > 0 || !slot.held.empty())
        return false;
    close_client(s, d);
    return true;
}

}  // namespace

bool has_frame_to_serve(const server_state& s, int d) {
    const client_slot& slot = s.slot(d);
    return slot.buffers && holds_whole_frame(slot) && !over_output_bound(slot) &&
           room_to_hold(s, slot);
}

void handle_tcp_data(server_state& s, int d, bool readable) {
    client_slot& slot = s.slot(d);
    if (readable) slot.last_activity = s.monotonic_clock();
    if (!slot.buffers && !give_buffers(s, slot)) {
        write_err("atom_server: no memory for the buffers of client %d: closed\n", d);
        close_client(s, d);
        return;
    }
    // Read again once it takes its replies, or once its held ones are decided.
    if (over_output_bound(slot) || !make_room_to_hold(s, slot)) return;
    if (readable && !slot.peer_ended && !read_input(s, d, slot)) return;

    const bool had_output = slot.unsent() > 0;
    // Nothing is sent before the reply stage, so the turn's replies can go
    // to the front.
    compact_output(slot);
    const std::size_t output_before = slot.output_end;
    serve_frames(s, d, slot);
    if (slot.output_end > output_before) {
        FD_SET(d, &s.replied_set);
        if (!had_output) slot.last_output_progress = s.monotonic_clock();
    }
    if (close_when_done(s, d, slot)) return;
    update_sets(s, d, slot);
}

namespace {

// What becomes of a held reply when its decision is looked at.
enum class held_fate { settled, waits, unanswered };

// The held replies are written again in their order, each as fate makes it
// from its outcome and reply text (reply, length: the text may change, and
// with it the frame's length, so the frames are rewritten from a copy).
// Those settled are counted, traced and made sendable, up to the first that
// still waits; the ones behind it stay as they are. A reply etcd is to
// answer needs room for the longest reply in the output, or it waits for
// the client to take some of what is before it. One that gets no reply at
// all may not be overtaken: the client gets the replies before it, then the
// connection ends, as if it had ended it itself.
template <typename Fate>
void rewrite_held(server_state& s, int d, Fate fate) {
    client_slot& slot = s.slot(d);
    // The room a reply needs is counted from the front of the buffer.
    compact_output(slot);
    char* const out = slot.buffers->output;
    static char before[client_output_size];
    const std::size_t held_bytes = slot.output_end - slot.held_from;
    std::memcpy(before, out + slot.held_from, held_bytes);
    const char* from = before;
    const char* const before_end = before + held_bytes;
    std::size_t to = slot.held_from;
    std::size_t settled = 0;
    bool answered_all = true;
    slot.held_waits_for_room = false;
    for (; settled < slot.held.size(); ++settled) {
        held_reply& h = slot.held[settled];
        const std::size_t behind = static_cast<std::size_t>(before_end - from) - h.frame_length;
        if (h.ticket != 0 && to + 1 + max_reply_length + behind > client_output_size) {
            slot.held_waits_for_room = true;
            break;
        }
        char reply[reply_buffer_size];
        std::size_t length = h.frame_length == 0 ? 0 : h.frame_length - 1u;
        std::memcpy(reply, from + 1, length);
        reply[length] = '\0';
        const held_fate f = fate(h, reply, length);
        if (f == held_fate::waits) break;
        from += h.frame_length;
        if (f == held_fate::unanswered) {
            for (std::size_t j = settled + 1; j < slot.held.size(); ++j)
                forget_held_for_etcd(s, slot.held[j].ticket);
            slot.held.erase(slot.held.begin() + static_cast<std::ptrdiff_t>(settled),
                            slot.held.end());
            slot.input_start = slot.input_end;
            slot.peer_ended = true;
            answered_all = false;
            break;
        }
        h.frame_length = 0;
        if (length > 0) {
            out[to] = static_cast<char>(length);  // at most max_reply_length
            std::memcpy(out + to + 1, reply, length);
            h.frame_length = static_cast<std::uint8_t>(1 + length);
            to += h.frame_length;
        }
        apply_outcome(s, request_transport::stream, h.request.c_str(), h.outcome, {reply, length});
        slot.held_from = to;
    }
    if (answered_all) {
        const auto rest = static_cast<std::size_t>(before_end - from);
        std::memcpy(out + to, from, rest);
        to += rest;
    }
    slot.output_end = to;
    slot.held.erase(slot.held.begin(), slot.held.begin() + static_cast<std::ptrdiff_t>(settled));
    if (settled > 0) {
        // Sent in this pass's reply stage; a client that had nothing to
        // take has taken nothing for no time yet.
        if (!FD_ISSET(d, &s.output_set)) slot.last_output_progress = s.monotonic_clock();
        FD_SET(d, &s.replied_set);
    }
}

// What is left of d once some of its held replies are settled.
void after_settling(server_state& s, int d) {
    client_slot& slot = s.slot(d);
    if (slot.held.empty()) FD_CLR(d, &s.held_set);
    if (close_when_done(s, d, slot)) return;
    update_sets(s, d, slot);
}

}  // namespace

void settle_client_replies(server_state& s, int d, const commit_decision& decision) {
    client_slot& slot = s.slot(d);
    if (decision.kept) {
        // Every reply stays as it is: each is told in turn, up to the first
        // that waits for a later decision.
        char* const out = slot.buffers->output;
        std::size_t settled = 0;
        for (const held_reply& h : slot.held) {
            if (h.ticket != 0 || !decides(decision, h.waits_on)) break;
            const std::size_t length = h.frame_length == 0 ? 0 : h.frame_length - 1u;
            apply_outcome(s, request_transport::stream, h.request.c_str(), h.outcome,
                          {out + slot.held_from + 1, length});
            slot.held_from += h.frame_length;
            ++settled;
        }
        slot.held.erase(slot.held.begin(),
                        slot.held.begin() + static_cast<std::ptrdiff_t>(settled));
    } else {
        // Those that rest on a pair the commit took back are told as they
        // now are.
        rewrite_held(s, d, [&](held_reply& h, char* reply, std::size_t& length) {
            if (h.ticket != 0 || !decides(decision, h.waits_on)) return held_fate::waits;
            if (settle_outcome(s, decision, h.outcome, reply)) length = std::strlen(reply);
            return held_fate::settled;
        });
    }
    after_settling(s, d);
}

void settle_client_replies_for_etcd(server_state& s, int d) {
    rewrite_held(s, d, [&](held_reply& h, char* reply, std::size_t& length) {
        // A fleet node has no journal, so no reply waits on a commit too.
        if (h.waits_on != 0) return held_fate::waits;
        if (h.ticket != 0) {
            switch (settle_held_for_etcd(s, h.ticket, h.request.c_str(), h.outcome, reply)) {
                case etcd_settled::waiting:
                    return held_fate::waits;
                case etcd_settled::failed:
                    return held_fate::unanswered;
                case etcd_settled::answered:
                    h.ticket = 0;
                    length = std::strlen(reply);
                    break;
            }
        }
        return held_fate::settled;
    });
    after_settling(s, d);
}

void send_client_replies(server_state& s, int d, bool writable) {
    client_slot& slot = s.slot(d);
    client_buffers& b = *slot.buffers;
    const bool replied = FD_ISSET(d, &s.replied_set);
    FD_CLR(d, &s.replied_set);
    if (slot.sendable() > 0 && (replied || writable)) {
        // MSG_NOSIGNAL: a peer that has reset the connection gives a failed
        // send, not a SIGPIPE that would end the server.
        const ssize_t sent =
            ::send(d, b.output + slot.output_start, slot.sendable(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            slot.output_start += static_cast<std::size_t>(sent);
            s.counters.sent_bytes[static_cast<int>(request_transport::stream)] +=
                static_cast<std::uint64_t>(sent);
            slot.last_output_progress = s.monotonic_clock();
            if (slot.unsent() == 0) slot.output_start = slot.held_from = slot.output_end = 0;
            if (slot.held_waits_for_room) {
                // Room is made: what etcd answered meanwhile is settled, to
                // be sent in the next pass.
                settle_client_replies_for_etcd(s, d);
                if (!slot_in_use(s, d)) return;
            }
        } else if (!(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            report_system_error("write - handle_tcp_data");
            close_client(s, d);
            return;
        }
    }
    // A client that reads slowly but steadily is served to the end; one that
    // takes nothing at all would hold its slot and buffers for ever.
    if (slot.sendable() > 0 &&
        s.monotonic_clock() - slot.last_output_progress > stalled_client_ns) {
        errno = EWOULDBLOCK;
        report_system_error("write - handle_tcp_data");
        close_client(s, d);
        return;
    }
    if (close_when_done(s, d, slot)) return;
    update_sets(s, d, slot);
}
