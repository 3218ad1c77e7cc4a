// SPDX-License-Identifier: Apache-2.0
#include "server/readiness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "server/messages.h"

namespace {

constexpr char serving = 'R';
constexpr int status_after_signal = 128;

}  // namespace

bool open_readiness_pipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) == 0) return true;
    report_system_error("pipe");
    return false;
}

// Blocks until the child writes its byte or every write end is closed; the launcher must have
// closed its own write end first, or a child that dies would leave this read waiting forever.
int wait_for_child(int read_end, pid_t child) {
    char word = 0;
    ssize_t n = -1;
    do {
        n = ::read(read_end, &word, 1);
    } while (n < 0 && errno == EINTR);
    ::close(read_end);
    // End of file, a read error or any other byte all fall through to reaping the child.
    if (n == 1 && word == serving) return 0;
    // The pipe closed without a word: the child ended before it served.
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        report_system_error("waitpid");
        return 1;
    }
    // A child that exited 0 without serving still gives 1, so status 0 means only that it served.
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        write_err("atom_server: the server was ended by signal %d before it served\n",
                  WTERMSIG(status));
        // For example, SIGTERM (15) gives 143, as shells report it.
        return status_after_signal + WTERMSIG(status);
    }
    return 1;
}

void tell_launcher(int write_end) {
    ssize_t n = -1;
    do {
        n = ::write(write_end, &serving, 1);
    } while (n < 0 && errno == EINTR);
    // A short or failed write is only reported; the launcher then sees end of file and reaps the
    // child.
    if (n != 1) report_system_error("tell the launcher");
    if (::close(write_end) == -1) report_system_error("close");
}

void notify_service_manager() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) {
        write_err("NOTIFY_SOCKET: not a socket address: %s\n", path);
        return;
    }
    std::memcpy(address.sun_path, path, length);
    // A leading NUL in place of '@' makes the name a Linux abstract socket.
    if (path[0] == '@') address.sun_path[0] = '\0';
    // The length stops at the name's last byte, without a terminating NUL, since every byte of an
    // abstract name counts.
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_system_error("NOTIFY_SOCKET: socket");
        return;
    }
    // Sent as sizeof ready - 1 bytes, leaving out the string's terminating NUL.
    static constexpr char ready[] = "READY=1";
    // Never waits: a service manager that cannot take the datagram now is
    // not worth holding up the clients for.
    if (::sendto(fd, ready, sizeof ready - 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), address_length) < 0) {
        report_system_error("NOTIFY_SOCKET: sendto");
    }
    if (::close(fd) == -1) report_system_error("close");
}
