// SPDX-License-Identifier: Apache-2.0
// The one process-wide record of the server: its sockets (the datagram
// socket, the stream listener, the metrics page's listener with -metrics),
// the set every select starts from, the table of stream clients, the time of
// the last idle sweep, the trace flag and the counts the metrics page shows;
// and close_client, the one way a client ends. What a stage keeps between
// its calls is its own: the record holds the datagram stage's batch and the
// metrics page's connections only as opaque handles.
// Made once at start-up, passed by reference, touched only by the loop.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atoms/atom_table.h"
#include "atoms/protocol.h"
#include "atoms/request_handler.h"
#include "server/counters.h"

struct journal_stats;
struct metrics_service;
struct datagram_batch;

class journal_commit;
class fleet_node;

inline constexpr int max_clients = FD_SETSIZE;  // one slot per possible descriptor
inline constexpr std::int64_t slot_free = -1;

// A pass serves one turn of every ready stream client, so under 800 busy
// stream clients it serves 800 turns. Taking one datagram per pass shared
// that single turn among all datagram clients: each got a small fraction of
// a stream client's service (a thirtieth with 32 of them). The datagram
// stage instead takes what is waiting, up to this bound, so that every
// datagram client whose request waits is served in the pass, as every ready
// stream client is, while up to 256 requests wait: more than the socket's
// default receive buffer holds of small datagrams, so a pass can empty it.
// Bounded, so that a flood of datagrams keeps the loop from the stream
// clients for no longer than about as many frames.
inline constexpr int max_datagrams_per_pass = 256;

// Two clocks, each read only through server_state, so that tests can move
// time by hand instead of waiting. The wall clock (seconds since the epoch)
// only stamps what is shown (when the server started). Every duration (how
// long a client has been silent, how long it has taken none of its replies,
// when the next sweep is due, which client was heard from least recently)
// is measured on the monotonic clock, in nanoseconds: a step of the wall
// clock (NTP, a resumed virtual machine) must neither close every client nor
// suspend the sweep, and clients heard from within one second must still be
// told apart when one of them is evicted.
using clock_function = std::int64_t (*)();
std::int64_t system_clock_seconds();
using monotonic_clock_function = std::int64_t (*)();
std::int64_t system_monotonic_ns();

inline constexpr std::int64_t ns_per_s = 1'000'000'000;

// A client is read once per pass, as much as its input buffer takes, and up
// to max_frames_per_pass of the whole frames there are served; the rest wait
// in the buffer for the next pass. 64 frames of small requests are about as
// many as a client pipelining 16 requests on each of a few connections sends
// between two passes, and bound the pass to a few tens of microseconds per
// client, so a pipelining client cannot hold up the others.
inline constexpr int max_frames_per_pass = 64;
// A client's replies held for decisions: a turn's worth when a commit
// decides them within the pass; a fleet node's wait for etcd's round trips,
// passes later, so a client pipelining deeper than a turn keeps being served
// meanwhile, up to this many (their room is made as it is needed).
inline constexpr std::size_t max_held_for_etcd = 1024;
// Holds 16 frames of the longest kind, hundreds of short ones: one read
// takes what a pipelining client has sent since the last pass.
inline constexpr std::size_t client_input_size = 4096;
// Replies not yet taken by a client. Above this the server stops reading and
// serving its requests until it takes some: its own back-pressure, instead
// of dropping the client at the first full socket buffer.
inline constexpr std::size_t output_pause_bytes = 4096;
// A client is served only while its unsent replies are within the pause
// bound, and one turn adds at most max_frames_per_pass replies, so the
// buffer never overflows. The room for one reply more is a fleet node's:
// when the replies held behind one that waits for etcd fill all the rest,
// there is still room to answer it, and so to send the others.
inline constexpr std::size_t client_output_size =
    output_pause_bytes + (max_frames_per_pass + 1) * (1 + reply_buffer_size);
// A client that has unsent replies and takes none of them for this long is
// closed: it holds a slot and buffers, and will never catch up.
inline constexpr std::int64_t stalled_client_s = 60;
inline constexpr std::int64_t stalled_client_ns = stalled_client_s * ns_per_s;

struct client_buffers {
    char input[client_input_size];
    char output[client_output_size];
};

// A reply that waits in a client's output, with its request's outcome,
// until the commit it waits on has decided (server/outcomes.h); the
// client's later replies wait behind it.
struct held_reply {
    request_outcome outcome;
    std::uint64_t waits_on = 0;
    std::uint64_t ticket = 0;       // held for etcd's decision (server/fleet_requests.h); 0: not
    std::uint8_t frame_length = 0;  // of its frame in the output; 0: no reply
    // The text, for its traces with -verbose, and to answer it once etcd decides.
    std::string request;
};

// The times of a slot are the monotonic clock's nanoseconds.
struct client_slot {
    std::int64_t connected_at = slot_free;
    std::int64_t last_activity = 0;  // the accept, or the last arrival of data
    // From the client's first turn until it is closed; then kept for the
    // next client, since a freed block would only be asked for again.
    std::unique_ptr<client_buffers> buffers;
    // Bytes received and not yet served are input[input_start, input_end);
    // a frame may arrive in any pieces and stays there until it is whole.
    std::size_t input_start = 0;
    std::size_t input_end = 0;
    // Replies not yet sent are output[output_start, output_end); those from
    // held_from on wait for a commit's decision, with their outcomes in held.
    std::size_t output_start = 0;
    std::size_t held_from = 0;
    std::size_t output_end = 0;
    std::vector<held_reply> held;
    // The last time the client took some of its replies, or got some to take
    // when it had none.
    std::int64_t last_output_progress = 0;
    bool peer_ended = false;  // read returned 0: serve what is there, then close
    // etcd has answered a held reply that finds no room in the output yet:
    // it is settled once the client takes some of what is before it.
    bool held_waits_for_room = false;

    std::size_t unsent() const { return output_end - output_start; }
    std::size_t sendable() const { return held_from - output_start; }
};

// Associations that were allowed but could not be stored, since the server
// last reported them (server/store_reports.h).
struct store_failures {
    std::uint64_t count = 0;
    const char* reason = nullptr;  // of the latest: lives as long as the server
};

struct server_state {
    server_state();
    ~server_state();
    server_state(const server_state&) = delete;
    server_state& operator=(const server_state&) = delete;

    bool verbose = false;
    int datagram_socket = -1;
    int listener = -1;
    // Held back so that a connection can still be accepted and shut when no
    // other descriptor is left; -1 when none could be kept.
    int spare_descriptor = -1;
    fd_set watched_set;
    std::unique_ptr<client_slot[]> client_table;
    // Times on the monotonic clock; none before the first sweep or report.
    std::optional<std::int64_t> last_sweep;
    std::optional<std::int64_t> last_store_report;
    // While a queued connection can be given no descriptor, the listener is
    // not watched until this time (monotonic); none while it is watched.
    std::optional<std::int64_t> listener_paused_until;
    bool refusing_connections = false;            // said why, since the last accept that worked
    clock_function clock = system_clock_seconds;  // wall clock: stamps only
    monotonic_clock_function monotonic_clock = system_monotonic_ns;  // every duration
    atom_table* atoms = nullptr;
    // With a journal: the pass's new pairs are written (and synced) once,
    // before any reply leaves. nullptr without a journal.
    journal_commit* commit = nullptr;

    // Clients not to be read now: their unsent replies are over the pause
    // bound, or they have ended their side of the connection.
    fd_set paused_set;
    // Clients holding a whole frame they have not been served yet: ready in
    // the next pass whether or not more arrives.
    fd_set pending_set;
    // Clients with unsent replies: watched for room to send them.
    fd_set output_set;
    // Clients that got replies in this pass, to be sent at its end.
    fd_set replied_set;
    // Clients holding replies that wait for a commit's decision.
    fd_set held_set;
    store_failures unstored;

    // For the metrics page (-metrics): the counts, what the journal wrote
    // (none without -journal), and the page's own sockets (none without it).
    server_counters counters;
    const journal_stats* journal = nullptr;
    int metrics_listener = -1;
    metrics_service* metrics = nullptr;

    // The fleet mode (-etcd): the link to etcd, whose pairs the fleet stage
    // adds to the table, and its counts. nullptr without -etcd.
    fleet_node* fleet = nullptr;

    // The datagram stage's own (server/datagrams.h).
    std::unique_ptr<datagram_batch> datagrams;
    // Buffers of clients that have gone, for the next ones: room for one per
    // slot is reserved, so giving them back never allocates.
    std::vector<std::unique_ptr<client_buffers>> spare_buffers;

    // Slot of client descriptor d, which must be below max_clients.
    client_slot& slot(int d) { return client_table[static_cast<std::size_t>(d)]; }
    const client_slot& slot(int d) const { return client_table[static_cast<std::size_t>(d)]; }
};

// An empty watched_set and a client_table with every slot free.
void init_server_state(server_state& s, atom_table& atoms);

bool slot_in_use(const server_state& s, int d);

// Records accepted connection d (below max_clients) as a client since now
// (the monotonic clock) and watches it.
void record_client(server_state& s, int d, std::int64_t now);

// Gives slot d its buffers, for its first turn: a spare one, or a new one.
// False when there is no memory for them.
bool give_buffers(server_state& s, client_slot& slot);

// Frees slot d, keeps its buffers for the next client, and stops watching d,
// without closing it.
void forget_client(server_state& s, int d);

// Ends client connection d: frees its slot, closes it and stops watching it.
// Does nothing for the listener, the datagram socket or the link to etcd.
void close_client(server_state& s, int d);
