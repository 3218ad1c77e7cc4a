// SPDX-License-Identifier: Apache-2.0
// Which requests a fleet node may answer from memory, and what becomes of
// the others. Memory is a copy of what etcd holds, so a pair found there is
// one etcd decided; but a string or value memory lacks may have been bound
// through another node a moment ago, and a new pair is etcd's to decide.
// Answering those from memory would be a guess.
#pragma once

#include "atoms/atom_table.h"
#include "server/server_state.h"

// Whether memory alone decides request: a ping and anything that gets no
// reply whatever the table holds; a lookup that finds its pair; an
// association whose string or value memory already holds (the same pair:
// accepted; another: refused, naming the pair in force, which etcd decided
// when it bound it). A lookup that misses and an association of a pair
// whose string and value are both new need etcd. Reads requests as
// handle_request does.
bool memory_decides(const atom_table& table, const char* request);

// In the fleet mode, a request memory does not decide is taken from its
// transport: true, and the caller must not answer it now. The node does not
// yet send associations and misses to etcd, so etcd cannot decide them: the
// request gets no answer at all (the caller drops a datagram, and ends a
// stream client once the replies before it are sent), it is counted, and
// standard error says so at most once a second. False outside the fleet
// mode and for requests memory decides, which the caller answers as ever.
bool taken_for_etcd(server_state& s, const char* request);
