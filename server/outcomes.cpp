// SPDX-License-Identifier: Apache-2.0
#include "server/outcomes.h"

#include <algorithm>

#include "server/journal_commit.h"
#include "server/messages.h"

namespace {

// The "%.*s" precision in trace_outcome takes an int, so the reply's length is narrowed here.
int length_of(std::string_view reply) { return static_cast<int>(reply.size()); }

// The texts are the ones traces have always had, one message each, so that
// a log reader's filters and the counts of dropped messages stay as they were.
void trace_outcome(const server_state& s, request_transport t, const char* request,
                   const request_outcome& o, std::string_view reply) {
    // Every traced request starts with this line: "UDP" for a datagram and "TCP" for any other
    // transport, followed by the request text as received.
    write_out("%s recd. %s\n", t == request_transport::datagram ? "UDP" : "TCP", request);
    switch (o.kind) {
        case request_kind::string_to_atom:
            write_out("Doing a string_to_atom\n");
            break;
        case request_kind::atom_to_string:
            // An atom_to_string that gets no reply traces only the received line, with no
            // "Sending" line.
            if (o.result == request_result::no_reply) return;
            write_out("Doing a atom_to_string\n");
            break;
        case request_kind::associate:
            // The string already has another value, o.pair, so both the value that was asked for
            // and the one in force are printed.
            if (o.result == request_result::refused_string) {
                write_out(
                    "Atom cache inconsistency, tried to associate string \"%s\" with value %d\n"
                    "\tPrevious association was value %d\n",
                    request + o.text_at, o.asked, o.pair);
            } else if (o.result == request_result::refused_value) {
                // The value already names another string; it is looked up by o.pair, and an empty
                // string is printed when the lookup finds nothing.
                const _send_get_atom_msg* in_force = s.atoms->atom_to_string(o.pair);
                write_out(
                    "Atom cache inconsistency, tried to associate value %d with string \"%s\"\n"
                    "\tPrevious association was string \"%s\"\n",
                    o.asked, request + o.text_at, in_force != nullptr ? in_force->string : "");
            } else {
                // Any other associate outcome, whether made, not stored or anything else, traces
                // only the received line.
                return;
            }
            break;
        case request_kind::ping:
            break;
        case request_kind::other:
            // Requests of kind other trace only the received line.
            return;
    }
    // The length is passed explicitly because a string_view need not be zero-terminated.
    write_out("Sending %.*s\n", length_of(reply), reply.data());
}

}  // namespace

request_outcome serve_request(server_state& s, const char* request, char* reply) {
    request_outcome o = handle_request(*s.atoms, request, reply);
    // Only a pair that was just made is staged, and only when a journal commit exists; every other
    // outcome is returned as handle_request gave it.
    if (o.result != request_result::made || s.commit == nullptr) return o;
    // stage returns null when the pair is held, and otherwise the reason it could not be.
    if (const char* failure = s.commit->stage(o.asked, request + o.text_at)) {
        // Nothing has seen the pair yet: it is the newest, and goes at once.
        s.atoms->undo_association(o.asked);
        // The failure becomes the outcome's reason, so apply_outcome counts the outcome under
        // s.unstored.
        o.result = request_result::not_stored;
        o.reason = failure;
    }
    return o;
}

std::uint64_t undecided_commit(const server_state& s) {
    // Without a commit nothing is pending, so outcomes wait on 0, which decides() treats as
    // settled by any decision.
    return s.commit != nullptr ? s.commit->undecided() : 0;
}

bool settle_outcome(const server_state& s, const commit_decision& d, request_outcome& outcome,
                    char* reply) {
    // Nothing changes when the commit was kept, when the outcome does not rest on a pair, or when
    // its pair was not taken back; binary_search depends on taken_back being ascending.
    if (d.kept || !rests_on_pair(outcome) ||
        !std::binary_search(d.taken_back.begin(), d.taken_back.end(), outcome.pair)) {
        return false;
    }
    // The outcome and its reply are rewritten in light of the commit's failure.
    reconsider_outcome(*s.atoms, outcome, d.failure, reply);
    return true;
}

void apply_outcome(server_state& s, request_transport t, const char* request,
                   const request_outcome& outcome, std::string_view reply) {
    s.counters.count_outcome(t, outcome);
    // Only a running count and the latest reason are kept, so an earlier reason is overwritten.
    if (outcome.result == request_result::not_stored) {
        ++s.unstored.count;
        s.unstored.reason = outcome.reason;
    }
    // Counting happens for every outcome, but tracing happens only with -verbose.
    if (s.verbose) trace_outcome(s, t, request, outcome, reply);
}
