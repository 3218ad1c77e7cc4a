// SPDX-License-Identifier: Apache-2.0
// Start-up: the command line, the probe for a server that already answers,
// the fork into the background, the two server sockets and server_state.
#pragma once

#include <cstddef>
#include <optional>

#include "server/addresses.h"

// The project's version, given by the build.
inline constexpr const char* server_version = ATOM_SERVER_VERSION;

struct start_options {
    bool quiet = false;
    int no_fork = 0;  // any number of -no_fork; non-zero keeps the process in front
    bool verbose = false;
    bool version = false;           // -version: print the version line and exit 0
    bool help = false;              // -help: print the options and exit 0
    const char* journal = nullptr;  // -journal PATH: the table outlives the process
    bool fsync = false;             // -fsync: and the loss of the machine
    // -bind ADDRESS: the one address served; none: every IPv4 address.
    std::optional<socket_address> bind;
    std::optional<std::size_t> max_atoms;   // -max_atoms N
    std::optional<socket_address> metrics;  // -metrics ADDRESS:PORT
    // -etcd ENDPOINTS: the fleet mode, the table held by etcd. The other
    // -etcd_ options need it.
    const char* etcd = nullptr;
    const char* etcd_prefix = nullptr;  // none: "atoms/"
    const char* etcd_cacert = nullptr;
    const char* etcd_cert = nullptr;
    const char* etcd_key = nullptr;
    std::optional<double> etcd_timeout_s;  // none: 5
};

// What -help prints.
extern const char* const usage_text;

// Applies the options left to right. Returns false, having written the
// message, at the first argument that is not an option, at an option whose
// value is missing or unusable, for -fsync without -journal, for -journal or
// -max_atoms with -etcd and an -etcd_ option without it; stops at -version
// and -help.
bool parse_command_line(int argc, const char* const* argv, start_options& options);

// What answers on the stream port before this server binds it.
enum class probe_verdict {
    nobody,  // no connection: the port is free (or the probe could not be made)
    server,  // a ping ("P") got its answer ("R"): a server runs
    silent,  // something took the connection (or held it queued) and did not
             // answer the ping within the limit: not a server
};

// A little more than a loaded server needs to answer a ping, and short
// enough that a start-up never hangs on a program that holds the port.
inline constexpr int probe_limit_ms = 1000;

// Connects to address (127.0.0.1 on the stream port, or the one -bind
// gives) and pings, waiting at most limit_ms in all.
probe_verdict probe_running_server(const socket_address& address, int limit_ms = probe_limit_ms);

// Runs the whole start-up and then the event loop; returns only with the
// process's exit status (or exits itself).
int start_server(int argc, const char* const* argv);
