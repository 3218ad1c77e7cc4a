// SPDX-License-Identifier: Apache-2.0
// pinger: a client that only asks whether the server is alive, as a user's
// monitoring would, beside whatever else the server is doing. One "P"
// datagram at a time, one every --interval-ms, each waited for up to
// --timeout-ms; it runs until SIGINT or SIGTERM, or for --seconds at most,
// then prints how long the answers took, the longest wait first:
//
//   pinger sent=... answered=... lost=... max_us=... p50_us=... p99_us=...
//          p99.9_us=... over_1ms=... over_10ms=... over_100ms=...
//
//   pinger [--port N] [--interval-ms M] [--timeout-ms T] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_asked = 0;
void ask_to_stop(int) { stop_asked = 1; }

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: pinger [--port N] [--interval-ms M] [--timeout-ms T] [--seconds S]\n");
    std::exit(2);
}

struct settings {
    int port = 4444;
    double interval_ms = 2;
    double timeout_ms = 5000;
    double seconds = 600;
};

settings read_settings(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) usage();
        const double value = std::atof(argv[++i]);
        if (value <= 0) usage();
        if (name == "--port") {
            s.port = static_cast<int>(value);
        } else if (name == "--interval-ms") {
            s.interval_ms = value;
        } else if (name == "--timeout-ms") {
            s.timeout_ms = value;
        } else if (name == "--seconds") {
            s.seconds = value;
        } else {
            usage();
        }
    }
    return s;
}

// A fresh socket after each lost ping: its late answer then goes to a port
// nobody listens on, instead of passing for the answer to the next one.
int connected_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("pinger: socket");
        std::exit(1);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("pinger: connect");
        std::exit(1);
    }
    return fd;
}

// Waits for the answer until deadline; false when none came (or a stop was asked).
bool await_answer(int fd, bench_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench_clock::now());
        if (left.count() < 0 || stop_asked) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char reply[128];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got == 1 && reply[0] == 'R') return true;
        // Anything else (a refused port reported as an error) is not an answer.
        if (got < 0 && errno != EINTR) return false;
    }
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    const settings s = read_settings(argc, argv);
    struct sigaction on_stop {};
    on_stop.sa_handler = ask_to_stop;
    ::sigaction(SIGINT, &on_stop, nullptr);
    ::sigaction(SIGTERM, &on_stop, nullptr);

    int fd = connected_socket(s.port);
    std::vector<double> waits_us;
    long sent = 0;
    long lost = 0;
    const auto interval = std::chrono::duration<double, std::milli>(s.interval_ms);
    const auto timeout = std::chrono::duration_cast<bench_clock::duration>(
        std::chrono::duration<double, std::milli>(s.timeout_ms));
    const auto started = bench_clock::now();
    const auto end = started + std::chrono::duration_cast<bench_clock::duration>(
                                   std::chrono::duration<double>(s.seconds));
    auto next = started;
    while (!stop_asked && bench_clock::now() < end) {
        const auto asked = bench_clock::now();
        if (::send(fd, "P", 1, 0) != 1) {
            std::perror("pinger: send");
            return 1;
        }
        ++sent;
        if (await_answer(fd, asked + timeout)) {
            waits_us.push_back(
                std::chrono::duration<double, std::micro>(bench_clock::now() - asked).count());
        } else if (!stop_asked) {
            ++lost;
            ::close(fd);
            fd = connected_socket(s.port);
        }
        next += std::chrono::duration_cast<bench_clock::duration>(interval);
        if (next > bench_clock::now())
            std::this_thread::sleep_until(next);
        else
            next = bench_clock::now();
    }
    std::sort(waits_us.begin(), waits_us.end());
    auto count_over = [&](double us) {
        return static_cast<long>(waits_us.end() -
                                 std::upper_bound(waits_us.begin(), waits_us.end(), us));
    };
    std::printf(
        "pinger sent=%ld answered=%zu lost=%ld max_us=%.0f p50_us=%.0f p99_us=%.0f "
        "p99.9_us=%.0f over_1ms=%ld over_10ms=%ld over_100ms=%ld\n",
        sent, waits_us.size(), lost, waits_us.empty() ? 0.0 : waits_us.back(),
        percentile(waits_us, 0.5), percentile(waits_us, 0.99), percentile(waits_us, 0.999),
        count_over(1000), count_over(10000), count_over(100000));
    return 0;
}
