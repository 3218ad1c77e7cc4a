// SPDX-License-Identifier: Apache-2.0
#include "client/exchange.h"

#include <algorithm>

#include "client/server_nodes.h"

namespace atom::detail {

namespace {

// What one attempt at a call came to: the answer, or the way the exchange
// failed in transit.
struct attempt_result {
    transport_result transit = transport_result::ok;
    atom_answer answer;
};

// One attempt: the current step's requests are sent, and replies read until
// the one that decides the step; a refusal met on the way is kept for the
// rules. Datagrams of another kind are left-overs of an earlier exchange and
// are skipped; on a connection replies come in order, so another kind goes
// to the rules, whose reading of it fails.
attempt_result settle(transport& t, question& q, const reply_context& context, deadline until) {
    step_requests requests;
    std::string reply;
    for (;;) {
        requests_of(q, requests);
        transport_result result = t.send({requests.texts, requests.count}, until);
        if (result != transport_result::ok) return {result, {}};
        for (;;) {
            result = t.receive(reply, until);
            if (result != transport_result::ok) return {result, {}};
            if (is_refusal_for(q, reply) && keep_refusal(q, reply)) continue;
            if (context.ordered || (!reply.empty() && reply[0] == deciding_letter(q))) break;
        }
        std::optional<atom_answer> answer = read_reply(q, reply, context);
        if (q.late_refusal_possible) {
            t.reset();
            q.late_refusal_possible = false;
        }
        if (answer) return {transport_result::ok, std::move(*answer)};
    }
}

atom_answer failed_in_transit(const transport& t, transport_result transit) {
    atom_answer failed;
    failed.status =
        transit == transport_result::timed_out ? atom_status::timed_out : atom_status::unreachable;
    failed.error = t.error().empty() ? "no answer within the time-out" : t.error();
    return failed;
}

// The call settled with the node in use, its attempts within its time-out.
atom_answer run_call_on_node(transport& t, const client_options& options, question& q,
                             const reply_context& context) {
    const deadline start = client_clock::now();
    const int attempts = t.ordered() ? 2 : std::max(1, options.udp_attempts);
    int absent = 0;  // datagram attempts that found an association's pair absent
    for (int i = 1;; ++i) {
        const deadline until =
            t.ordered() ? start + options.timeout : start + options.timeout * i / attempts;
        restart(q);
        attempt_result result = settle(t, q, context, until);
        if (result.transit == transport_result::ok) {
            if (!t.ordered() && result.answer.status == atom_status::not_stored) {
                // The association, or its refusal, may have been lost.
                ++absent;
                t.reset();
                if (i < attempts) continue;
                result.answer.error = not_stored_after_datagrams(absent);
            }
            if (result.answer.status == atom_status::bad_reply) t.reset();
            return std::move(result.answer);
        }
        t.reset();
        const bool again = t.ordered() ? result.transit == transport_result::lost
                                       : result.transit == transport_result::timed_out;
        if (!again || i >= attempts) {
            if (absent > 0 && result.transit == transport_result::timed_out) {
                atom_answer not_stored;
                not_stored.status = atom_status::not_stored;
                not_stored.error = not_stored_after_datagrams(absent);
                return not_stored;
            }
            return failed_in_transit(t, result.transit);
        }
    }
}

}  // namespace

reply_context context_of(const transport& t) { return {t.ordered(), t.request_limit()}; }

atom_answer run_call(transport& t, const client_options& options, question& q) {
    const reply_context context = context_of(t);
    if (std::optional<atom_answer> refused = begin(q, context)) return std::move(*refused);
    node_failures failures;
    for (std::size_t tried = 1;; ++tried) {
        atom_answer answer = run_call_on_node(t, options, q, context);
        if (!moves_to_next_node(answer.status)) return answer;
        failures.add(t.nodes(), answer.error);
        if (tried >= t.nodes().count()) {
            answer.error = failures.text();
            return answer;
        }
        t.move_to_next_node();
    }
}

}  // namespace atom::detail
