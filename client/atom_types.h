// SPDX-License-Identifier: Apache-2.0
// The words the client library speaks in: how to reach the server, what an
// answer says, and the lines and counts of the pipelined loads and batch
// lookups. Plain data only; atom_client.h declares what uses them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace atom {

// The server's fixed ports.
inline constexpr std::uint16_t default_udp_port = 4444;
inline constexpr std::uint16_t default_tcp_port = 4445;
// The longest part of a string that a reply of the server carries.
inline constexpr std::size_t max_returned_string = 99;

enum class transport_kind { udp, tcp };

struct client_options {
    transport_kind transport = transport_kind::udp;
    // The server: a numeric IPv4 or IPv6 address, or a name. Or several
    // nodes of one fleet, separated by commas ("127.0.0.11,127.0.0.12,::1"),
    // any of which answers every request: a call that cannot reach one
    // (nobody there, no answer within the time-out) asks the next, from the
    // start and with a time-out of its own, and the one that answered is
    // asked first from then on. Not for unrelated servers, whose tables
    // differ.
    std::string host = "127.0.0.1";
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000);  // per call
    int udp_attempts = 4;  // datagram exchanges per call before it times out
    bool cache = true;
    std::uint16_t udp_port = default_udp_port;
    std::uint16_t tcp_port = default_tcp_port;
};

enum class atom_status {
    found,        // string_to_atom, atom_to_string, intern: value and text hold the pair
    not_found,    // no association
    ambiguous,    // string_to_atom: the string is absent or bound to -1, and the
                  // server's replies cannot tell which (see error): it is 99
                  // bytes or longer, and -1's string begins with the same 99
                  // bytes, all that a reply carries. Never said for a string
                  // the server shows either way; intern settles it instead
    accepted,     // associate: the server holds the pair now
    refused,      // associate: value and text hold the association in force
    not_stored,   // associate, intern: the server allowed the association but
                  // holds neither the string nor the value (see error)
    alive,        // ping
    unreachable,  // no server at the address, or the connection could not be kept
    timed_out,    // no answer within the time-out
    bad_reply,    // the server answered something that does not parse
    bad_request,  // refused before sending: see error
};

struct atom_answer {
    atom_status status = atom_status::bad_request;
    std::int32_t value = 0;
    std::string text;
    // For not_stored, unreachable, timed_out, bad_reply, bad_request. Bytes
    // of strings and replies in it are escaped (text_escaping.h).
    std::string error;
    // text is only the first 99 bytes of the string the server holds (found
    // by atom_to_string, or the string of a refusal): the server returns no
    // more. Over TCP a 99-byte answer is checked with a lookup, so the flag
    // means the string is longer; over UDP that lookup does not fit in a
    // datagram, so any 99-byte answer is flagged.
    bool truncated = false;
};

// Readable name of a status, for messages.
const char* status_name(atom_status status);

// The association a refusal reports as in force.
struct pair_in_force {
    std::int32_t value = 0;
    std::string text;
};

// ---- Pipelined work over one TCP connection: loads and batch lookups ----

// How input lines are read.
struct line_format {
    // Each string (a load line's string, a batch key) is written with
    // atom::escape() (text_escaping.h) and is read back with atom::unescape().
    bool escaped = false;
    // Keep a carriage return that ends a line. By default it is dropped, so
    // that files written with CRLF line ends load as they read.
    bool keep_cr = false;
};

// Input lines longer than this are refused, as soon as this many bytes have
// been read, and the rest of the line is skipped without being kept. Every
// line that can carry a request (255 bytes, each escaped in up to four) is
// shorter.
inline constexpr std::size_t max_line_bytes = 2048;

// A load line: the value in decimal, one blank or tab, and the string, every
// byte of the rest of the line (or, escaped, what it stands for).
struct value_string_line {
    std::int32_t value = 0;
    std::string text;
};

// A line that was not loaded.
struct load_issue {
    enum class kind {
        malformed,   // why says how; pair.text holds the line (its first bytes
                     // only when it is longer than max_line_bytes)
        refused,     // in_force holds the association in force
        not_stored,  // the server allowed the association and did not store it
    };
    kind what = kind::malformed;
    std::size_t line = 0;  // from 1
    std::string why;
    value_string_line pair;
    pair_in_force in_force;
};

struct load_summary {
    std::size_t lines = 0;     // read
    std::size_t accepted = 0;  // each confirmed by a lookup after its association
    std::size_t refused = 0;
    std::size_t not_stored = 0;
    std::size_t malformed = 0;
    // accepted when every line was read and settled; otherwise why the load
    // stopped (unreachable, timed_out, bad_reply, or bad_request when the
    // input could not be read), with error. The lines read and not counted
    // above were not confirmed when it stopped.
    atom_status status = atom_status::accepted;
    std::string error;
    std::size_t unsettled() const { return lines - accepted - refused - not_stored - malformed; }
};

// Batch lookups: one key a line (a string, or a decimal value for
// atom_to_string), each answered in input order as string_to_atom,
// atom_to_string or intern would answer it, but pipelined.
enum class lookup_kind { string_to_atom, atom_to_string, intern };

struct batch_summary {
    std::size_t keys = 0;  // read
    std::size_t found = 0;
    std::size_t not_found = 0;   // also refused: intern found no free value
    std::size_t ambiguous = 0;   // get: absent or bound to -1, which cannot be told
    std::size_t not_stored = 0;  // intern: the new value was not stored
    std::size_t malformed = 0;   // bad_request answers: the key cannot be asked
    // found when every key was read and answered; otherwise why the batch
    // stopped, with error. The keys read and not counted above were not
    // answered.
    atom_status status = atom_status::found;
    std::string error;
    std::size_t unanswered() const {
        return keys - found - not_found - ambiguous - not_stored - malformed;
    }
};

}  // namespace atom
