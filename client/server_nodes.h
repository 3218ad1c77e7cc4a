// SPDX-License-Identifier: Apache-2.0
// The nodes a client may reach the service at, and the one home of when it
// leaves one for the next: client_options::host names one server or several
// nodes of a fleet ("127.0.0.11,127.0.0.12"), any of which answers every
// request. A call or a pipeline that cannot reach the node in use (nobody
// there, no answer in time) goes on with the next; the node that answered
// stays in use for what follows. What the replies mean does not change from
// one node to another, so the reply rules and their confirmations stay as
// they are: a pair is counted only once a node's lookup shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/atom_types.h"
#include "client/transport.h"

namespace atom::detail {

// The addresses of hosts, separated by commas, in order; each may be empty
// (a typing error), which then cannot be resolved.
std::vector<std::string> split_hosts(std::string_view hosts);

class server_nodes {
public:
    explicit server_nodes(std::string_view hosts);

    std::size_t count() const { return hosts_.size(); }
    const std::string& current() const { return hosts_[current_]; }
    // The next node, after the last the first again.
    void move_to_next() { current_ = (current_ + 1) % hosts_.size(); }

private:
    std::vector<std::string> hosts_;
    std::size_t current_ = 0;
};

// Whether a call answered so goes on with the next node: the node in use
// could not be reached or said nothing in time. Every other answer is the
// node's, and the call's.
bool moves_to_next_node(atom_status status);
// The same for opening a connection.
bool moves_to_next_node(transport_result result);

// Whether pipelined work goes on over a new connection after its connection
// failed this way (lost; timed out while replies were awaited; unreachable),
// when it may still open reopenings_left before replies come again (as many
// as there are nodes, counted afresh whenever replies come): a lost
// connection is opened again, on the next node when there are several; a
// node that stopped answering or cannot be reached is left only for another.
bool reopens_after(transport_result why, std::size_t reopenings_left, std::size_t node_count);

// What each node said when none could be reached, for the one message of the
// call: the node's own words when there is one node (they name it already, or
// it is the only one), "HOST: words" for each in turn when there are several.
class node_failures {
public:
    void add(const server_nodes& nodes, const std::string& error);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace atom::detail
