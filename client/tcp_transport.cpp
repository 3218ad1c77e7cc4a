// SPDX-License-Identifier: Apache-2.0
// Requests as frames over one connection to TCP port 4445, opened on first
// use and kept. Replies come back in request order.
#include "client/request_text.h"
#include "client/server_nodes.h"
#include "client/tcp_connection.h"
#include "client/transport.h"

namespace atom::detail {

namespace {

class tcp_transport final : public transport {
public:
    // nodes_ is declared before connection_, so it is built first and its current node can be read
    // here to aim the connection.
    explicit tcp_transport(const client_options& options)
        : nodes_(options.host), connection_(nodes_.current(), options.tcp_port) {}

    std::size_t request_limit() const override { return max_frame_body; }
    bool ordered() const override { return true; }

    // The connection is opened on first use or after a close. Then every request becomes one frame
    // in a single buffer, which goes out in one write_all call.
    transport_result send(std::span<const std::string> requests, deadline until) override {
        transport_result result = connection_.open(until);
        if (result != transport_result::ok) return note(result);
        std::string frames;
        for (const std::string& request : requests) append_frame(frames, request);
        result = connection_.write_all(frames, until);
        // requests_sent_ grows only when the whole buffer was written. A failure partway through
        // counts none of the requests, even those whose bytes already left.
        if (result == transport_result::ok) requests_sent_ += requests.size();
        return note(result);
    }

    transport_result receive(std::string& reply, deadline until) override {
        return note(connection_.read_frame(reply, until));
    }

    void reset() override { connection_.close(); }
    const server_nodes& nodes() const override { return nodes_; }
    // move_to closes the old connection, so the next send opens a new one to the node that is now
    // current.
    void move_to_next_node() override {
        nodes_.move_to_next();
        connection_.move_to(nodes_.current());
    }
    std::size_t connections_ended() const override { return connection_.closes(); }
    void check_connection() override { connection_.close_if_ended(); }

private:
    server_nodes nodes_;
    tcp_connection connection_;

    // On any failure, the connection's error text is copied into the transport's error_. An ok
    // result leaves the last error text in place.
    transport_result note(transport_result result) {
        if (result != transport_result::ok) error_ = connection_.error();
        return result;
    }
};

}  // namespace

std::unique_ptr<transport> make_tcp_transport(const client_options& options) {
    return std::make_unique<tcp_transport>(options);
}

}  // namespace atom::detail
