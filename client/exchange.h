// SPDX-License-Identifier: Apache-2.0
// One call's exchange with the server, whatever the transport: a question
// (reply_rules.h) settled within the call's time-out, with the attempts the
// transport calls for. Plumbing only; what the replies mean is the rules'.
#pragma once

#include "client/atom_types.h"
#include "client/reply_rules.h"
#include "client/transport.h"

namespace atom::detail {

reply_context context_of(const transport& t);

// Begins q and settles it: the answer to the call. Over TCP a lost
// connection is reopened and the question asked again once, all within the
// one time-out; over UDP an attempt that timed out, or that found the pair of
// an association neither stored nor refused, is made again, each attempt
// with its share of the time-out. Every request of the language is
// idempotent, so repeating one is harmless. After a failure the socket is
// replaced, so that a late reply is never read as the answer to a later
// request. A node that cannot be reached, or that does not answer within the
// time-out, is left for the next (server_nodes.h), which is asked the
// question from its start with a time-out of its own; after the last the
// answer says what each node said.
atom_answer run_call(transport& t, const client_options& options, question& q);

}  // namespace atom::detail
