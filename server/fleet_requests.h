// SPDX-License-Identifier: Apache-2.0
// Which requests a fleet node may answer from memory, and what becomes of
// the others. Memory is a copy of what etcd holds, so a pair found there is
// one etcd decided; but a string or value memory lacks may have been bound
// through another node a moment ago, and a new pair is etcd's to decide.
// Answering those from memory would be a guess.
#pragma once

#include <cstdint>

#include "atoms/atom_table.h"
#include "atoms/request_handler.h"
#include "server/server_state.h"

// Whether memory alone decides request: a ping and anything that gets no
// reply whatever the table holds; a lookup that finds its pair; an
// association whose string or value memory already holds (the same pair:
// accepted; another: refused, naming the pair in force, which etcd decided
// when it bound it). A lookup that misses and an association of a pair
// whose string and value are both new need etcd. Reads requests as
// handle_request does.
bool memory_decides(const atom_table& table, const char* request);

// In the fleet mode, a request memory does not decide is held for etcd: the
// ticket its reply waits on (never 0), and the caller answers nothing now.
// A new pair goes to etcd with the pass's others, a miss with the pass's
// misses (fleet_ask_stage); a request about a string or value this node is
// associating waits for that decision first, so that a client's lookup
// after its own association sees what etcd decided. 0 outside the fleet mode
// and for requests memory decides, which the caller answers as ever.
std::uint64_t hold_for_etcd(server_state& s, const char* request);

enum class etcd_settled { waiting, answered, failed };

// Settles request, held under ticket, once etcd has spoken: answered from
// memory, which now holds what etcd decided (outcome and reply as
// handle_request makes them, reply a zero-terminated buffer of
// reply_buffer_size bytes); failed: etcd did not decide it, so it gets no
// reply (counted, and reported at most once a second); or still waiting,
// perhaps under a new ticket.
etcd_settled settle_held_for_etcd(server_state& s, std::uint64_t& ticket, const char* request,
                                  request_outcome& outcome, char* reply);

// A request held under ticket will not be settled (its client went).
void forget_held_for_etcd(server_state& s, std::uint64_t ticket);
