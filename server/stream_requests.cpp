#include "server/stream_requests.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atoms/request_handler.h"
#include "server/fleet_requests.h"
#include "server/messages.h"

namespace {

// Whether the unserved input starts with a whole frame.
bool holds_whole_frame(const client_slot& slot) {
    const std::size_t available = slot.input_end - slot.input_start;
    if (available == 0) return false;
    const auto length = static_cast<unsigned char>(slot.buffers->input[slot.input_start]);
    return available >= 1u + length;
}

// Serves the whole frames at the start of the unserved input, at most
// max_frames_per_pass, each reply framed into the output buffer. The caller
// has made sure the output has room for that many replies.
// first: the frames are answered for the first time, so they are counted and
// traced; answering them again after a failed commit does neither.
void serve_frames(server_state& s, client_slot& slot, bool first) {
    client_buffers& b = *slot.buffers;
    char request[max_frame_body + 1];
    for (int served = 0; served < max_frames_per_pass && holds_whole_frame(slot); ++served) {
        const auto length = static_cast<unsigned char>(b.input[slot.input_start]);
        std::memcpy(request, b.input + slot.input_start + 1, length);
        request[length] = '\0';  // a zero byte inside ends the request early
        slot.input_start += 1u + length;
        if (first) s.counters.count_request(request_transport::stream, request);
        if (first && s.verbose) write_out("TCP recd. %s\n", request);
        if (taken_for_etcd(s, request)) {
            // A reply the client waits for will not come, and later replies
            // may not overtake it: the client gets the replies before it,
            // and then the connection ends, as if it had ended it itself.
            slot.input_start = slot.input_end;
            slot.peer_ended = true;
            break;
        }
        // The reply is built where it will be sent from, behind its length byte.
        char* reply = b.output + slot.output_end + 1;
        reply[0] = '\0';
        handle_request(*s.atoms, request, reply);
        const std::size_t reply_length = std::strlen(reply);
        if (reply_length == 0) continue;
        b.output[slot.output_end] = static_cast<char>(reply_length);  // at most max_reply_length
        slot.output_end += 1 + reply_length;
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
    if (slot.unsent() > 0) {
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
// to serve or send; a partial frame at the end is dropped, as it always was.
bool close_when_done(server_state& s, int d, const client_slot& slot) {
    if (!slot.peer_ended || holds_whole_frame(slot) || slot.unsent() > 0) return false;
    close_client(s, d);
    return true;
}

}  // namespace

bool has_frame_to_serve(const server_state& s, int d) {
    const client_slot& slot = s.slot(d);
    return slot.buffers && holds_whole_frame(slot) && !over_output_bound(slot);
}

void handle_tcp_data(server_state& s, int d, bool readable) {
    client_slot& slot = s.slot(d);
    if (readable) slot.last_activity = s.monotonic_clock();
    if (!slot.buffers && !give_buffers(s, slot)) {
        write_err("atom_server: no memory for the buffers of client %d: closed\n", d);
        close_client(s, d);
        return;
    }
    if (over_output_bound(slot)) return;  // read again once it takes its replies
    if (readable && !slot.peer_ended && !read_input(s, d, slot)) return;

    const bool had_output = slot.unsent() > 0;
    // Nothing is sent before the reply stage, so the turn's replies can go
    // to the front; the marks let a failed commit answer them again.
    compact(slot.buffers->output, slot.output_start, slot.output_end);
    slot.pass_input_start = slot.input_start;
    slot.pass_output_start = slot.output_end;
    serve_frames(s, slot, true);
    if (slot.output_end > slot.pass_output_start) {
        FD_SET(d, &s.replied_set);
        if (!had_output) slot.last_output_progress = s.monotonic_clock();
    }
    if (close_when_done(s, d, slot)) return;
    update_sets(s, d, slot);
}

void answer_pass_again(server_state& s, int d) {
    client_slot& slot = s.slot(d);
    slot.input_start = slot.pass_input_start;
    slot.output_end = slot.pass_output_start;
    serve_frames(s, slot, false);
    update_sets(s, d, slot);
}

void send_client_replies(server_state& s, int d, bool writable) {
    client_slot& slot = s.slot(d);
    client_buffers& b = *slot.buffers;
    const bool replied = FD_ISSET(d, &s.replied_set);
    FD_CLR(d, &s.replied_set);
    if (slot.unsent() > 0 && (replied || writable)) {
        // MSG_NOSIGNAL: a peer that has reset the connection gives a failed
        // send, not a SIGPIPE that would end the server.
        const ssize_t sent =
            ::send(d, b.output + slot.output_start, slot.unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            slot.output_start += static_cast<std::size_t>(sent);
            slot.last_output_progress = s.monotonic_clock();
            if (slot.unsent() == 0) slot.output_start = slot.output_end = 0;
        } else if (!(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            report_system_error("write - handle_tcp_data");
            close_client(s, d);
            return;
        }
    }
    // A client that reads slowly but steadily is served to the end; one that
    // takes nothing at all would hold its slot and buffers for ever.
    if (slot.unsent() > 0 && s.monotonic_clock() - slot.last_output_progress > stalled_client_ns) {
        errno = EWOULDBLOCK;
        report_system_error("write - handle_tcp_data");
        close_client(s, d);
        return;
    }
    if (close_when_done(s, d, slot)) return;
    update_sets(s, d, slot);
}
