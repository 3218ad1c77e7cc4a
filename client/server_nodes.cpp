// SPDX-License-Identifier: Apache-2.0
#include "client/server_nodes.h"

#include "client/text_escaping.h"

namespace atom::detail {

std::vector<std::string> split_hosts(std::string_view hosts) {
    std::vector<std::string> split;
    for (;;) {
        const std::size_t comma = hosts.find(',');
        // substr with npos takes the rest of the text, so every comma yields a piece: "a,,b,"
        // gives "a", "", "b" and "". An empty input gives one empty host.
        split.emplace_back(hosts.substr(0, comma));
        if (comma == std::string_view::npos) return split;
        hosts.remove_prefix(comma + 1);
    }
}

server_nodes::server_nodes(std::string_view hosts) : hosts_(split_hosts(hosts)) {}

bool moves_to_next_node(atom_status status) {
    return status == atom_status::unreachable || status == atom_status::timed_out;
}

bool moves_to_next_node(transport_result result) {
    return result == transport_result::unreachable || result == transport_result::timed_out;
}

bool reopens_after(transport_result why, std::size_t reopenings_left, std::size_t node_count) {
    if (reopenings_left == 0) return false;
    // A lost connection is opened again even when there is only one node.
    if (why == transport_result::lost) return true;
    // A node that says nothing, or cannot be reached, would do so again.
    return why != transport_result::ok && node_count > 1;
}

void node_failures::add(const server_nodes& nodes, const std::string& error) {
    // With a single node, each error replaces the one before rather than adding to it.
    if (nodes.count() == 1) {
        text_ = error;
        return;
    }
    if (!text_.empty()) text_ += "; ";
    // With several nodes, each error is prefixed by the escaped host, and errors are joined by ";
    // ".
    text_ += escape_printable(nodes.current()) + ": " + error;
}

}  // namespace atom::detail
