// SPDX-License-Identifier: Apache-2.0
#include "client/tcp_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace atom::detail {

namespace {

// Room for a pipeline's window of requests and of replies: the server
// closes a client whose replies it cannot write at once, so replies must
// find room here even while the client is busy (writing a batch's answers
// to a slow pipe). The kernel may grant less (net.core.rmem_max).
constexpr int socket_buffer_bytes = 1 << 20;

// What one read asks for: many reply frames at a time.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

}  // namespace

void append_frame(std::string& out, std::string_view body) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(body.size())));
    out.append(body);
}

tcp_connection::tcp_connection(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

tcp_connection::~tcp_connection() { close(); }

void tcp_connection::close() {
    end_connection();
    received_.clear();
    received_start_ = 0;
}

void tcp_connection::move_to(std::string host) {
    close();
    host_ = std::move(host);
}

// Replies that came before the end are the server's answers all the same:
// they stay to be taken until the next connection is opened.
void tcp_connection::end_connection() {
    if (fd_ >= 0) {
        ::close(fd_);
        ++closes_;
    }
    fd_ = -1;
}

void tcp_connection::close_if_ended() {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Between calls nothing is owed to us: readable means closed or reset.
    if (ready != 0) close();
}

transport_result tcp_connection::fail(const char* what) {
    const int saved = errno;
    error_ = system_error_text(what);
    end_connection();
    if (saved == ECONNREFUSED || saved == EHOSTUNREACH || saved == ENETUNREACH) {
        return transport_result::unreachable;
    }
    return transport_result::lost;
}

// A time-out closes the connection too: a reply that came later would be
// taken for the answer to the next request.
transport_result tcp_connection::wait_ready(short events, deadline until, const char* what) {
    const int ready = wait_for(fd_, events, until);
    if (ready < 0) return fail("poll");
    if (ready > 0) return transport_result::ok;
    error_ = std::string(what) + ": timed out";
    close();
    return transport_result::timed_out;
}

transport_result tcp_connection::open(deadline until) {
    if (fd_ >= 0) return transport_result::ok;
    received_.clear();
    received_start_ = 0;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    if (!resolve_server(host_, port_, address, address_length, error_)) {
        return transport_result::unreachable;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    // Requests are small and each must leave at once; buffers are only hints.
    const int one = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return fail("set TCP_NODELAY");
    }
    const int size = socket_buffer_bytes;
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        return fail("set socket buffer size");
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        if (errno != EINPROGRESS) return fail("connect");
        if (const transport_result ready = wait_ready(POLLOUT, until, "connect");
            ready != transport_result::ok) {
            return ready;
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            return fail("getsockopt SO_ERROR");
        }
        if (pending != 0) {
            errno = pending;
            return fail("connect");
        }
    }
    return transport_result::ok;
}

transport_result tcp_connection::write_some(std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return transport_result::ok;
        if (n < 0) return fail("write");
        written += static_cast<std::size_t>(n);
    }
    return transport_result::ok;
}

transport_result tcp_connection::write_all(std::string_view bytes, deadline until) {
    for (;;) {
        std::size_t written = 0;
        const transport_result result = write_some(bytes, written);
        if (result != transport_result::ok) return result;
        bytes.remove_prefix(written);
        if (bytes.empty()) return transport_result::ok;
        if (const transport_result ready = wait_ready(POLLOUT, until, "write");
            ready != transport_result::ok) {
            return ready;
        }
    }
}

transport_result tcp_connection::read_available() {
    // What was taken goes first, so that the buffer holds only frames not
    // yet taken and what is read now.
    if (received_start_ > 0) {
        received_.erase(0, received_start_);
        received_start_ = 0;
    }
    for (;;) {
        const std::size_t had = received_.size();
        received_.resize(had + read_chunk_bytes);
        const ssize_t n = ::recv(fd_, received_.data() + had, read_chunk_bytes, 0);
        const int saved = errno;
        received_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        errno = saved;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return transport_result::ok;
        if (n < 0) return fail("read");
        if (n == 0) {
            error_ = "read: the server closed the connection";
            end_connection();
            return transport_result::lost;
        }
        if (static_cast<std::size_t>(n) < read_chunk_bytes) return transport_result::ok;
    }
}

bool tcp_connection::take_frame(std::string_view& body) {
    const std::size_t available = received_.size() - received_start_;
    if (available == 0) return false;
    const std::size_t length = static_cast<unsigned char>(received_[received_start_]);
    if (available < 1 + length) return false;
    body = std::string_view(received_).substr(received_start_ + 1, length);
    received_start_ += 1 + length;
    return true;
}

transport_result tcp_connection::read_frame(std::string& body, deadline until) {
    std::string_view frame;
    while (!take_frame(frame)) {
        if (fd_ < 0) return transport_result::lost;
        if (const transport_result ready = wait_ready(POLLIN, until, "read");
            ready != transport_result::ok) {
            return ready;
        }
        const transport_result result = read_available();
        if (result != transport_result::ok) return result;
    }
    body.assign(frame);
    return transport_result::ok;
}

}  // namespace atom::detail
