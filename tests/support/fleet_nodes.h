// SPDX-License-Identifier: Apache-2.0
// atom_server nodes of a fleet for the tests, and the requests they are
// asked: the nodes on 127.0.0.11, .12 and .13 (-bind) of the test's private
// network namespace, beside the etcd members of tests/support/etcd_cluster.h.
// Only for use inside tests/in_netns.sh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/etcd_cluster.h"
#include "tests/support/server_process.h"

inline const char* const node_addresses[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};

// Node `node` (0 to 2) with -etcd endpoints and the options in more.
std::unique_ptr<server_process> start_node(int node, const std::string& endpoints,
                                           std::vector<std::string> more = {});

// One datagram to address and its reply, or nothing within limit.
std::optional<std::string> ask_udp(const std::string& address, const std::string& request,
                                   std::chrono::milliseconds limit = 300ms);
// Asks until the reply is `expected`, at most `tries` times.
bool answers(const std::string& address, const std::string& request, const std::string& expected,
             int tries = 100);
// The node answers pings (it serves only once it has read the table).
bool serving(const std::string& address);

// Puts a pair's two keys with etcdctl. Just after a member was killed the
// others may still be electing a leader and refuse a put: it is sent again,
// a bounded number of times (putting the same value twice changes nothing).
bool put_pair(const etcd_cluster& cluster, const std::string& text, int value);

// A TCP connection to address on the stream port, or -1.
int connect_stream(const std::string& address);
// Everything the server sends until it closes the connection, or nothing
// when it does not close it within limit.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit = 3s);
// The metrics page of the node at address, port 9464.
std::string metrics_page(const std::string& address);
