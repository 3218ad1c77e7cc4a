// SPDX-License-Identifier: Apache-2.0
// The datagram stage of a pass: the datagrams waiting on the socket are
// received together (up to max_datagrams_per_pass), answered into the
// stage's batch, and the replies sent together in the reply stage, each to
// its sender from the address it asked. A reply whose outcome waits for a
// commit's decision stays in the batch until the decision comes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "atoms/protocol.h"
#include "atoms/request_handler.h"
#include "server/outcomes.h"
#include "server/server_state.h"

// The datagrams received and not yet answered: their requests are kept
// until their replies leave, since an outcome that waits for a commit is
// traced (with its request) and perhaps told otherwise once it is decided.
struct datagram_batch {
    // Room for the one control message of a request or a reply: the local
    // address, of either family.
    static constexpr std::size_t control_space = CMSG_SPACE(sizeof(in6_pktinfo)) >
                                                         CMSG_SPACE(sizeof(in_pktinfo))
                                                     ? CMSG_SPACE(sizeof(in6_pktinfo))
                                                     : CMSG_SPACE(sizeof(in_pktinfo));
    struct entry {
        sockaddr_storage source;
        socklen_t source_length;
        // The reply's control message: the address the request was sent to.
        // Empty when it is not known.
        std::size_t local_length;
        alignas(cmsghdr) char local[control_space];
        std::size_t reply_length;
        request_outcome outcome;
        std::uint64_t waits_on;  // the commit it waits for; 0: none
        std::uint64_t ticket;    // held for etcd's decision (server/fleet_requests.h); 0: not
        bool settled;            // counted and traced: the reply may leave
        char request[request_buffer_size];
        char reply[reply_buffer_size];
    };
    entry entries[max_datagrams_per_pass];
    int count = 0;  // entries in use, in the order received
};

// Receives what is waiting, as far as the batch has room, and answers it;
// nothing is sent.
void receive_datagrams(server_state& s);

// The commit the batch's held replies wait on has decided: they are
// settled, told as they now are should it have taken back their pairs.
void settle_datagrams(server_state& s, const commit_decision& d);

// etcd has decided some of the requests held for it: those of the batch
// are settled, answered from memory or dropped.
void settle_datagrams_for_etcd(server_state& s);

// Sends the settled replies; the batch keeps only those still waiting.
void send_datagram_replies(server_state& s);
