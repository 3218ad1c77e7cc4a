// The datagram stage of a pass: the datagrams waiting on the socket are
// received together (up to max_datagrams_per_pass), answered into the
// pass's datagram batch, and the replies sent together in the reply stage,
// each to its sender from the address it asked.
#pragma once

#include "server/server_state.h"

// Receives what is waiting and answers it into s.datagrams; nothing is sent.
void receive_datagrams(server_state& s);

// After the pass's journal commit failed and its new pairs were taken back:
// the batch's requests are answered again, without traces, against the
// table as it now is.
void answer_datagrams_again(server_state& s);

// Sends the batch's replies and empties it.
void send_datagram_replies(server_state& s);
