// SPDX-License-Identifier: Apache-2.0
// What an operator relies on, with the real binary: a background start that
// reports failure, SIGHUP survived, -bind, -max_atoms, the metrics page and
// the readiness notification.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/journal_files.h"
#include "tests/support/server_process.h"

namespace {

// A socket address of either family, from a numeric address and a port.
struct address {
    // Zero-initialised and large enough for either family's address, so an IPv6 address fits as
    // well as an IPv4 one.
    sockaddr_storage storage{};
    // The size of the family's own address struct, which connect and bind need. It stays 0 until
    // make_address fills it in.
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

address make_address(const char* numeric, std::uint16_t port) {
    address a;
    if (std::strchr(numeric, ':') != nullptr) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, numeric, &v6.sin6_addr), 1) << numeric;
        std::memcpy(&a.storage, &v6, sizeof v6);
        a.length = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, numeric, &v4.sin_addr), 1) << numeric;
        std::memcpy(&a.storage, &v4, sizeof v4);
        a.length = sizeof v4;
    }
    return a;
}

// True only when poll reports the one descriptor ready before the limit. Poll also reports a
// hang-up or socket error as ready, so callers must still check what recv returns.
bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// One datagram to the address, one reply awaited.
std::optional<std::string> ask_datagram(const char* numeric, const std::string& request,
                                        std::chrono::milliseconds limit = 500ms) {
    // Connecting the datagram socket fixes its peer, so send needs no destination and recv takes
    // only that peer's replies. If a refusal comes back, recv returns -1 and the reply stays
    // empty.
    const address to = make_address(numeric, datagram_port);
    const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::optional<std::string> reply;
    if (::connect(fd, to.get(), to.length) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
        readable_within(fd, limit)) {
        // A datagram longer than 256 bytes is cut to 256 by recv.
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An empty datagram yields an empty string, which differs from nullopt (no reply at all).
        if (n >= 0) reply = std::string(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// A stream connection to the address; -1 when refused.
int connect_stream(const char* numeric, std::uint16_t port) {
    // The -1 lets callers test for refusal directly, e.g. to check that nothing listens on an
    // address.
    const address to = make_address(numeric, port);
    const int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, to.get(), to.length) == 0) return fd;
    ::close(fd);
    return -1;
}

// One framed request over a new connection, one framed reply awaited.
std::optional<std::string> ask_stream(const char* numeric, const std::string& request) {
    // Each call opens its own connection, so no state from an earlier request on a client
    // connection is shared.
    const int fd = connect_stream(numeric, stream_port);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> reply;
    const std::string f = frame(request);
    // MSG_NOSIGNAL makes a peer that has already closed give an error here instead of SIGPIPE
    // ending the test process.
    if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size())) {
        std::string got;
        // At most ten reads, each waiting up to a second. A request the server never answers, such
        // as an accepted association, therefore gives nullopt after one silent second.
        for (int reads = 0; reads < 10 && readable_within(fd, 1s); ++reads) {
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            // The first byte is the reply's length, read as unsigned so lengths of 128 to 255 stay
            // positive. E.g. got "\x02N7" has size 3 >= 1 + 2, so the reply is "N7"; bytes after
            // it are dropped.
            if (!got.empty() && got.size() >= 1u + static_cast<unsigned char>(got[0])) {
                reply = got.substr(1, static_cast<unsigned char>(got[0]));
                break;
            }
        }
    }
    ::close(fd);
    return reply;
}

// Pings again and again, each waiting 100 ms, until one is answered "R" or the limit passes. A
// nullopt reply never equals "R".
bool serving_at(const char* numeric, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ask_datagram(numeric, "P", 100ms) == "R") return true;
    }
    return false;
}

// Holds a port on every IPv4 address with a socket that is bound but never
// serves.
int hold_port(int type, std::uint16_t port) {
    const address any = make_address("0.0.0.0", port);
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, any.get(), any.length), 0);
    return fd;
}

// The background start: the launcher's status is the server's, and its
// message is on the launcher's standard error before the launcher exits.
TEST(operating, a_failed_background_start_exits_with_the_childs_status_and_message) {
    // The socket type and port to hold, then the launcher's expected exit status and exact
    // standard error.
    struct held_case {
        int type;
        std::uint16_t port;
        int status;
        const char* message;
    };
    // One case per transport: a held datagram port gives status 1, a held stream port status 255,
    // each with its own message.
    for (const held_case c :
         {held_case{SOCK_DGRAM, datagram_port, 1, "bind: Address already in use\n"},
          held_case{SOCK_STREAM, stream_port, 255, "Cannot bind INET socket\n"}}) {
        SCOPED_TRACE(c.message);
        // Taken before the launcher starts, so the server's bind meets it.
        const int held = hold_port(c.type, c.port);
        server_process launcher({.args = {"-quiet"}});
        EXPECT_EQ(launcher.wait_exit(), c.status);
        EXPECT_EQ(launcher.err(), c.message);
        // No server may be left behind in the background after a failed start.
        EXPECT_EQ(find_server_pid(), std::nullopt);
        ::close(held);
    }
    const int metrics_held = hold_port(SOCK_STREAM, 9100);
    server_process launcher({.args = {"-quiet", "-metrics", "127.0.0.1:9100"}});
    EXPECT_EQ(launcher.wait_exit(), 1);
    EXPECT_EQ(launcher.err(), "metrics bind: Address already in use\n");
    ::close(metrics_held);
}

// Exit 0 means serving: the first ping after it is answered, unrepeated.
TEST(operating, a_background_start_exits_0_only_once_the_server_serves) {
    // Without -no_fork this child is only the launcher, and wait_exit gives its status.
    server_process launcher({.args = {"-quiet"}});
    ASSERT_EQ(launcher.wait_exit(), 0);
    // Asked once, with no retry loop, right after the launcher exits. An answer here is what shows
    // that serving had begun by exit 0.
    EXPECT_EQ(ask_datagram("127.0.0.1", "P"), "R");
    const int fd = connect_stream("127.0.0.1", stream_port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // The server outlives its launcher, so it is found and killed here; otherwise it would keep
    // holding the ports for later tests.
    if (const auto server = find_server_pid()) kill_server_and_wait(*server);
}

TEST(operating, sighup_does_not_end_the_server) {
    // With -no_fork the child is the server itself, so pid() is the process the signals must
    // reach.
    server_process in_front({.args = {"-quiet", "-no_fork"}});
    ASSERT_TRUE(in_front.wait_until_serving());
    tcp_client c;
    ASSERT_TRUE(c.connected());
    // An association that is stored gets no reply, so nothing is awaited here.
    EXPECT_TRUE(c.send_frame("A7 seven"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(in_front.pid(), SIGHUP), 0);
    // nullopt means the server was still running 300 ms after the third signal.
    EXPECT_EQ(in_front.wait_exit(300ms), std::nullopt);
    // The reply N7 shows that the association sent before the signals survived them.
    EXPECT_EQ(c.ask("Sseven"), "N7");  // the same connection, the same table
    // Not even a log line is written to standard error for SIGHUP.
    EXPECT_EQ(in_front.err(), "");
}

TEST(operating, bind_serves_one_ipv4_address_only) {
    server_process server({.args = {"-quiet", "-no_fork", "-bind", "127.0.0.2"}});
    ASSERT_TRUE(serving_at("127.0.0.2"));
    EXPECT_EQ(ask_stream("127.0.0.2", "P"), "R");
    EXPECT_EQ(ask_datagram("127.0.0.1", "P", 300ms), std::nullopt);
    EXPECT_EQ(connect_stream("127.0.0.1", stream_port), -1);
    // The probe looks where the server is bound: a second one sees it.
    server_process second({.args = {"-no_fork", "-bind", "127.0.0.2"}});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.out(), "\n\tAtom server already running\n");
}

TEST(operating, bind_serves_ipv6_over_both_transports) {
    server_process server({.args = {"-quiet", "-no_fork", "-bind", "::1"}});
    ASSERT_TRUE(serving_at("::1"));
    // nullopt is the expected result: an association that is stored is not answered, so ask_stream
    // times out.
    EXPECT_EQ(ask_stream("::1", "A12 twelve"), std::nullopt);
    // The pair made over the stream is found by a datagram lookup on the same IPv6 address.
    EXPECT_EQ(ask_datagram("::1", "Stwelve"), "N12");
    // An atom_to_string request: N12 is answered with S and the string.
    EXPECT_EQ(ask_stream("::1", "N12"), "Stwelve");
    EXPECT_EQ(ask_datagram("127.0.0.1", "P", 300ms), std::nullopt);
    EXPECT_EQ(connect_stream("127.0.0.1", stream_port), -1);
}

// The client's --host takes what -bind takes.
TEST(operating, the_client_reaches_an_ipv6_server) {
    server_process server({.args = {"-quiet", "-no_fork", "-bind", "::1"}});
    ASSERT_TRUE(serving_at("::1"));
    // Both transports of the client must reach the IPv6 server by its numeric address.
    for (const char* transport : {"--udp", "--tcp"}) {
        const command_result ping =
            run_command({ATOM_CLIENT_PATH, transport, "--host", "::1", "ping"}, {}, 10s);
        EXPECT_EQ(ping.status, 0) << transport << ping.err;
        EXPECT_EQ(ping.out, "alive\n") << transport;
    }
    const command_result set =
        run_command({ATOM_CLIENT_PATH, "--tcp", "--host", "::1", "set", "5", "five"}, {}, 10s);
    EXPECT_EQ(set.status, 0) << set.err;
    // No transport flag here, so the pair set over TCP is read back over the client's default
    // transport.
    const command_result get =
        run_command({ATOM_CLIENT_PATH, "--host", "::1", "get", "five"}, {}, 10s);
    EXPECT_EQ(get.out, "5\n") << get.err;
}

// Each case is run with -no_fork put first, so the refusal's status is the server process's own.
TEST(operating, bad_option_values_are_refused) {
    struct bad_case {
        std::vector<std::string> args;
        const char* message;
    };
    // The accepted range for -max_atoms runs 0 to 4294967296 inclusive, so 4294967297 is the first
    // number refused. An unbracketed IPv6 address, port 0 and the atoms' own ports are all refused
    // for -metrics.
    const bad_case cases[] = {
        {{"-bind"}, "Missing address after \"-bind\"\n"},
        {{"-bind", "localhost"}, "Not a numeric IPv4 or IPv6 address: \"localhost\"\n"},
        {{"-bind", "127.0.0.1:4444"}, "Not a numeric IPv4 or IPv6 address: \"127.0.0.1:4444\"\n"},
        {{"-max_atoms", "-1"}, "Not a number of atoms (0 to 4294967296): \"-1\"\n"},
        {{"-max_atoms", "10k"}, "Not a number of atoms (0 to 4294967296): \"10k\"\n"},
        {{"-max_atoms", "4294967297"}, "Not a number of atoms (0 to 4294967296): \"4294967297\"\n"},
        {{"-max_atoms"}, "Missing number after \"-max_atoms\"\n"},
        {{"-metrics", "9100"}, "Not ADDRESS:PORT (an IPv6 address in brackets): \"9100\"\n"},
        {{"-metrics", "::1:9100"},
         "Not ADDRESS:PORT (an IPv6 address in brackets): \"::1:9100\"\n"},
        {{"-metrics", "127.0.0.1:0"},
         "Not ADDRESS:PORT (an IPv6 address in brackets): \"127.0.0.1:0\"\n"},
        {{"-metrics", "127.0.0.1:4445"},
         "\"-metrics\" cannot use the atoms' ports 4444 and 4445\n"},
        {{"-metrics", "[::1]:4444"}, "\"-metrics\" cannot use the atoms' ports 4444 and 4445\n"},
    };
    for (const bad_case& c : cases) {
        std::vector<std::string> args = {"-no_fork"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        server_process server({.args = args});
        // Every refusal exits with 1 and prints exactly one line on standard error.
        EXPECT_EQ(server.wait_exit(), 1) << c.message;
        EXPECT_EQ(server.err(), c.message);
    }
}

TEST(operating, help_prints_the_options_and_starts_nothing) {
    for (const char* help : {"-help", "--help", "-h"}) {
        // -bogus comes after the help flag and must not make the run fail.
        server_process server({.args = {"-no_fork", help, "-bogus"}});
        EXPECT_EQ(server.wait_exit(), 0) << help;
        // rfind with position 0 tests for a prefix: the usage text must come first.
        EXPECT_EQ(server.out().rfind("usage: atom_server", 0), 0u) << help;
        for (const char* option : {"-bind ADDRESS", "-max_atoms N", "-metrics ADDRESS:PORT"}) {
            EXPECT_NE(server.out().find(option), std::string::npos) << option;
        }
        EXPECT_EQ(server.err(), "");
    }
    // --version is given without -no_fork and must still exit 0 with one line on standard output.
    server_process version({.args = {"--version"}});
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.out(), std::string("atom_server ") + ATOM_SERVER_VERSION + "\n");
}

TEST(operating, max_atoms_stops_new_pairs_and_lookups_go_on) {
    // A cap of 2, so the third distinct pair is over it.
    server_process server({.args = {"-quiet", "-no_fork", "-max_atoms", "2"}});
    ASSERT_TRUE(server.wait_until_serving());
    tcp_client c;
    ASSERT_TRUE(c.connected());
    // Accepted pairs get no reply, and nor does one not stored.
    EXPECT_TRUE(c.send_frame("A1 one"));
    EXPECT_TRUE(c.send_frame("A2 two"));
    EXPECT_TRUE(c.send_frame("A3 three"));
    // The third pair was not stored, so looking up its string misses.
    EXPECT_EQ(c.ask("Sthree"), "N-1");
    // Atom 3 has no string, so the reply is S with nothing after it.
    EXPECT_EQ(c.ask("N3"), "S");
    // Re-sending a stored pair adds no atom, so the cap does not turn it away.
    EXPECT_TRUE(c.send_frame("A1 one"));  // already there: still accepted
    EXPECT_EQ(c.ask("Sone"), "N1");
    // A different string for atom 2 is refused with a reply E that names the stored pair.
    EXPECT_EQ(c.ask("A2 eins"), "E2 two");  // refusals name the pair in force
    // Only A3 failed on the cap, so the log counts one association not made.
    EXPECT_TRUE(server.wait_for_err("associate: atom limit reached: 1 association not made\n"));
}

// The journal is read back whole whatever the cap, then the cap holds.
TEST(operating, max_atoms_below_a_journal_keeps_the_journal) {
    char directory[] = "/tmp/atom_operating_XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string journal = std::string(directory) + "/atoms.journal";
    // The first server is given a new journal to write into.
    make_new_journal(journal);
    {
        server_process first({.args = {"-quiet", "-no_fork", "-journal", journal}});
        ASSERT_TRUE(first.wait_until_serving());
        tcp_client c;
        for (int v = 1; v <= 3; ++v)
            c.send_frame("A" + std::to_string(v) + " s" + std::to_string(v));
        // The answer N3 shows the last of the three pairs was stored while the first server ran.
        EXPECT_EQ(c.ask("Ss3"), "N3");
    }
    // A cap of 1 is lower than the three pairs already in the journal.
    server_process second({.args = {"-quiet", "-no_fork", "-journal", journal, "-max_atoms", "1"}});
    ASSERT_TRUE(second.wait_until_serving());
    tcp_client c;
    // The replay keeps all three pairs although the table is over the cap.
    EXPECT_EQ(c.ask("Ss3"), "N3");
    EXPECT_TRUE(c.send_frame("A4 s4"));
    // With the table already over its cap, the new pair 4 is not stored, so its lookup misses.
    EXPECT_EQ(c.ask("Ss4"), "N-1");
    // The server is stopped before the journal and directory are removed.
    second.kill_now();
    ::unlink(journal.c_str());
    ::rmdir(directory);
}

// The page's body, or nullopt; status is the response's first line.
std::optional<std::string> http_get(const char* numeric, std::uint16_t port,
                                    const std::string& request, std::string* status = nullptr) {
    // Sends the whole request and then reads until the server closes the connection, stays silent
    // for two seconds, or 1000 reads have passed.
    const int fd = connect_stream(numeric, port);
    if (fd < 0) return std::nullopt;
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        for (int reads = 0; reads < 1000 && readable_within(fd, 2s); ++reads) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // The head ends at the first blank line. A response without one gives nullopt even if bytes
    // came.
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    // E.g. "HTTP/1.1 200 OK", taken up to the first CRLF.
    if (status != nullptr) *status = got.substr(0, got.find("\r\n"));
    // The four bytes of the blank line's CRLFCRLF are skipped.
    return got.substr(head_end + 4);
}

std::string scrape_request(const char* path = "/metrics") {
    // A complete HTTP/1.1 request, with the Host header that version needs and a final blank line.
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: test\r\nAccept: text/plain\r\n\r\n";
}

// Sample lines as name{labels} -> value.
std::map<std::string, double> samples(const std::string& page) {
    std::map<std::string, double> found;
    std::size_t at = 0;
    while (at < page.size()) {
        std::size_t end = page.find('\n', at);
        if (end == std::string::npos) end = page.size();
        const std::string line = page.substr(at, end - at);
        at = end + 1;
        // Comment lines such as HELP and TYPE, and blank lines, hold no sample.
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space on the line, so everything before it, labels included,
        // becomes the key. A key repeated later in the page overwrites the earlier value.
        const std::size_t space = line.rfind(' ');
        found[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return found;
}

// Where promtool is, or empty.
std::string promtool_path() {
    // The shell builtin prints the program's path and exits non-zero when it is not found.
    const command_result found = run_command({"/bin/sh", "-c", "command -v promtool"});
    if (found.status != 0 || found.out.empty()) return {};
    return found.out.substr(0, found.out.find('\n'));
}

TEST(operating, metrics_page_moves_with_the_traffic_and_passes_promtool) {
    char directory[] = "/tmp/atom_metrics_XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string journal = std::string(directory) + "/atoms.journal";
    make_new_journal(journal);
    // -fsync makes each commit synced, and a cap of 3 lets the fourth pair be not stored.
    server_process server({.args = {"-quiet", "-no_fork", "-journal", journal, "-fsync", "-metrics",
                                    "127.0.0.1:9100", "-max_atoms", "3"}});
    ASSERT_TRUE(server.wait_until_serving());
    std::string status;
    // The counters are compared as differences from this first scrape, so whatever they counted
    // before the traffic does not matter.
    const auto before = http_get("127.0.0.1", 9100, scrape_request(), &status);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    const auto b = samples(*before);

    {
        tcp_client c;
        // Four distinct pairs against a cap of 3: pairs 1 to 3 are stored and pair 4 is not.
        for (int v = 1; v <= 4; ++v)
            c.send_frame("A" + std::to_string(v) + " m" + std::to_string(v));
        EXPECT_EQ(c.ask("A1 other"), "E1 m1");
        EXPECT_EQ(c.ask("Sm1"), "N1");
        EXPECT_EQ(c.ask("N2"), "Sm2");
        EXPECT_EQ(c.ask("Sabsent"), "N-1");
        udp_client u;
        EXPECT_EQ(u.ask("Sm3"), "N3");
        EXPECT_EQ(u.ask("N99"), "S");
        const auto after = http_get("127.0.0.1", 9100, scrape_request());
        ASSERT_TRUE(after.has_value());
        const auto a = samples(*after);
        auto moved = [&](const std::string& name) { return a.at(name) - b.at(name); };
        EXPECT_EQ(a.at("atom_server_atoms"), 3);
        EXPECT_EQ(a.at("atom_server_max_atoms"), 3);
        // Five associations: the four sent in the loop plus "A1 other".
        EXPECT_EQ(moved("atom_server_requests_total{transport=\"tcp\",kind=\"associate\"}"), 5);
        // The string_to_atom requests over TCP are Sm1 and Sabsent.
        EXPECT_EQ(moved("atom_server_requests_total{transport=\"tcp\",kind=\"string_to_atom\"}"),
                  2);
        EXPECT_EQ(moved("atom_server_requests_total{transport=\"tcp\",kind=\"atom_to_string\"}"),
                  1);
        EXPECT_EQ(moved("atom_server_requests_total{transport=\"udp\",kind=\"string_to_atom\"}"),
                  1);
        // Pairs 1 to 3 were accepted, pair 4 was not stored, and "A1 other" was refused.
        EXPECT_EQ(moved("atom_server_associations_total{outcome=\"accepted\"}"), 3);
        EXPECT_EQ(moved("atom_server_associations_total{outcome=\"not_stored\"}"), 1);
        EXPECT_EQ(moved("atom_server_associations_total{outcome=\"refused\"}"), 1);
        EXPECT_EQ(moved("atom_server_journal_records_total"), 3);
        // Three records of 12 bytes each; with the 16 bytes the journal already had, this gives
        // the size checked further down.
        EXPECT_EQ(moved("atom_server_journal_written_bytes_total"), 3 * (2 + 10));
        // The client c is still open inside this block.
        EXPECT_EQ(a.at("atom_server_stream_clients"), 1);
        EXPECT_GE(moved("atom_server_stream_connections_accepted_total"), 1);
        EXPECT_GT(a.at("atom_server_table_memory_bytes"), b.at("atom_server_table_memory_bytes"));
        EXPECT_GT(a.at("atom_server_loop_longest_pass_seconds"), 0);
        // ATOM_SERVER_VERSION is a string literal, so it joins the key at compile time; exactly
        // one such sample must exist.
        EXPECT_EQ(a.count("atom_server_build_info{version=\"" ATOM_SERVER_VERSION "\"}"), 1u);
        EXPECT_EQ(a.count("atom_server_journal_replay_seconds"), 1u);
        EXPECT_EQ(a.count("atom_server_uptime_seconds"), 1u);

        // Lookups by what they found; bytes with the frames' length bytes.
        EXPECT_EQ(moved("atom_server_lookups_total{kind=\"string_to_atom\",result=\"hit\"}"), 2);
        EXPECT_EQ(moved("atom_server_lookups_total{kind=\"string_to_atom\",result=\"miss\"}"), 1);
        EXPECT_EQ(moved("atom_server_lookups_total{kind=\"atom_to_string\",result=\"hit\"}"), 1);
        EXPECT_EQ(moved("atom_server_lookups_total{kind=\"atom_to_string\",result=\"miss\"}"), 1);
        // Each frame counts one length byte plus its text: the four "An mn" frames are 6 bytes
        // each, "A1 other" 9, "Sm1" 4, "N2" 3 and "Sabsent" 8. The replies "E1 m1", "N1", "Sm2"
        // and "N-1" are 6, 3, 4 and 4 bytes.
        EXPECT_EQ(moved("atom_server_received_bytes_total{transport=\"tcp\"}"),
                  4 * 6 + 9 + 4 + 3 + 8);
        EXPECT_EQ(moved("atom_server_sent_bytes_total{transport=\"tcp\"}"), 6 + 3 + 4 + 4);
        // Datagrams carry no length byte: "Sm3" and "N99" are 3 bytes each, and the replies
        // "N2"-style "N3" and "S" are 2 and 1.
        EXPECT_EQ(moved("atom_server_received_bytes_total{transport=\"udp\"}"), 3 + 3);
        EXPECT_EQ(moved("atom_server_sent_bytes_total{transport=\"udp\"}"), 2 + 1);
        EXPECT_EQ(a.at("atom_server_stream_connections_refused_total"), 0);

        // Each request kind's histogram holds as many as were served, its
        // buckets rising to the +Inf one.
        for (const char* labels : {"transport=\"tcp\",kind=\"associate\"",
                                   "transport=\"udp\",kind=\"atom_to_string\""}) {
            const std::string h = "atom_server_request_duration_seconds";
            const std::string requests = "atom_server_requests_total{" + std::string(labels) + "}";
            EXPECT_EQ(moved(h + "_count{" + labels + "}"), moved(requests)) << labels;
            // The buckets are cumulative, so the +Inf bucket holds every observation and equals
            // the count.
            EXPECT_EQ(a.at(h + "_bucket{" + labels + ",le=\"+Inf\"}"),
                      a.at(h + "_count{" + labels + "}"));
            // A lower bound can never hold more than a higher one.
            EXPECT_LE(a.at(h + "_bucket{" + labels + ",le=\"1e-07\"}"),
                      a.at(h + "_bucket{" + labels + ",le=\"0.001\"}"));
            EXPECT_GT(moved(h + "_sum{" + labels + "}"), 0) << labels;
        }
        // Three pairs, in one to three commits, each written and synced.
        const double commits = moved("atom_server_journal_write_duration_seconds_count");
        EXPECT_GE(commits, 1);
        EXPECT_LE(commits, 3);
        // With -fsync, each commit has exactly one sync.
        EXPECT_EQ(moved("atom_server_journal_sync_duration_seconds_count"), commits);
        EXPECT_GT(moved("atom_server_journal_sync_duration_seconds_sum"), 0);
        EXPECT_EQ(a.at("atom_server_journal_size_bytes"), 16 + 3 * 12);
        EXPECT_EQ(a.at("atom_server_journal_last_commit_success"), 1);
        EXPECT_EQ(a.at("atom_server_journal_commit_failures_total"), 0);
        EXPECT_GE(moved("atom_server_loop_pass_duration_seconds_count"), 1);

        // The process's own figures, read at the scrape.
        const double max_fds = a.at("process_max_fds");
        EXPECT_GT(max_fds, 0);
        // The cap of 1024 comes from the select set, per the server.
        EXPECT_LE(max_fds, 1024);  // lowered to the select set at start-up
        // Loose bounds: the server's sockets plus the client's and the scrape's connections.
        EXPECT_GT(a.at("process_open_fds"), 5);
        EXPECT_LT(a.at("process_open_fds"), 30);
        // All but the server's own descriptors; one client holds one now.
        EXPECT_EQ(a.at("atom_server_stream_clients_max"),
                  max_fds - (a.at("process_open_fds") - 1 - 1));
        EXPECT_GT(a.at("process_resident_memory_bytes"), 1 << 20);
        EXPECT_GE(a.at("process_virtual_memory_bytes"), a.at("process_resident_memory_bytes"));
        EXPECT_GE(a.at("process_cpu_seconds_total"), b.at("process_cpu_seconds_total"));
        // The server started within the last two minutes; the extra second allows for rounding of
        // the clock.
        const double now = static_cast<double>(std::time(nullptr));
        EXPECT_GT(a.at("process_start_time_seconds"), now - 120);
        EXPECT_LE(a.at("process_start_time_seconds"), now + 1);
    }

    const std::string promtool = promtool_path();
    // The skip comes after every other check in this test has run, so only the promtool check
    // depends on promtool being there.
    if (promtool.empty()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    const auto page = http_get("127.0.0.1", 9100, scrape_request());
    ASSERT_TRUE(page.has_value());
    // The page is given to promtool on standard input.
    const command_result check = run_command({promtool, "check", "metrics"}, *page);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Output on either stream counts, not just the exit status.
    EXPECT_EQ(check.out + check.err, "");  // not even a lint warning
    server.kill_now();
    ::unlink(journal.c_str());
    ::rmdir(directory);
}

// A journal that can take no record (the file-size limit is its size): every
// new pair is taken back, however the requests fall into passes, and the
// page counts each association as its client was told: refused when an "E"
// came, accepted when the lookup behind it found the pair, not stored when
// it found nothing. Refusals, lookups and pairs already there share the
// passes with the pairs taken back, on both transports.
TEST(operating, metrics_count_what_clients_were_told_when_the_journal_fails) {
    char directory[] = "/tmp/atom_metrics_XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string journal = std::string(directory) + "/atoms.journal";
    // The journal holds pairs 1 "one" and 2 "two" from the start, written directly rather than by
    // a server.
    write_file(journal, journal_of({{1, "one"}, {2, "two"}}));
    server_process server(
        {.args = {"-quiet", "-no_fork", "-journal", journal, "-metrics", "127.0.0.1:9100"},
         .max_file_size = static_cast<long>(read_file(journal).size())});
    ASSERT_TRUE(server.wait_until_serving());
    const auto before = http_get("127.0.0.1", 9100, scrape_request());
    ASSERT_TRUE(before.has_value());
    // Each association is followed by a lookup of its string.
    const std::vector<std::pair<std::string, std::int32_t>> associations = {
        {"new", 100}, {"new", 101}, {"other", 1}, {"one", 1},   {"one", 2},
        {"lost", 5},  {"lost", 1},  {"two", 2},   {"new", 102}, {"fresh", 103}};
    // Per-transport tallies of what the replies told, later compared with the page's counter
    // movements.
    struct told {
        int accepted = 0, refused = 0, not_stored = 0, requests = 0, hits = 0, misses = 0;
    };
    // Walks the replies in the order the requests went out. A leading E is a refusal and is passed
    // over. Then the lookup reply decides: "N" plus the pair's value means accepted, anything else
    // not stored. E.g. "one" 1 gives "N1" (accepted, a hit), and "new" 100 taken back gives "N-1"
    // (not stored, a miss).
    const auto tally = [&](const std::vector<std::string>& replies, told& t) {
        // An association's reply, if any, comes before its lookup's "N".
        std::size_t at = 0;
        for (const auto& [text, value] : associations) {
            ASSERT_LT(at, replies.size());
            if (replies[at][0] == 'E') {
                ++t.refused;
                ++at;
                ASSERT_LT(at, replies.size());
            } else if (replies[at] == "N" + std::to_string(value)) {
                ++t.accepted;
            } else {
                ++t.not_stored;
            }
            ASSERT_LT(at, replies.size());
            if (replies[at] == "N-1") {
                ++t.misses;
            } else {
                ++t.hits;
            }
            ++at;  // the lookup
        }
        // Every reply was consumed, and no reply came that no request accounts for.
        EXPECT_EQ(at, replies.size());
    };
    told tcp, udp;
    {
        tcp_client c;
        // All twenty frames go in one send, so the server may split them into passes in any way.
        std::string frames;
        for (const auto& [text, value] : associations)
            frames += frame("A" + std::to_string(value) + " " + text) + frame("S" + text);
        ASSERT_TRUE(c.send_raw(frames));
        std::vector<std::string> replies;
        // Ten lookups, and at most one refusal before each.
        for (int i = 0; i < 20; ++i) {
            const auto reply = c.read_frame();
            if (!reply) break;
            replies.push_back(*reply);
            // Refusals start with E, so ten replies starting with N mean all ten lookups have been
            // answered and reading can stop.
            if (replies.size() >= associations.size() &&
                std::count_if(replies.begin(), replies.end(), [](const std::string& r) {
                    return r[0] == 'N';
                }) == static_cast<long>(associations.size()))
                break;
        }
        tally(replies, tcp);
    }
    {
        udp_client u;
        for (const auto& [text, value] : associations) {
            // Each request is its own datagram; replies are collected until a second passes with
            // none, or twenty have come.
            u.send("A" + std::to_string(value) + " " + text);
            u.send("S" + text);
        }
        std::vector<std::string> replies;
        for (int i = 0; i < 20; ++i) {
            const auto reply = u.receive(1s);
            if (!reply) break;
            replies.push_back(*reply);
        }
        tally(replies, udp);
    }
    const auto after = http_get("127.0.0.1", 9100, scrape_request());
    ASSERT_TRUE(after.has_value());
    const auto a = samples(*after);
    const auto b = samples(*before);
    auto moved = [&](const std::string& name) { return a.at(name) - b.at(name); };
    // 1 and 2 stay as they were: every new pair was taken back.
    EXPECT_EQ(a.at("atom_server_atoms"), 2);
    // Only the pairs already stored can be accepted, since the journal takes no new record.
    EXPECT_EQ(tcp.accepted + udp.accepted, 4);  // "one" 1 and "two" 2, twice
    EXPECT_GT(tcp.not_stored + udp.not_stored, 0);
    EXPECT_EQ(moved("atom_server_associations_total{outcome=\"accepted\"}"),
              tcp.accepted + udp.accepted);
    EXPECT_EQ(moved("atom_server_associations_total{outcome=\"refused\"}"),
              tcp.refused + udp.refused);
    EXPECT_EQ(moved("atom_server_associations_total{outcome=\"not_stored\"}"),
              tcp.not_stored + udp.not_stored);
    // Lookups as their clients were told them: one that found a pair its
    // commit took back missed.
    EXPECT_EQ(moved("atom_server_lookups_total{kind=\"string_to_atom\",result=\"hit\"}"),
              tcp.hits + udp.hits);
    EXPECT_EQ(moved("atom_server_lookups_total{kind=\"string_to_atom\",result=\"miss\"}"),
              tcp.misses + udp.misses);
    EXPECT_GT(tcp.misses + udp.misses, 0);
    // The last commit had new pairs, as every one did: none was kept.
    EXPECT_EQ(a.at("atom_server_journal_last_commit_success"), 0);
    EXPECT_GT(moved("atom_server_journal_commit_failures_total"), 0);
    // Every association and every lookup is counted as a request on each transport, ten of each
    // kind.
    for (const char* transport : {"tcp", "udp"}) {
        for (const char* kind : {"associate", "string_to_atom"}) {
            EXPECT_EQ(moved(std::string("atom_server_requests_total{transport=\"") + transport +
                            "\",kind=\"" + kind + "\"}"),
                      static_cast<double>(associations.size()))
                << transport << " " << kind;
        }
    }
    server.kill_now();
    ::unlink(journal.c_str());
    ::rmdir(directory);
}

TEST(operating, the_metrics_page_answers_only_its_path_and_never_waits) {
    // The page listens on the IPv6 loopback only, which the last check relies on.
    server_process server({.args = {"-quiet", "-no_fork", "-metrics", "[::1]:9100"}});
    ASSERT_TRUE(server.wait_until_serving());
    struct request_case {
        std::string request;
        const char* status;
    };
    // A query string still reaches /metrics. The path must match exactly, so /metricsx gets 404.
    // POST gets 404. A request line without a version, plain text, and a head of more than 5000
    // bytes with no end all get 400.
    const request_case cases[] = {
        {scrape_request("/metrics?name=x"), "HTTP/1.1 200 OK"},
        {scrape_request("/"), "HTTP/1.1 404 Not Found"},
        {scrape_request("/metricsx"), "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics\n\n", "HTTP/1.1 400 Bad Request"},
        {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'x'), "HTTP/1.1 400 Bad Request"},
    };
    for (const request_case& c : cases) {
        std::string status;
        // A response needs a complete head to count, and the 5000-byte case is answered although
        // its head never ends.
        EXPECT_TRUE(http_get("::1", 9100, c.request, &status).has_value())
            << c.request.substr(0, 40);
        EXPECT_EQ(status, c.status) << c.request.substr(0, 40);
    }
    // Connections that never finish their request: the page and the atoms are
    // served all the same.
    std::vector<int> silent;
    // Eight connections each send only part of a request line and are then left open.
    for (int i = 0; i < 8; ++i) {
        const int fd = connect_stream("::1", 9100);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::send(fd, "GET /met", 8, MSG_NOSIGNAL), 8);
        silent.push_back(fd);
    }
    // The hanging page connections do not hold up the atoms' datagram service.
    EXPECT_EQ(ask_datagram("127.0.0.1", "P"), "R");
    EXPECT_TRUE(http_get("::1", 9100, scrape_request()).has_value());
    // They are closed only after both checks, so both ran while the connections were hanging.
    for (const int fd : silent) ::close(fd);
    // Only on the address given.
    EXPECT_EQ(connect_stream("127.0.0.1", 9100), -1);
    EXPECT_EQ(server.err(), "");
}

// The page's samples now; an empty map when the scrape was not answered.
std::map<std::string, double> scrape(const char* numeric = "127.0.0.1", std::uint16_t port = 9100) {
    // Returning an empty map lets callers test for an unanswered scrape with empty().
    const auto page = http_get(numeric, port, scrape_request());
    return page ? samples(*page) : std::map<std::string, double>{};
}

// With every descriptor taken by idle stream clients, a scrape is still
// answered (the page keeps one in reserve), and it says how many clients
// were evicted or refused for want of one. First the server can hold a few
// clients and more come; then it can hold none at all, and a client that
// comes is refused.
TEST(operating, a_scrape_is_answered_with_every_descriptor_taken) {
    // 40 keeps the number of clients needed to fill the server small.
    constexpr long limit = 40;
    std::uint64_t own = 0;
    {
        server_process server({.args = {"-quiet", "-no_fork", "-metrics", "127.0.0.1:9100"},
                               .max_descriptors = limit});
        ASSERT_TRUE(server.wait_until_serving());
        const auto idle = scrape();
        ASSERT_FALSE(idle.empty());
        EXPECT_EQ(idle.at("process_max_fds"), limit);
        const double capacity = idle.at("atom_server_stream_clients_max");
        ASSERT_GT(capacity, 5);
        // The server's own descriptors (the limit less the client capacity), reused below as a
        // limit that leaves room for no client.
        own = static_cast<std::uint64_t>(limit - capacity);

        const int extra = 5;
        std::vector<std::unique_ptr<tcp_client>> clients;
        // capacity + extra connections; the test expects every connect to succeed even beyond what
        // the server can hold.
        for (int i = 0; i < capacity + extra; ++i) {
            clients.push_back(std::make_unique<tcp_client>());
            ASSERT_TRUE(clients.back()->connected());
        }
        // Every connection taken, the oldest evicted for the last ones.
        std::map<std::string, double> full;
        // Accepting goes on in the server after the connects return, so scraping is retried up to
        // 50 times, 20 ms apart, until all are counted.
        for (int tries = 0; tries < 50; ++tries) {
            full = scrape();
            ASSERT_FALSE(full.empty()) << "scrape not answered at capacity, try " << tries;
            if (full.at("atom_server_stream_connections_accepted_total") >= capacity + extra) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(full.at("atom_server_stream_connections_accepted_total"), capacity + extra);
        // The clients held stay at capacity, since older ones are evicted for newer ones.
        EXPECT_EQ(full.at("atom_server_stream_clients"), capacity);
        // At least one for each client beyond the capacity; more when a
        // scrape's connection held a descriptor as a client came.
        EXPECT_GE(full.at("atom_server_stream_evictions_total"), extra);
        EXPECT_EQ(full.at("process_open_fds"), limit);  // the scrape's in the reserve's place
        // No client was refused here: making room was done by eviction.
        EXPECT_EQ(full.at("atom_server_stream_connections_refused_total"), 0);
        // Again: the reserve is back once the scrape's connection has closed.
        EXPECT_FALSE(scrape().empty());
        EXPECT_EQ(server.err(), "");
    }
    {
        // Only the server's own descriptors: no client can be held.
        server_process server({.args = {"-quiet", "-no_fork", "-metrics", "127.0.0.1:9100"},
                               .max_descriptors = static_cast<long>(own)});
        ASSERT_TRUE(server.wait_until_serving());
        tcp_client refused;
        ASSERT_TRUE(refused.connected());
        // The connect succeeds, but the server then closes the connection.
        EXPECT_TRUE(refused.closed_by_server());
        const auto page = scrape();
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(page.at("atom_server_stream_clients_max"), 0);
        EXPECT_EQ(page.at("atom_server_stream_clients"), 0);
        // Exactly one refusal: the single client above.
        EXPECT_EQ(page.at("atom_server_stream_connections_refused_total"), 1);
        // The scrape's connection takes the reserve's place, so the count does not rise above the
        // limit.
        EXPECT_EQ(page.at("process_open_fds"), static_cast<double>(own));
    }
}

// The tree's own files, found from this source file's place in it.
std::string source_file(const std::string& relative) {
    // Everything before the last "/tests/" in this file's compiled path is taken as the tree's
    // root.
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/")) + "/" + relative;
}

// Returns an empty string when the file cannot be opened.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// README's alert rules: the indented block that starts with "groups:".
std::string readme_alert_rules() {
    // The block starts at a line that is exactly four spaces and "groups:". It goes on over empty
    // lines and lines indented by four spaces, which are stripped, and ends at the first other
    // line; e.g. "      - alert: X" becomes "  - alert: X".
    std::istringstream readme(read_file(source_file("README.md")));
    std::string rules;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (!inside && line == "    groups:") inside = true;
        if (!inside) continue;
        if (!line.empty() && line.compare(0, 4, "    ") != 0) break;
        rules += (line.empty() ? line : line.substr(4)) + "\n";
    }
    return rules;
}

// The families a text names: atom_server_* and process_* words.
std::set<std::string> metric_names(const std::string& text) {
    auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
    std::set<std::string> found;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Skips starts that follow a letter or underscore, so a prefix inside a longer word, as in
        // "xatom_server_", is not taken.
        if (at > 0 && (name_char(text[at - 1]) || (text[at - 1] >= 'A' && text[at - 1] <= 'Z')))
            continue;
        for (const std::string prefix : {"atom_server_", "process_"}) {
            if (text.compare(at, prefix.size(), prefix) != 0) continue;
            std::size_t end = at + prefix.size();
            while (end < text.size() && name_char(text[end])) ++end;
            // A bare prefix with no name characters after it is not a name.
            if (end > at + prefix.size()) found.insert(text.substr(at, end - at));
        }
    }
    return found;
}

// Matches a key that equals the name or is the name followed by labels. E.g. "atom_server_atoms"
// matches "atom_server_atoms" and "atom_server_atoms{...}" but not "atom_server_atoms_total".
bool page_has(const std::map<std::string, double>& page, const std::string& name) {
    for (const auto& [sample, value] : page) {
        if (sample == name || sample.rfind(name + "{", 0) == 0) return true;
    }
    return false;
}

TEST(operating, readme_alert_rules_and_the_dashboard_name_only_what_the_page_has) {
    char directory[] = "/tmp/atom_rules_XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string journal = std::string(directory) + "/atoms.journal";
    const std::string rules_file = std::string(directory) + "/rules.yml";
    make_new_journal(journal);
    server_process server({.args = {"-quiet", "-no_fork", "-journal", journal, "-fsync", "-metrics",
                                    "127.0.0.1:9100"}});
    ASSERT_TRUE(server.wait_until_serving());
    const auto page = scrape();
    ASSERT_FALSE(page.empty());

    const std::string rules = readme_alert_rules();
    ASSERT_NE(rules, "");
    const std::set<std::string> in_rules = metric_names(rules);
    // At least three names must be found, so an empty or misread block cannot pass.
    EXPECT_EQ(in_rules.size() >= 3, true) << rules;
    for (const std::string& name : in_rules) EXPECT_TRUE(page_has(page, name)) << name;

    // The dashboard parses as JSON, and each query names only families the
    // page has.
    const command_result exprs = run_command({"/usr/bin/env", "python3", "-c",
                                              "import json, sys\n"
                                              "d = json.load(open(sys.argv[1]))\n"
                                              "assert d['title'] and d['panels']\n"
                                              "for p in d['panels']:\n"
                                              "    for t in p.get('targets', []):\n"
                                              "        print(t['expr'])\n",
                                              source_file("packaging/grafana-dashboard.json")});
    ASSERT_EQ(exprs.status, 0) << exprs.err;
    const std::set<std::string> in_dashboard = metric_names(exprs.out);
    EXPECT_GE(in_dashboard.size(), 10u);
    for (const std::string& name : in_dashboard) EXPECT_TRUE(page_has(page, name)) << name;
    // Every family the rules use must also be on the dashboard.
    for (const std::string& name : in_rules) EXPECT_EQ(in_dashboard.count(name), 1u) << name;

    const std::string promtool = promtool_path();
    if (promtool.empty()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    {
        // The block closes the stream, so the rules are flushed before promtool reads the file.
        std::ofstream out(rules_file);
        out << rules;
    }
    const command_result check = run_command({promtool, "check", "rules", rules_file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    server.kill_now();
    ::unlink(rules_file.c_str());
    ::unlink(journal.c_str());
    ::rmdir(directory);
}

// A service manager's socket, as systemd's Type=notify gives one.
TEST(operating, ready_is_sent_on_notify_socket_once_serving) {
    // The notify address is tried both as a filesystem path and as an abstract name.
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        char directory[] = "/tmp/atom_notify_XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        const std::string path =
            abstract ? "@atom_notify_test" : std::string(directory) + "/notify";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        if (abstract) a.sun_path[0] = '\0';
        const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())),
                  0);
        // Set in this process before the server starts so the child inherits it, then removed so
        // later tests' servers get none.
        ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
        server_process server({.args = {"-quiet", "-no_fork"}});
        ::unsetenv("NOTIFY_SOCKET");
        // Waits up to five seconds for the notification to arrive.
        ASSERT_TRUE(readable_within(listener, 5s));
        // The sockets are bound by now: the first ping is answered.
        EXPECT_EQ(ask_datagram("127.0.0.1", "P"), "R");
        char message[64] = {};
        // The buffer starts zeroed and one byte is kept free, so the 7 bytes received, with no
        // terminator, still compare as a C string.
        EXPECT_EQ(::recv(listener, message, sizeof message - 1, 0), 7);
        EXPECT_STREQ(message, "READY=1");
        EXPECT_EQ(server.err(), "");
        ::close(listener);
        // An abstract name leaves no file to remove.
        if (!abstract) ::unlink(path.c_str());
        ::rmdir(directory);
    }
}

}  // namespace
