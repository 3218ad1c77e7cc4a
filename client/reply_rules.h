// SPDX-License-Identifier: Apache-2.0
// What the server's replies mean, written once. Every call of the library (a
// lookup either way, an association, intern, ping) is a question that a few
// requests settle; the functions here turn each reply into the answer, or into
// the next request to send. They touch no socket: the single calls
// (exchange.h) and the pipelined jobs (pipeline.h) run the same questions
// through them and differ only in how the requests travel.
//
// The language has three ambiguities the rules work around: "N-1" is the
// answer both for an unknown string and for one bound to -1 (ask "N-1" who
// holds -1), "S" alone both for an unknown value and for one bound to the
// empty string (ask "S" for the empty string's value), and the server returns
// at most 99 bytes of a string (ask for those 99 bytes' value). Where two of
// them meet, a string of 99 bytes or more read back as "N-1" while -1's
// string begins with the same 99 bytes, no lookup can tell: a lookup says so
// (ambiguous), and intern settles it by associating. An accepted
// association gets no reply, and neither does one the server could not store,
// so an association is always followed by a lookup of its string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/atom_types.h"

namespace atom::detail {

enum class goal { ping, string_to_atom, atom_to_string, associate, intern };

// Which request's reply a question awaits.
enum class step {
    ping,                      // "P": "R"
    look_up_string,            // "S text": "N" and a value
    holder_of_minus_one,       // "N-1", after "N-1" for text: "S" and -1's string
    look_up_value,             // "N value": "S" and a string
    value_of_empty_string,     // "S", after "S" alone for value: "N" and a value
    whole_string,              // "S" and the 99 bytes returned: "N" and a value
    associate,                 // "A value text", "S text": perhaps "E", then "N"
    holder_of_value,           // datagrams only, after "N-1" for text: "N value":
                               // perhaps "E", then "S"
    holder_after_association,  // "N-1", after "N-1" for text: perhaps "E", then "S"
};

// What a transport is like, as far as the rules care.
struct reply_context {
    // Replies come in request order and none is lost unless the connection
    // is (TCP); false for datagrams.
    bool ordered = true;
    // The longest request the transport carries.
    std::size_t request_limit = 0;
};

// A refusal ("E") read on the way to a step's deciding reply. whole is false
// when the reply has the server's greatest length, so that its string may
// have been cut.
struct refusal_reply {
    pair_in_force pair;
    bool whole = true;
};

// One question and how far it has come. Plain data, changed only by the
// functions below.
struct question {
    goal what = goal::ping;
    step at = step::ping;
    // The value asked about or associated (for intern: the candidate tried).
    std::int32_t value = 0;
    // The string asked about, associated or interned; for atom_to_string, the
    // 99 bytes returned while they are checked.
    std::string text;
    unsigned candidate = 0;  // intern: which candidate value is tried
    std::optional<refusal_reply> refusal;
    // intern: the lookup could not tell an absent string from one bound to
    // -1 (the replies carry 99 bytes of -1's string), so the association of
    // a candidate is what settles it.
    bool minus_one_in_doubt = false;
    // Datagrams: a refusal was concluded from lookups, and its own reply may
    // still be on its way; the socket should be replaced before the next
    // request, so that it is not taken for the answer to that one.
    bool late_refusal_possible = false;
};

question ping_question();
question string_question(std::string_view text);
question value_question(std::int32_t value);
question association_question(std::int32_t value, std::string_view text);
question intern_question(std::string_view text);

// Readies q for its first request; the answer at once (bad_request) when the
// question cannot be asked over this transport.
std::optional<atom_answer> begin(question& q, const reply_context& context);

// Back to the first request of what is being settled, after a lost
// connection or datagram, so that its requests can be sent again: an
// association (or intern's current candidate) from its "A", a lookup from its
// first lookup. A refusal kept is dropped.
void restart(question& q);

// The requests of q's current step, in order (one or two).
struct step_requests {
    std::string texts[2];
    std::size_t count = 0;
};
void requests_of(const question& q, step_requests& out);

// The first letter of the reply that decides q's current step.
char deciding_letter(const question& q);
// Whether reply is a refusal to keep for q's current step rather than its
// deciding reply: the step includes an association and no refusal is kept
// yet.
bool is_refusal_for(const question& q, std::string_view reply);
// Keeps the refusal; false when it does not parse.
bool keep_refusal(question& q, std::string_view reply);

// Reads the reply that decides q's current step: the answer, or nullopt when
// q has moved on to a step whose requests are to be sent next. A reply that
// does not parse is answered bad_reply.
std::optional<atom_answer> read_reply(question& q, std::string_view reply,
                                      const reply_context& context);

// Whether q's current step asks "N-1", whose reply, once it names a string,
// never changes: the table only grows.
bool asks_holder_of_minus_one(const question& q);

// Why the association of value and text cannot be asked, or empty: a zero
// byte, a request too long for limit, or the empty string with -1, which the
// server's replies show neither way.
std::string why_not_associable(std::int32_t value, std::string_view text, std::size_t limit);

// The error of a not_stored answer over datagrams, after attempts association
// requests each followed by lookups that found neither string nor value.
std::string not_stored_after_datagrams(int attempts);

}  // namespace atom::detail
