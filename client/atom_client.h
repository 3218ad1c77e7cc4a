// SPDX-License-Identifier: Apache-2.0
// The client library of atom_server: turns strings into values and back,
// records pairs and interns strings, over UDP port 4444 or one TCP connection
// to port 4445. Every call returns an atom_answer; failures (an unreachable
// server, a time-out, a reply that does not parse, a request the server could
// not take) are answers too, never exceptions or crashes.
//
// What the library promises, and where the protocol makes it work for it:
//
// - An accepted association gets no reply from the server, and neither does
//   one the server allowed but could not store (a full disk under its
//   journal, its memory limit). associate() follows the "A" request with an
//   "S" lookup of the same string and decides from the replies: a refusal
//   ("E") or a lookup that shows another value means refused, with the
//   association in force; a lookup that shows the value means accepted; a
//   lookup that finds the string absent means not_stored. Over TCP replies
//   come in order and none is lost, so one exchange is certain. Over UDP a
//   lost datagram is told apart from a refusal whose reply was lost by
//   further lookups ("N" of the value, "N-1"); when the server answers them
//   but holds neither the string nor the value, the whole exchange is tried
//   again, and after the last attempt the answer is not_stored: the server
//   answered every lookup and showed the pair after none of the association
//   requests, so it did not store it, unless every one of those requests was
//   lost on the way. associate() never reports "accepted" for a pair the
//   server does not hold.
// - "S" answers "N-1" both for an unknown string and for a string bound to -1.
//   string_to_atom() confirms a -1 with an "N-1" lookup: found only when -1's
//   string is the one asked for. Likewise "N" answers "S" alone both for an
//   unknown value and for a value bound to the empty string; atom_to_string()
//   confirms with an "S" lookup of the empty string. The one pair neither side
//   can show is the empty string bound to -1: lookups report it as not found,
//   and associate() refuses to make it (bad_request), since whether the
//   server stored it could never be confirmed.
// - The server returns at most the first 99 bytes of a string. atom_to_string()
//   of a longer string (only TCP can record one) returns those 99 bytes with
//   atom_answer::truncated set, and a refusal's string cut to what fits in the
//   server's reply is flagged the same way. Such answers are not cached.
//   So a string of 99 bytes or more that reads back as -1 ("N-1"), while
//   -1's string begins with the same 99 bytes, may be that string or absent:
//   no lookup can tell. string_to_atom() answers it ambiguous, never found.
//   intern() settles it by associating its candidate value: a refusal naming
//   -1 for the string shows the string bound to -1, and otherwise the string
//   is given the candidate, confirmed as any association is. associate() of
//   such a string with another value is refused or accepted by the server's
//   own replies, never from a guess.
// - Found pairs are cached (on by default): a cache hit costs no round trip.
//   Not-found answers are never cached, since the string or value may be
//   associated later. What a cached pair is worth depends on the server:
//   - With a journal (atom_server -journal) the server's pairs survive its
//     restarts, so a cached pair stays true for good.
//   - Without one, a restarted server has forgotten every pair and may bind
//     their values to other strings. Over TCP the cache is dropped whenever
//     the connection ends (each call first checks, without waiting, that the
//     server has not closed it), so a restart is noticed and nothing cached
//     from the old server is answered from then on. Over UDP a restart cannot
//     be seen: with a server that may restart without a journal, turn the
//     cache off (client_options::cache) or use TCP.
// - intern() is get-or-create: the value already bound to the string, or a
//   new one. Candidates are derived from the string alone (intern_candidate),
//   so clients interning the same strings at the same time try the same values
//   in the same order and the server's first acceptance decides for all.
// - A string holding a zero byte, or a request longer than the transport
//   carries (99 bytes in a datagram, 255 in a frame), is refused with
//   bad_request before anything is sent. intern() of a string too long for an
//   association with a ten-digit candidate (88 bytes and more over UDP, 244
//   over TCP) looks the string up first, so a stored one is found; only when a
//   candidate that must be tried does not fit is it refused (bad_request).
// - UDP: each call has one time-out, split evenly between its attempts; after
//   the last the server is reported timed out. A refused datagram (ICMP port
//   unreachable) reports it unreachable at once. TCP: one connection, opened
//   on first use; each request is framed in one write; a connection found lost
//   is reopened once per call and the call repeated (every request of the
//   language is idempotent). After a time-out the socket or connection is
//   replaced, so that a late reply is never taken for the answer to a later
//   request.
// - Several nodes (client_options::host "a,b,c"): a call that finds the node
//   in use unreachable, or silent for the whole time-out, is asked of the
//   next node from its start, with a time-out of its own; the node that
//   answers stays in use. When none answers, the answer is the last one's
//   status with what each node said. The rules above hold on every node: an
//   association is accepted only once the node's lookup shows the pair.
//
// An atom_client is not safe for use from several threads at once; give each
// thread its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atom_types.h"

// The library's version, the project's version.
#define ATOM_CLIENT_VERSION_MAJOR 0
#define ATOM_CLIENT_VERSION_MINOR 1
#define ATOM_CLIENT_VERSION "0.1"

namespace atom {

namespace detail {
class transport;
struct question;
}  // namespace detail

class atom_client {
public:
    explicit atom_client(client_options options = {});
    ~atom_client();
    atom_client(const atom_client&) = delete;
    atom_client& operator=(const atom_client&) = delete;
    // A moved-from client may only be assigned to or destroyed.
    atom_client(atom_client&&) noexcept;
    atom_client& operator=(atom_client&&) noexcept;

    atom_answer string_to_atom(std::string_view text);
    atom_answer atom_to_string(std::int32_t value);
    atom_answer associate(std::int32_t value, std::string_view text);
    // found with the string's value, whether it had one or was given one now;
    // not_stored when the server allowed the new one and did not store it.
    // Never ambiguous: a string that may be -1's is settled by associating
    // (bad_request when it is too long for that association).
    atom_answer intern(std::string_view text);
    atom_answer ping();

    const client_options& options() const { return options_; }
    // Round trips made so far (each request sent counts one).
    std::size_t requests_sent() const;
    // Pairs held in the cache now.
    std::size_t cached_pairs() const { return value_of_.size(); }

private:
    client_options options_;
    std::unique_ptr<detail::transport> transport_;
    std::unordered_map<std::string, std::int32_t> value_of_;
    std::unordered_map<std::int32_t, std::string> string_of_;
    std::size_t connections_seen_ = 0;

    atom_answer value_of(detail::question q);
    void remember(std::int32_t value, std::string_view text);
    // Drops the cache when a connection has ended since it was last seen;
    // the first looks whether the server has closed it meanwhile.
    void forget_if_reconnected();
    void forget_if_connection_ended();
};

// The k-th value intern() tries for text (k from 0): in 1 .. 2147483647,
// derived from the string alone.
std::int32_t intern_candidate(std::string_view text, unsigned k);
inline constexpr unsigned max_intern_candidates = 64;

// ---- Pipelined work over one TCP connection: loads and batch lookups ----
//
// Both read lines as they come: what has been read is sent when the input
// pauses, so a slow producer (a pipe from ssh, tail -f) is served line by
// line, and the time-out runs only while replies are awaited. Replies are
// read as they come, many in one read, and requests written many in one
// write. A connection lost midway is reopened once, and what was unanswered
// sent again (every request of the language is idempotent). With several
// nodes it is reopened on the next node, and work whose node stops
// answering moves on too, each node once until replies come again; a pair
// sent again to the next node is accepted there and confirmed by its lookup
// as any other.
//
// Memory stays bounded whatever the input: a line longer than
// max_line_bytes is refused as soon as that is known, and skipped without
// being kept; at most pipeline_window_lines lines are read and not yet
// handed over (answered, or waiting for an earlier line's answer), so
// neither bad lines nor keys behind a slow reply pile up.
inline constexpr std::size_t pipeline_window_lines = 1024;

// A load confirms every pair it counts as accepted: each "A value string" is
// followed by "S string", and the pair is accepted only when the lookup shows
// the value (with "N-1" asked again as associate() asks it). A line whose
// lookup finds the string absent, with no refusal, was not stored by the
// server. The empty string bound to -1 cannot be confirmed and is malformed.
struct load_callbacks {
    // Each line not loaded, in line order, as soon as it and every line
    // before it are settled; when the load stops, those settled before any
    // unsettled line and the malformed ones after.
    std::function<void(const load_issue&)> on_issue;
    // Now and then, with the counts so far.
    std::function<void(const load_summary&)> on_progress;
};

// Loads every "VALUE STRING" line of in, or of the descriptor fd (read as
// lines arrive; it is not closed).
load_summary load_pairs(const client_options& options, std::istream& in,
                        const load_callbacks& callbacks = {}, const line_format& format = {});
load_summary load_pairs(const client_options& options, int fd, const load_callbacks& callbacks = {},
                        const line_format& format = {});

// Called for each key in order with the line as read (before unescaping; its
// first max_line_bytes only, for a longer line) and its answer; returning
// false stops the batch (a write that failed).
using batch_answer_fn = std::function<bool(std::string_view key, const atom_answer& answer)>;

batch_summary lookup_batch(const client_options& options, lookup_kind kind, std::istream& in,
                           const batch_answer_fn& answer, const line_format& format = {});
batch_summary lookup_batch(const client_options& options, lookup_kind kind, int fd,
                           const batch_answer_fn& answer, const line_format& format = {});

}  // namespace atom
