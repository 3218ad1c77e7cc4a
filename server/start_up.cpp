// SPDX-License-Identifier: Apache-2.0
#include "server/start_up.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "atoms/atom_table.h"
#include "atoms/protocol.h"
#include "server/event_loop.h"
#include "server/fleet_stage.h"
#include "server/journal.h"
#include "server/journal_commit.h"
#include "server/messages.h"
#include "server/metrics.h"
#include "server/readiness.h"
#include "server/server_state.h"
#include "server/stream_clients.h"

namespace {

constexpr int listen_backlog = 1024;

bool set_reuse_address(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// Runs only in the process that will serve, so a parent that exits after the
// fork never holds the port. Returns 0, or -1 for start_server to return as
// the process's exit status (255), the message written.
int open_listener(server_state& s, const socket_address& address) {
    // Not blocking: a connection that select saw may be gone by the accept.
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        write_err("Cannot open INET socket %d\n", fd);
        return -1;
    }
    if (!set_reuse_address(fd)) {
        write_err("Failed to set 1REUSEADDR on INET socket\n");
        return -1;
    }
    if (::bind(fd, address.get(), address.length) != 0) {
        write_err("Cannot bind INET socket\n");
        return -1;
    }
    if (!set_reuse_address(fd)) {
        report_system_error("Failed to set 2REUSEADDR on INET socket");
        return -1;
    }
    if (::listen(fd, listen_backlog) != 0) {
        write_err("listen failed\n");
        return -1;
    }
    s.listener = fd;
    return 0;
}

// Descriptors from FD_SETSIZE on fit neither the client table nor the select
// set, so a connection given one can only be shut, while the clients holding
// all the others stay: silent ones could lock everyone out for hours. At the
// limit the accept fails instead, and the least recently active client makes
// room. If the limit cannot be lowered, such connections are still shut.
void limit_descriptors_to_select_set() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report_system_error("getrlimit");
        return;
    }
    if (limit.rlim_cur <= FD_SETSIZE) return;  // RLIM_INFINITY is above it
    limit.rlim_cur = FD_SETSIZE;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) report_system_error("setrlimit");
}

// A standard descriptor closed at exec would be the first one a socket gets:
// the datagram socket would become standard output, and the notices would be
// written into it (which binds it to a random port, so the bind to the
// datagram port fails). /dev/null in its place keeps every message where it
// can do no harm. False, having said so where it can, when that fails.
bool open_closed_standard_descriptors() {
    for (int d = STDIN_FILENO; d <= STDERR_FILENO; ++d) {
        if (::fcntl(d, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open, so this takes d itself.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) {
            report_system_error("open /dev/null");
            return false;
        }
        if (null != d) {
            write_err("open /dev/null: descriptor %d, not %d\n", null, d);
            return false;
        }
    }
    return true;
}

}  // namespace

const char* const usage_text =
    "usage: atom_server [-no_fork] [-quiet | -verbose] [-journal PATH [-fsync]]\n"
    "                   [-bind ADDRESS] [-max_atoms N] [-metrics ADDRESS:PORT]\n"
    "       atom_server [-no_fork] [-quiet | -verbose] -etcd ENDPOINTS [-etcd_prefix PREFIX]\n"
    "                   [-etcd_timeout SECONDS] [-etcd_cacert FILE [-etcd_cert FILE -etcd_key "
    "FILE]]\n"
    "                   [-bind ADDRESS] [-metrics ADDRESS:PORT]\n"
    "       atom_server -version | -help\n"
    "\n"
    "Serves a table of atoms on UDP port 4444 and TCP port 4445.\n"
    "\n"
    "  -no_fork           stay in the foreground (by default the server goes to the\n"
    "                     background once both ports are bound)\n"
    "  -quiet             no start-up notices, no traces\n"
    "  -verbose           a trace on standard output for every request and reply\n"
    "  -journal PATH      keep every association in the journal PATH too, and read\n"
    "                     it back at start-up\n"
    "  -fsync             with -journal: each record reaches the disk before any\n"
    "                     reply that reveals it\n"
    "  -bind ADDRESS      serve only this IPv4 or IPv6 address (127.0.0.1, ::1)\n"
    "                     instead of every IPv4 address\n"
    "  -max_atoms N       make no association beyond N atoms (lookups go on)\n"
    "  -metrics ADDRESS:PORT\n"
    "                     serve Prometheus metrics over HTTP at\n"
    "                     http://ADDRESS:PORT/metrics (an IPv6 address in brackets)\n"
    "  -etcd ENDPOINTS    a node of a fleet: etcd holds the table (host:port,\n"
    "                     comma-separated, an IPv6 address in brackets); read whole\n"
    "                     at start-up, then followed; not with -journal\n"
    "  -etcd_prefix PREFIX  the keys' prefix in etcd (default atoms/)\n"
    "  -etcd_timeout SECONDS  how long etcd may take to answer (default 5)\n"
    "  -etcd_cacert FILE  talk to etcd over TLS, trusting this CA\n"
    "  -etcd_cert FILE, -etcd_key FILE\n"
    "                     with -etcd_cacert: this node's client certificate and key\n"
    "  -version           print the version and exit\n"
    "  -help              print this and exit\n"
    "\n"
    "SIGHUP is ignored; SIGTERM and SIGINT end the server at once.\n";

namespace {

// The value after option argv[i], or nullptr, the message written.
const char* option_value(int argc, const char* const* argv, int& i, const char* what) {
    if (i + 1 == argc) {
        write_err("Missing %s after \"%s\"\n", what, argv[i]);
        return nullptr;
    }
    return argv[++i];
}

// Seconds, more than none and at most an hour.
bool parse_seconds(const char* text, double& seconds) {
    constexpr double most_seconds = 3600;
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    seconds = std::strtod(text, &end);
    return *end == '\0' && errno == 0 && seconds > 0 && seconds <= most_seconds;
}

// Decimal digits only, up to the 2^32 atoms the 32-bit values allow.
bool parse_atom_count(const char* text, std::size_t& count) {
    constexpr unsigned long long most_atoms = 1ull << 32;
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || n > most_atoms) return false;
    count = static_cast<std::size_t>(n);
    return true;
}

// In the fleet mode etcd holds the table: a journal would be a second
// store that disagrees with it, and a cap on one node's memory would leave
// out pairs etcd holds, which that node could then never answer.
bool etcd_options_agree(const start_options& o) {
    if (o.etcd == nullptr) {
        const char* lone = o.etcd_prefix != nullptr   ? "-etcd_prefix"
                           : o.etcd_timeout_s         ? "-etcd_timeout"
                           : o.etcd_cacert != nullptr ? "-etcd_cacert"
                           : o.etcd_cert != nullptr   ? "-etcd_cert"
                           : o.etcd_key != nullptr    ? "-etcd_key"
                                                      : nullptr;
        if (lone == nullptr) return true;
        write_err("\"%s\" needs \"-etcd ENDPOINTS\"\n", lone);
        return false;
    }
    if (o.journal != nullptr) {
        write_err("\"-journal\" cannot be used with \"-etcd\": etcd holds the table\n");
        return false;
    }
    if (o.max_atoms) {
        write_err("\"-max_atoms\" cannot be used with \"-etcd\": etcd holds the table\n");
        return false;
    }
    if ((o.etcd_cert != nullptr) != (o.etcd_key != nullptr)) {
        write_err("\"-etcd_cert\" and \"-etcd_key\" go together\n");
        return false;
    }
    if (o.etcd_cert != nullptr && o.etcd_cacert == nullptr) {
        write_err("\"-etcd_cert\" needs \"-etcd_cacert FILE\" (TLS)\n");
        return false;
    }
    return true;
}

}  // namespace

bool parse_command_line(int argc, const char* const* argv, start_options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-no_fork") == 0) {
            ++options.no_fork;
        } else if (std::strcmp(arg, "-quiet") == 0) {
            options.verbose = false;
            options.quiet = true;
        } else if (std::strcmp(arg, "-verbose") == 0) {
            options.verbose = true;
            options.quiet = false;
        } else if (std::strcmp(arg, "-journal") == 0) {
            options.journal = option_value(argc, argv, i, "path");
            if (options.journal == nullptr) return false;
        } else if (std::strcmp(arg, "-fsync") == 0) {
            options.fsync = true;
        } else if (std::strcmp(arg, "-bind") == 0) {
            const char* text = option_value(argc, argv, i, "address");
            if (text == nullptr) return false;
            socket_address a;
            if (!parse_numeric_address(text, datagram_port, a)) {
                write_err("Not a numeric IPv4 or IPv6 address: \"%s\"\n", text);
                return false;
            }
            options.bind = a;
        } else if (std::strcmp(arg, "-max_atoms") == 0) {
            const char* text = option_value(argc, argv, i, "number");
            if (text == nullptr) return false;
            std::size_t count = 0;
            if (!parse_atom_count(text, count)) {
                write_err("Not a number of atoms (0 to 4294967296): \"%s\"\n", text);
                return false;
            }
            options.max_atoms = count;
        } else if (std::strcmp(arg, "-metrics") == 0) {
            const char* text = option_value(argc, argv, i, "ADDRESS:PORT");
            if (text == nullptr) return false;
            socket_address a;
            if (!parse_address_and_port(text, a)) {
                write_err("Not ADDRESS:PORT (an IPv6 address in brackets): \"%s\"\n", text);
                return false;
            }
            options.metrics = a;
        } else if (std::strcmp(arg, "-etcd") == 0) {
            options.etcd = option_value(argc, argv, i, "endpoints");
            if (options.etcd == nullptr) return false;
        } else if (std::strcmp(arg, "-etcd_prefix") == 0) {
            options.etcd_prefix = option_value(argc, argv, i, "prefix");
            if (options.etcd_prefix == nullptr) return false;
        } else if (std::strcmp(arg, "-etcd_cacert") == 0) {
            options.etcd_cacert = option_value(argc, argv, i, "file");
            if (options.etcd_cacert == nullptr) return false;
        } else if (std::strcmp(arg, "-etcd_cert") == 0) {
            options.etcd_cert = option_value(argc, argv, i, "file");
            if (options.etcd_cert == nullptr) return false;
        } else if (std::strcmp(arg, "-etcd_key") == 0) {
            options.etcd_key = option_value(argc, argv, i, "file");
            if (options.etcd_key == nullptr) return false;
        } else if (std::strcmp(arg, "-etcd_timeout") == 0) {
            const char* text = option_value(argc, argv, i, "seconds");
            if (text == nullptr) return false;
            double seconds = 0;
            if (!parse_seconds(text, seconds)) {
                write_err("Not a time-out in seconds (more than 0, at most 3600): \"%s\"\n", text);
                return false;
            }
            options.etcd_timeout_s = seconds;
        } else if (std::strcmp(arg, "-version") == 0 || std::strcmp(arg, "--version") == 0) {
            options.version = true;
            return true;  // nothing after it matters: the server does not start
        } else if (std::strcmp(arg, "-help") == 0 || std::strcmp(arg, "--help") == 0 ||
                   std::strcmp(arg, "-h") == 0) {
            options.help = true;
            return true;
        } else {
            write_err("Unknown argument \"%s\"\n", arg);
            return false;
        }
    }
    // Syncing is a promise about the journal's writes; without a journal it
    // would promise what nothing keeps.
    if (options.fsync && options.journal == nullptr) {
        write_err("\"-fsync\" needs \"-journal PATH\"\n");
        return false;
    }
    if (!etcd_options_agree(options)) return false;
    // The page must never answer where clients speak the atoms' protocol.
    if (options.metrics) {
        const socket_address& m = *options.metrics;
        const std::uint16_t port = ntohs(
            m.family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&m.storage)->sin_port
                                  : reinterpret_cast<const sockaddr_in6*>(&m.storage)->sin6_port);
        if (port == datagram_port || port == stream_port) {
            write_err("\"-metrics\" cannot use the atoms' ports %u and %u\n", datagram_port,
                      stream_port);
            return false;
        }
    }
    return true;
}

namespace {

// Waits until fd is ready for events or the monotonic deadline passes.
bool wait_until_ready(int fd, short events, std::uint64_t deadline_ns) {
    for (;;) {
        const std::uint64_t now = monotonic_ns();
        if (now >= deadline_ns) return false;
        pollfd p{fd, events, 0};
        const int left_ms = static_cast<int>((deadline_ns - now + 999'999) / 1'000'000);
        const int n = ::poll(&p, 1, left_ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A connection that is made is only half the proof: any program can accept
// on the port, and one that does was once taken for a running server, so
// that nothing served the datagram port while scripts believed a server
// ran. Only the protocol's answer to a ping proves a server.
probe_verdict ping_over(int fd, const socket_address& address, std::uint64_t deadline_ns) {
    if (::connect(fd, address.get(), address.length) != 0) {
        if (errno != EINPROGRESS) return probe_verdict::nobody;
        // Queued and never taken (a listener that does not accept, its
        // queue full): the port is held all the same.
        if (!wait_until_ready(fd, POLLOUT, deadline_ns)) return probe_verdict::silent;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return probe_verdict::nobody;
        }
    }
    const char ping[] = {1, 'P'};
    if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ping)) {
        return probe_verdict::silent;
    }
    const char pong[] = {1, 'R'};
    char got[sizeof pong];
    std::size_t received = 0;
    while (received < sizeof got) {
        if (!wait_until_ready(fd, POLLIN, deadline_ns)) return probe_verdict::silent;
        const ssize_t n = ::recv(fd, got + received, sizeof got - received, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return probe_verdict::silent;
        received += static_cast<std::size_t>(n);
    }
    return std::memcmp(got, pong, sizeof pong) == 0 ? probe_verdict::server : probe_verdict::silent;
}

}  // namespace

probe_verdict probe_running_server(const socket_address& address, int limit_ms) {
    const std::uint64_t deadline_ns =
        monotonic_ns() + static_cast<std::uint64_t>(limit_ms) * 1'000'000u;
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        write_err(
            "Failed to create socket for ZAV atom server connection.  Not enough File "
            "Descriptors?\n");
        return probe_verdict::nobody;
    }
    const probe_verdict verdict = ping_over(fd, address, deadline_ns);
    // Nothing uses it afterwards, whatever the exchange did.
    if (::close(fd) == -1) report_system_error("close");
    return verdict;
}

namespace {

// So that each reply leaves from the address its request was sent to;
// without it replies still go out, from the address routing picks.
void ask_for_local_addresses(int datagram_socket, int family) {
    const int on = 1;
    if (family == AF_INET6) {
        if (::setsockopt(datagram_socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
            report_system_error("set IPV6_RECVPKTINFO");
        }
    } else if (::setsockopt(datagram_socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        report_system_error("set IP_PKTINFO");
    }
}

double seconds_since(std::uint64_t from_ns) {
    return static_cast<double>(monotonic_ns() - from_ns) / 1e9;
}

}  // namespace

int start_server(int argc, const char* const* argv) {
    if (!open_closed_standard_descriptors()) return 1;
    start_options options;
    if (!parse_command_line(argc, argv, options)) return 1;
    if (options.version) {
        write_out("atom_server %s\n", server_version);
        return 0;
    }
    if (options.help) {
        write_out("%s", usage_text);
        return 0;
    }
    if (options.etcd != nullptr && !fleet_mode_built) {
        write_err(
            "\"-etcd\": this atom_server was built without the fleet mode (gRPC++ and etcd's "
            ".proto files were missing at the configure)\n");
        return 1;
    }

    // The daemon outlives whatever reads its output: once a log pipe's reader
    // has gone, a message must fail quietly instead of raising SIGPIPE, which
    // would end the server. Replies use MSG_NOSIGNAL for the same reason.
    // SIGHUP has nothing to reload and would end the server, and a table kept
    // only in memory with it: operators send it out of habit, and a terminal
    // that closes sends it to a server kept in front.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGHUP, SIG_IGN) == SIG_ERR) {
        report_system_error("signal");
        return 1;
    }
    // A file-size limit (ulimit -f, LimitFSIZE=) would otherwise end the
    // server at the first write past it, journal or redirected output alike;
    // ignored, such a write fails with EFBIG, and the journal treats it as a
    // full disk.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        report_system_error("signal");
        return 1;
    }

    limit_descriptors_to_select_set();

    const socket_address datagram_address =
        options.bind ? with_port(*options.bind, datagram_port) : any_ipv4_address(datagram_port);
    const socket_address stream_address = with_port(datagram_address, stream_port);

    // Not blocking: a datagram that select saw may be dropped before the read.
    const int datagram_socket =
        ::socket(datagram_address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (datagram_socket < 0) {
        report_system_error("socket");
        return 1;
    }

    const probe_verdict probed = probe_running_server(reachable_address(stream_address));
    if (probed == probe_verdict::silent) {
        // Binding would fail or, worse, share the port: say what holds it.
        if (options.bind) {
            char host[NI_MAXHOST];
            const bool named = ::getnameinfo(options.bind->get(), options.bind->length, host,
                                             sizeof host, nullptr, 0, NI_NUMERICHOST) == 0;
            write_err("port %u on %s is held by something that does not answer\n", stream_port,
                      named ? host : "the -bind address");
        } else {
            write_err("port %u is held by something that does not answer\n", stream_port);
        }
        return 1;
    }
    if (probed == probe_verdict::server) {
        // The journal asked for is not in use then, which whoever started
        // this one must hear, -quiet or not, and a script must see.
        if (options.journal != nullptr) {
            write_err("\n\tAtom server already running: journal %s not opened\n", options.journal);
            return 1;
        }
        if (!options.quiet) write_out("\n\tAtom server already running\n");
        return 0;
    }

    // The loop never returns, so these live as long as the process. The
    // journal is read before the fork, so that a journal the server must not
    // start on gives the launching shell status 1, and before any socket is
    // served, so that no request sees a table still being filled. The
    // journal comes first, so that it outlives the commit that writes to it
    // and the outcomes that hold its failure's text.
    journal_file journal;
    atom_table atoms;
    double replay_seconds = 0;
    journal_commit commit(journal, atoms);
    if (options.journal != nullptr) {
        const std::uint64_t replay_from = monotonic_ns();
        if (!journal.open_and_replay(options.journal, options.fsync, atoms)) return 1;
        replay_seconds = seconds_since(replay_from);
        if (!options.quiet) {
            write_out("\n\tJournal %s: %llu association%s loaded\n", options.journal,
                      static_cast<unsigned long long>(journal.records_loaded()),
                      journal.records_loaded() == 1 ? "" : "s");
        }
    }
    // After the replay: a journal holds what was confirmed, and all of it
    // stays, however many atoms the cap allows now.
    if (options.max_atoms) atoms.max_atoms = *options.max_atoms;
    if (!options.quiet) {
        write_out("\n\tNo Atom server found - ");
        write_out(options.no_fork != 0 ? "Running...\n" : "Forking server to background\n");
    }
    // The launcher waits for the child's word, so that its exit status says
    // whether a server runs: the child binds the ports (the launcher never
    // holds them) and may fail doing so.
    int launcher_pipe = -1;
    if (options.no_fork == 0) {
        int ends[2];
        if (!open_readiness_pipe(ends)) return 1;
        const pid_t child = ::fork();
        if (child < 0) {
            report_system_error("fork");
            return 1;
        }
        if (child > 0) {
            ::close(ends[1]);
            return wait_for_child(ends[0], child);
        }
        ::close(ends[0]);
        launcher_pipe = ends[1];
        // Out of the launcher's session: closing the terminal that started
        // the server would otherwise send it SIGHUP and end it, table and all.
        // A child is never a process group leader, so this cannot fail but in
        // theory; should it, the server still serves.
        if (::setsid() == -1) report_system_error("setsid");
    }

    // The link to etcd runs a thread of its own, which a fork would not
    // carry over: it starts in the process that serves. The table is read
    // whole before any socket is bound, so that no request sees it half
    // filled, and the launcher and a service manager hear that the server
    // serves only afterwards; a failure reaches the launcher as status 1.
    std::unique_ptr<fleet_node> fleet;
    if (options.etcd != nullptr) {
        fleet_start_options f;
        f.endpoints = options.etcd;
        if (options.etcd_prefix != nullptr) f.prefix = options.etcd_prefix;
        if (options.etcd_timeout_s) {
            f.timeout = std::chrono::milliseconds(
                std::max<std::int64_t>(1, std::llround(*options.etcd_timeout_s * 1000)));
        }
        if (options.etcd_cacert != nullptr) f.ca_cert = options.etcd_cacert;
        if (options.etcd_cert != nullptr) f.cert = options.etcd_cert;
        if (options.etcd_key != nullptr) f.key = options.etcd_key;
        f.quiet = options.quiet;
        fleet = fleet_node::start(f, atoms);
        if (!fleet) return 1;
    }

    if (::bind(datagram_socket, datagram_address.get(), datagram_address.length) != 0) {
        report_system_error("bind");
        return 1;
    }
    ask_for_local_addresses(datagram_socket, datagram_address.family());

    server_state s;
    init_server_state(s, atoms);
    s.verbose = options.verbose;
    s.datagram_socket = datagram_socket;
    s.counters.started_at = s.clock();
    s.counters.journal_replay_seconds = replay_seconds;
    if (options.journal != nullptr) s.journal = &journal.stats();
    // Replay wrote nothing; from now on a pass's new pairs are written
    // together, before any reply that rests on them leaves.
    if (options.journal != nullptr) s.commit = &commit;
    if (const int status = open_listener(s, stream_address); status != 0) return status;
    metrics_service metrics;
    if (options.metrics) {
        const int listener = open_metrics_listener(*options.metrics);
        if (listener < 0) return 1;
        start_metrics(s, metrics, listener);
    }
    s.spare_descriptor = open_spare_descriptor();
    if (fleet) {
        s.fleet = fleet.get();
        FD_SET(fleet->wake_fd(), &s.watched_set);
    }
    FD_SET(s.datagram_socket, &s.watched_set);
    FD_SET(s.listener, &s.watched_set);
    if (launcher_pipe >= 0) tell_launcher(launcher_pipe);
    notify_service_manager();
    run_event_loop(s);
}
