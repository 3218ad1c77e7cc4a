// SPDX-License-Identifier: Apache-2.0
#include "client/socket_helpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/text_escaping.h"

namespace atom::detail {

namespace {

// The first address of family in host's addresses; false when it has none.
bool first_address(const std::string& host, int family, int flags, std::uint16_t port,
                   sockaddr_storage& address, socklen_t& length, int& result) {
    addrinfo hints{};
    hints.ai_family = family;
    // Fixing the socket type keeps the lookup from listing each address once per socket type; only
    // the first entry is used.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (result != 0 || found == nullptr) return false;
    // An address longer than sockaddr_storage is not copied, and the host counts as not found.
    const bool fits = found->ai_addrlen <= sizeof address;
    if (fits) {
        address = sockaddr_storage{};
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return fits;
}

}  // namespace

bool resolve_server(const std::string& host, std::uint16_t port, sockaddr_storage& address,
                    socklen_t& length, std::string& error) {
    int result = 0;
    if (first_address(host, AF_UNSPEC, AI_NUMERICHOST, port, address, length, result)) return true;
    if (first_address(host, AF_INET, 0, port, address, length, result)) return true;
    if (first_address(host, AF_INET6, 0, port, address, length, result)) return true;
    error = "cannot resolve host \"" + escape_printable(host) + "\": " + ::gai_strerror(result);
    return false;
}

int wait_for(int fd, short events, deadline until) {
    for (;;) {
        // Rounding up makes 0.4 ms left wait 1 ms instead of 0. Once the deadline has passed, poll
        // gets 0 and only checks once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - client_clock::now());
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // A retry after a signal recomputes the time left, so interruptions do not stretch the
        // deadline.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // An error or hang-up is reported as readiness: the next call on the
        // descriptor says what happened.
        return p.revents & (events | POLLERR | POLLHUP) ? (p.revents | events) & events : 0;
    }
}

int wait_for_socket_or_input(int fd, short events, int input_fd, bool& input_ready,
                             const deadline* until) {
    input_ready = false;
    for (;;) {
        // -1 makes poll wait without limit when no deadline is given.
        int timeout_ms = -1;
        if (until != nullptr) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*until - client_clock::now());
            timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p[2] = {{fd, events, 0}, {input_fd, POLLIN, 0}};
        // A negative input_fd polls the socket alone, leaving p[1] unused.
        const int n = ::poll(p, input_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (p[0].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // A hang-up or error of the input is readiness too: the read says what.
        input_ready = input_fd >= 0 && p[1].revents != 0;
        return p[0].revents & (events | POLLERR | POLLHUP) ? (p[0].revents | events) & events : 0;
    }
}

std::string system_error_text(const char* what) {
    // errno is saved first because building the string may allocate and change it.
    const int saved = errno;
    return std::string(what) + ": " + std::strerror(saved);
}

bool peer_refused_or_reset(int error_number) {
    // These errno values mean the peer or the path to it is gone; any other counts as a local
    // failure.
    return error_number == ECONNREFUSED || error_number == ECONNRESET || error_number == EPIPE ||
           error_number == ENOTCONN || error_number == EHOSTUNREACH || error_number == ENETUNREACH;
}

}  // namespace atom::detail
