// SPDX-License-Identifier: Apache-2.0
#include "tests/support/fleet_nodes.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Each call opens its own socket and closes it before returning, so a reply that comes after the
// limit is never read by a later call.
std::optional<std::string> ask_udp(const std::string& address, const std::string& request,
                                   std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(datagram_port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // The reply stays empty unless the whole request went out and something arrived within limit;
    // a failed socket, a short send, a timeout and a failed recv all give nothing.
    std::optional<std::string> reply;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            // A datagram longer than 512 bytes is cut to its first 512 by recv.
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A zero-length datagram gives an empty string, which is not the same as no reply.
            if (n >= 0) reply = std::string(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// Each try is a whole ask_udp with its 300 ms default, so with 100 tries and a silent node the
// call waits about 30 s; a wrong reply ends its try at once and the next begins.
bool answers(const std::string& address, const std::string& request, const std::string& expected,
             int tries) {
    for (int i = 0; i < tries; ++i) {
        // No reply never compares equal to expected, so a timeout counts as a failed try.
        if (ask_udp(address, request) == expected) return true;
    }
    return false;
}

std::unique_ptr<server_process> start_node(int node, const std::string& endpoints,
                                           std::vector<std::string> more) {
    launch_options o;
    o.args = {"-no_fork", "-bind", node_addresses[node], "-etcd", endpoints};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return std::make_unique<server_process>(o);
}

// A ping "P" must be answered "R", tried up to 100 times.
bool serving(const std::string& address) { return answers(address, "P", "R", 100); }

bool put_pair(const etcd_cluster& cluster, const std::string& text, int value) {
    // "--": a value such as -1 is not an option.
    const std::vector<std::string> puts[] = {
        {"put", "--", "atoms/s/" + text, std::to_string(value)},
        {"put", "--", "atoms/v/" + std::to_string(value), text}};
    // The s key is put before the v key, and when the first gives up after 10 attempts the second
    // is not tried.
    for (const std::vector<std::string>& put : puts) {
        bool done = false;
        for (int i = 0; i < 10 && !done; ++i) done = cluster.etcdctl(put).status == 0;
        if (!done) return false;
    }
    return true;
}

// -1 when socket or connect fails; a failed connect closes the socket first.
int connect_stream(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(stream_port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// limit bounds all the reads together, not each one.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    constexpr int most_reads = 1000;
    // At most 1000 reads, so a peer that keeps sending without closing ends the loop even before
    // the deadline.
    for (int i = 0; i < most_reads; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout gives nothing even when some bytes were already read.
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // read returns 0 at the peer's close; an error also ends the loop with the bytes so far.
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The page comes back with its status line and headers; it is empty when connect or the write
// fails, or when the server does not close within read_to_end's 3 s.
std::string metrics_page(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9464);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return {};
    }
    // With HTTP/1.0 the server closes after its answer, which is what read_to_end waits for.
    const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
    std::string page;
    if (::write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size())) {
        page = read_to_end(fd).value_or("");
    }
    ::close(fd);
    return page;
}
