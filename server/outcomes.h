// SPDX-License-Identifier: Apache-2.0
// What the server does with a request's outcome (atoms/request_handler.h):
// serve_request answers a request and, with a journal, stages the pair it
// made with the pass's commit; the outcome then waits with its reply for the
// commit's decision, which may take back the pairs it staged; apply_outcome
// counts and traces the outcome once it stands. The one place where requests
// are counted and traced, so that nothing is told of a pair a commit takes
// back.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "atoms/request_handler.h"
#include "server/counters.h"
#include "server/server_state.h"

// What a commit decided for the pairs it held. Commits are numbered from 1
// and decided in order, so a decision settles every outcome that waits on
// it or on an earlier one; an outcome that waits on 0 waits on nothing.
struct commit_decision {
    std::uint64_t id = 0;
    bool kept = true;
    const char* failure = nullptr;  // not kept: why, for the outcomes that become not stored
    // Not kept: the values of the pairs taken back, in ascending order.
    std::span<const std::int32_t> taken_back;
};

// Answers request into reply (handle_request's buffer rules). A pair it
// makes is staged with the commit; one that cannot be staged is taken back
// at once and the outcome is not stored.
request_outcome serve_request(server_state& s, const char* request, char* reply);

// The commit whose decision an outcome served now must wait for: 0 when no
// pair is waiting for one.
std::uint64_t undecided_commit(const server_state& s);

inline bool decides(const commit_decision& d, std::uint64_t waits_on) { return waits_on <= d.id; }

// Settles an outcome that waited on d: when d took back the pair it rests
// on, it is reconsidered and reply (a zero-terminated buffer of
// reply_buffer_size bytes) rewritten. True when that happened.
bool settle_outcome(const server_state& s, const commit_decision& d, request_outcome& outcome,
                    char* reply);

// Counts the outcome, a request that stands, and traces it with -verbose:
// the request text (zero-terminated) as received and the reply as sent.
void apply_outcome(server_state& s, request_transport t, const char* request,
                   const request_outcome& outcome, std::string_view reply);
