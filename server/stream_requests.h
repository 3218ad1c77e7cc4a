// SPDX-License-Identifier: Apache-2.0
// The client stage of a pass, for one client: reads what the client has sent
// (one read per pass), serves the whole length-framed requests there up to
// max_frames_per_pass, and queues the framed replies in the client's output
// buffer; the reply stage sends them with one send per client per pass.
// Replies whose outcomes wait for a commit stay in the buffer, unsent, with
// the client's later ones behind them, until the commit decides. Framing
// and order only; the meaning is the atom service's.
#pragma once

#include "server/outcomes.h"
#include "server/server_state.h"

// Serves client d's turn in this pass: readable says that select reported
// it, so one read is made first. A frame whose bytes have not all arrived
// stays in d's slot and is finished on a later turn. The client is closed
// when a read fails, or when it has ended the connection and no whole frame
// and no reply of it is left.
void handle_tcp_data(server_state& s, int d, bool readable);

// The commit that client d's held replies wait on has decided: those it
// settles are counted, traced and made sendable in their order, told as they
// now are should it have taken back their pairs; the rest stay held.
void settle_client_replies(server_state& s, int d, const commit_decision& decision);

// etcd has decided some of the requests held for it: client d's held
// replies are settled in order, each answered from memory, up to the first
// still waiting; when etcd did not decide one, the replies before it are
// sent and the client is then closed.
void settle_client_replies_for_etcd(server_state& s, int d);

// Sends client d's unsent replies with one send, when it got new ones in
// this pass or select found room (writable). Closes it when the send fails,
// when it has taken nothing for stalled_client_s, or when it has ended the
// connection and everything is served and sent.
void send_client_replies(server_state& s, int d, bool writable);

// Whether d holds a whole frame it may be served in the next pass: over the
// output bound it may not.
bool has_frame_to_serve(const server_state& s, int d);
