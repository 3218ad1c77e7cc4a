// SPDX-License-Identifier: Apache-2.0
// handle_request: reads one request text of the one-letter request language,
// consults or extends the atom table, and builds the reply text and the
// request's outcome: what it asked and what the table answered. Text in,
// text and outcome out: both transports hand their requests here and never
// look inside. Nothing here counts or traces; the server does both with the
// outcome, once whoever decides whether a new pair lasts (a journal's
// commit) has decided.
#pragma once

#include <cstdint>

#include "atoms/atom_table.h"
#include "atoms/protocol.h"

// Requests by the byte that chooses the operation; "other" holds the rest
// (an empty request included), which get no reply.
enum class request_kind : std::uint8_t { string_to_atom, atom_to_string, associate, ping, other };
inline constexpr int request_kind_count = 5;

inline request_kind kind_of_request(char first) {
    switch (first) {
        case 'S':
            return request_kind::string_to_atom;
        case 'N':
            return request_kind::atom_to_string;
        case 'A':
            return request_kind::associate;
        case 'P':
            return request_kind::ping;
        default:
            return request_kind::other;
    }
}

enum class request_result : std::uint8_t {
    no_reply,        // an unknown letter, or an "N" or "A" that cannot be read
    answered,        // a ping
    found,           // "S", "N": the pair with value pair
    missing,         // "S", "N": no such pair
    made,            // "A": a new pair, now the newest in the table; a commit may take it back
    already_there,   // "A": the same pair was in force (value pair)
    refused_string,  // "A": the string is taken, by the pair with value pair
    refused_value,   // "A": the value is taken (pair is asked): the string was free
    not_stored,      // "A": allowed but not stored: reason says why
};

// Everything the server needs to count and trace a request, and to tell
// what it comes to should the pair it depends on be taken back; small, so
// that a pass can hold one for each request it served.
struct request_outcome {
    request_kind kind = request_kind::other;
    request_result result = request_result::no_reply;
    std::uint8_t text_at = 0;  // "A": where the string starts in the request text
    std::int32_t asked = 0;    // "N", "A": the value the request names
    // found, made, already_there, refused_*: the value of the pair the reply
    // rests on. Values are one-to-one, so it names the pair.
    std::int32_t pair = 0;
    const char* reason =
        nullptr;  // not_stored: a static text, or one that lives as long as its source
};

// Answers one zero-terminated request. The caller passes a reply buffer of
// reply_buffer_size bytes whose first byte is zero; afterwards it holds the
// reply to send, or is still empty when nothing is to be sent.
request_outcome handle_request(atom_table& table, const char* request, char* reply);

// Whether the outcome rests on a pair: the one whose value is pair.
bool rests_on_pair(const request_outcome& outcome);

// The pair the outcome rests on has been taken back (its commit failed),
// with every pair made after it: what the request comes to against the
// table as it now is, and its reply (same buffer rules as handle_request).
// A pair made, or found already there, is not stored, with reason; a lookup
// that found it finds nothing; a refusal that named it names the pair that
// still holds the value, or else is not stored either, since the request
// asked for a new pair in a commit that failed.
void reconsider_outcome(const atom_table& table, request_outcome& outcome, const char* reason,
                        char* reply);
