// SPDX-License-Identifier: Apache-2.0
#include "server/datagrams.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/fleet_requests.h"
#include "server/messages.h"

namespace {

using entry = datagram_batch::entry;

std::size_t put_control(char* control, int level, int type, const void* data, std::size_t size) {
    cmsghdr c{};
    c.cmsg_level = level;
    c.cmsg_type = type;
    c.cmsg_len = CMSG_LEN(size);
    std::memcpy(control, &c, sizeof c);
    std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(control)), data, size);
    return CMSG_SPACE(size);
}

// The socket is bound to every address, and a reply sent from it plainly
// leaves from whatever address routing picks for the sender. A client that
// asked another of the host's addresses drops such a reply, since its
// connected socket takes replies only from the address it asked. The
// IP_PKTINFO message (IPV6_PKTINFO on an IPv6 socket) says which local
// address a request came in on: for a request sent to one of the host's
// addresses, that address itself; for a broadcast, the address of the
// interface it arrived on, which a reply can come from (a broadcast address
// cannot be a source). The reply carries it back. No message (the option
// could not be set): the reply leaves as routing picks.
std::size_t answer_from_address_asked(msghdr& asked, char* control) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&asked); c != nullptr; c = CMSG_NXTHDR(&asked, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            in_pktinfo from{};
            from.ipi_ifindex = 0;  // whichever interface routing picks
            from.ipi_spec_dst = info.ipi_spec_dst;
            return put_control(control, IPPROTO_IP, IP_PKTINFO, &from, sizeof from);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            // The interface stays: a link-local address means nothing without it.
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return put_control(control, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
        }
    }
    return 0;
}

// A batch full of requests held for etcd takes no more: the socket is not
// watched meanwhile, so that select does not report it again and again.
void pause_when_full(server_state& s) {
    if (s.datagram_socket < 0) return;
    if (s.datagrams->count == max_datagrams_per_pass) {
        FD_SET(s.datagram_socket, &s.paused_set);
    } else {
        FD_CLR(s.datagram_socket, &s.paused_set);
    }
}

struct received_control {
    alignas(cmsghdr) char bytes[datagram_batch::control_space];
};

}  // namespace

void receive_datagrams(server_state& s) {
    datagram_batch& batch = *s.datagrams;
    // Replies still waiting for a decision keep their entries: the others
    // wait on the socket meanwhile.
    const int room = max_datagrams_per_pass - batch.count;
    if (room == 0) return;
    entry* const fresh = batch.entries + batch.count;
    static mmsghdr messages[max_datagrams_per_pass];
    static iovec requests[max_datagrams_per_pass];
    static received_control controls[max_datagrams_per_pass];
    for (int i = 0; i < room; ++i) {
        entry& e = fresh[i];
        requests[i] = {e.request, max_datagram_request};
        msghdr& h = messages[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &e.source;
        h.msg_namelen = sizeof e.source;
        h.msg_iov = &requests[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i].bytes;
        h.msg_controllen = sizeof controls[i].bytes;
    }
    // One call takes every datagram waiting, up to the bound.
    const int received =
        ::recvmmsg(s.datagram_socket, messages, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (received < 0) {
        // The socket does not block: a datagram that select saw may be gone
        // (a bad checksum), and a signal may cut the call short.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        report_system_error("recvfrom");
        std::exit(1);
    }
    server_counters& c = s.counters;
    // One clock read per request: each request's time runs from the end of
    // the one before it.
    std::uint64_t stamp = monotonic_ns();
    for (int i = 0; i < received; ++i) {
        entry& e = fresh[i];
        e.request[messages[i].msg_len] = '\0';
        c.received_bytes[static_cast<int>(request_transport::datagram)] += messages[i].msg_len;
        e.source_length = messages[i].msg_hdr.msg_namelen;
        e.local_length = answer_from_address_asked(messages[i].msg_hdr, e.local);
        e.reply[0] = '\0';
        e.waits_on = 0;
        e.ticket = hold_for_etcd(s, e.request);
        if (e.ticket != 0) {
            // Answered once etcd decides; the loop goes on meanwhile.
            e.outcome = request_outcome{};
            e.outcome.kind = kind_of_request(e.request[0]);
            e.reply_length = 0;
            e.settled = false;
            continue;
        }
        e.outcome = serve_request(s, e.request, e.reply);
        e.reply_length = std::strlen(e.reply);
        e.waits_on = undecided_commit(s);
        e.settled = e.waits_on == 0;
        if (e.settled) {
            apply_outcome(s, request_transport::datagram, e.request, e.outcome,
                          {e.reply, e.reply_length});
        }
        const std::uint64_t now = monotonic_ns();
        c.observe_request(request_transport::datagram, e.outcome.kind, now - stamp);
        stamp = now;
    }
    batch.count += received;
    pause_when_full(s);
}

void settle_datagrams(server_state& s, const commit_decision& d) {
    datagram_batch& batch = *s.datagrams;
    for (int i = 0; i < batch.count; ++i) {
        entry& e = batch.entries[i];
        if (e.settled || e.ticket != 0 || !decides(d, e.waits_on)) continue;
        if (settle_outcome(s, d, e.outcome, e.reply)) e.reply_length = std::strlen(e.reply);
        apply_outcome(s, request_transport::datagram, e.request, e.outcome,
                      {e.reply, e.reply_length});
        e.settled = true;
    }
}

void settle_datagrams_for_etcd(server_state& s) {
    datagram_batch& batch = *s.datagrams;
    for (int i = 0; i < batch.count; ++i) {
        entry& e = batch.entries[i];
        if (e.settled || e.ticket == 0) continue;
        switch (settle_held_for_etcd(s, e.ticket, e.request, e.outcome, e.reply)) {
            case etcd_settled::waiting:
                continue;
            case etcd_settled::failed:
                // Dropped, as a lost datagram would be: etcd did not decide.
                e.reply_length = 0;
                break;
            case etcd_settled::answered:
                e.reply_length = std::strlen(e.reply);
                apply_outcome(s, request_transport::datagram, e.request, e.outcome,
                              {e.reply, e.reply_length});
                break;
        }
        e.ticket = 0;
        e.settled = true;
    }
}

void send_datagram_replies(server_state& s) {
    datagram_batch& batch = *s.datagrams;
    static mmsghdr messages[max_datagrams_per_pass];
    static iovec texts[max_datagrams_per_pass];
    int count = 0;
    for (int i = 0; i < batch.count; ++i) {
        entry& e = batch.entries[i];
        if (!e.settled || e.reply_length == 0) continue;  // an empty reply sends nothing
        texts[count] = {e.reply, e.reply_length};
        msghdr& h = messages[count].msg_hdr;
        h = msghdr{};
        h.msg_name = &e.source;
        h.msg_namelen = e.source_length;
        h.msg_iov = &texts[count];
        h.msg_iovlen = 1;
        if (e.local_length != 0) {
            h.msg_control = e.local;
            h.msg_controllen = e.local_length;
        }
        ++count;
    }
    // Each round sends at least one reply or skips one, so it ends.
    for (int at = 0; at < count;) {
        const int sent =
            ::sendmmsg(s.datagram_socket, messages + at, static_cast<unsigned>(count - at), 0);
        if (sent > 0) {
            for (int i = at; i < at + sent; ++i) {
                s.counters.sent_bytes[static_cast<int>(request_transport::datagram)] +=
                    messages[i].msg_len;
            }
            at += sent;
            continue;
        }
        // Any sender can make a reply fail (a forged source port 0 gives
        // EINVAL), so a reply that cannot go out is reported and skipped.
        if (sent < 0 && errno == EINTR) continue;
        report_system_error("sendto");
        ++at;
    }
    // What still waits for a decision moves to the front, in its order.
    int kept = 0;
    for (int i = 0; i < batch.count; ++i) {
        if (batch.entries[i].settled) continue;
        if (kept != i) batch.entries[kept] = batch.entries[i];
        ++kept;
    }
    batch.count = kept;
    pause_when_full(s);
}
