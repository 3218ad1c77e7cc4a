// SPDX-License-Identifier: Apache-2.0
// The metrics page: what the server holds and has done, in Prometheus's text
// exposition format, served over plain HTTP on the one address -metrics
// gives, by the loop itself. Nothing here waits: the sockets do not block, a
// request is read as it comes up to a bound, and once whole it gets one small
// response, written at once, and the connection is closed. GET /metrics gets
// the page; any other path 404, a request that is not HTTP 400.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/addresses.h"
#include "server/process_stats.h"
#include "server/server_state.h"

// A scraper asks every few seconds and is answered in the pass its request
// completes, so a few connections at once are plenty; a new one beyond them
// closes the oldest, so connections that never finish their request cannot
// lock the page out.
inline constexpr int max_metrics_connections = 4;
// A request's line and headers; a scraper's are a few hundred bytes.
inline constexpr std::size_t max_metrics_request = 4096;

struct metrics_connection {
    int fd = -1;
    std::uint64_t order = 0;  // of acceptance, to find the oldest
    std::size_t received = 0;
    char request[max_metrics_request];
};

struct metrics_service {
    std::uint64_t accepted = 0;
    // The last accept found no descriptor: the listener is watched again
    // after the next pass, so that a queued connection that cannot be taken
    // does not make every select return at once.
    bool listener_resting = false;
    bool said_no_descriptor = false;  // since the last accept that worked
    // Held back for a scraper: when the stream clients have taken every
    // other descriptor, it is given up to accept the scraper's connection,
    // and taken again once that connection is closed, so that an operator
    // can still see a server at capacity. -1 while in use or not to be had.
    int reserve = -1;
    process_files process;
    bool process_known = false;  // /proc could be opened at start-up
    metrics_connection connections[max_metrics_connections];
};

// A bound, listening, non-blocking socket at address; -1, the message
// written, when it cannot be had.
int open_metrics_listener(const socket_address& address);

// Serves the page from listener: s keeps both, and the loop watches it.
// Opens the process's figures and the reserve descriptor.
void start_metrics(server_state& s, metrics_service& m, int listener);

// The stage of a pass: takes new connections, reads what has come of their
// requests, answers those that are whole. Nothing without -metrics.
void metrics_stage(server_state& s, const fd_set& ready);

// The recovery from a failed select has closed (or found closed) the
// descriptors in closed: the page's connections among them are gone.
void forget_metrics_connections(server_state& s, const fd_set& closed);

enum class http_request_kind { incomplete, metrics, not_found, bad };
// What the request read so far asks for: incomplete until its headers end.
http_request_kind classify_request(std::string_view request);

// The page as served: every family with its HELP and TYPE lines. The
// process_* families need s.metrics with the process's files open.
std::string render_metrics(const server_state& s);
