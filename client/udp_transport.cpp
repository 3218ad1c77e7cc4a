// SPDX-License-Identifier: Apache-2.0
// Requests as datagrams to UDP port 4444, one request each. The socket is
// connected, so only the server's datagrams are read and a refused datagram
// (ICMP port unreachable) is reported by the next call on the socket.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "client/request_text.h"
#include "client/server_nodes.h"
#include "client/text_escaping.h"
#include "client/transport.h"

namespace atom::detail {

namespace {

// Replies are at most 100 bytes; anything longer is not the server's.
constexpr std::size_t datagram_buffer_size = 512;

class udp_transport final : public transport {
public:
    explicit udp_transport(const client_options& options)
        : nodes_(options.host), port_(options.udp_port) {}
    // Closes the socket, if one is open, through reset.
    ~udp_transport() override { reset(); }

    std::size_t request_limit() const override { return max_datagram_request; }
    bool ordered() const override { return false; }

    // Opens the socket on first use, then sends each request as a datagram of its own.
    // requests_sent_ grows per datagram, so after a failure partway through, the earlier requests
    // stay counted.
    transport_result send(std::span<const std::string> requests, deadline) override {
        if (const transport_result opened = open(); opened != transport_result::ok) {
            return opened;
        }
        for (const std::string& request : requests) {
            ssize_t n;
            do {
                n = ::send(fd_, request.data(), request.size(), 0);
            } while (n < 0 && errno == EINTR);
            // fail() closes the socket, so the next send makes a new one.
            if (n < 0) return fail("send");
            ++requests_sent_;
        }
        return transport_result::ok;
    }

    transport_result receive(std::string& reply, deadline until) override {
        // With no socket (never opened, or closed by a failure), nothing can arrive, so this
        // returns at once without waiting.
        if (fd_ < 0) return transport_result::lost;
        for (;;) {
            // A time-out leaves the socket open, unlike the TCP connection, so a reply that comes
            // late can still be read by a later receive.
            const int ready = wait_for(fd_, POLLIN, until);
            if (ready < 0) return fail("poll");
            if (ready == 0) {
                error_ = "no reply from " + escape_printable(nodes_.current()) + " port " +
                         std::to_string(port_) + " within the time-out";
                return transport_result::timed_out;
            }
            char buffer[datagram_buffer_size];
            // On a datagram socket, a datagram longer than the buffer keeps only its first
            // datagram_buffer_size bytes.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An interrupted recv goes back to polling with the same deadline.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("recv");
            reply.assign(buffer, static_cast<std::size_t>(n));
            return transport_result::ok;
        }
    }

    void reset() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const server_nodes& nodes() const override { return nodes_; }
    // Closes first, so the next send resolves and connects to the node that is current after the
    // move.
    void move_to_next_node() override {
        reset();
        nodes_.move_to_next();
    }

private:
    server_nodes nodes_;
    std::uint16_t port_;
    int fd_ = -1;

    // Resolves the host again each time a socket is made, so a name is looked up anew after every
    // reset.
    transport_result open() {
        if (fd_ >= 0) return transport_result::ok;
        sockaddr_storage address{};
        socklen_t address_length = 0;
        if (!resolve_server(nodes_.current(), port_, address, address_length, error_)) {
            return transport_result::unreachable;
        }
        fd_ = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail("socket");
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
            return fail("connect");
        }
        return transport_result::ok;
    }

    // errno is saved first, since building the text and closing the socket may change it.
    // ECONNREFUSED gets a message naming the node and port. Other codes go through
    // peer_refused_or_reset to choose unreachable or lost.
    transport_result fail(const char* what) {
        const int saved = errno;
        error_ = system_error_text(what);
        reset();
        if (saved == ECONNREFUSED) {
            // escape_printable keeps the bytes of the host text from acting as terminal control
            // sequences when the message is shown.
            error_ = "no server at " + escape_printable(nodes_.current()) + " port " +
                     std::to_string(port_) + " (" + error_ + ")";
            return transport_result::unreachable;
        }
        return peer_refused_or_reset(saved) ? transport_result::unreachable
                                            : transport_result::lost;
    }
};

}  // namespace

std::unique_ptr<transport> make_udp_transport(const client_options& options) {
    return std::make_unique<udp_transport>(options);
}

}  // namespace atom::detail
