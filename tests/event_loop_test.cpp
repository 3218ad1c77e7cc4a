// SPDX-License-Identifier: Apache-2.0
// Single passes of the loop over local sockets, with the server state built
// by hand: the recovery after a failed select, the listener's pause when no
// descriptor can be had for a connection, a stream client's turn and its
// bounds, and a pass whose journal commit fails.
#include "server/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "server/journal.h"
#include "server/journal_commit.h"
#include "server/stream_clients.h"
#include "tests/support/journal_files.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool set_is_clear(const fd_set& set) {
    for (int d = 0; d < FD_SETSIZE; ++d) {
        if (FD_ISSET(d, &set)) return false;
    }
    return true;
}

// A server state with an unbound datagram socket and no listener, and a way
// to add clients that are one end of a socket pair.
struct loop_fixture : testing::Test {
    atom_table atoms;
    server_state s;

    void SetUp() override {
        init_server_state(s, atoms);
        s.datagram_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s.datagram_socket, 0);
        FD_SET(s.datagram_socket, &s.watched_set);
    }
    void TearDown() override {
        for (int d = 0; d < max_clients; ++d) {
            if (slot_in_use(s, d)) ::close(d);
        }
        if (s.datagram_socket >= 0) ::close(s.datagram_socket);
    }

    // A local datagram pair stands in for the datagram socket; the test
    // keeps the peer, whom the exchange answers.
    int use_datagram_pair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, ends), 0);
        FD_CLR(s.datagram_socket, &s.watched_set);
        ::close(s.datagram_socket);
        s.datagram_socket = ends[0];
        FD_SET(s.datagram_socket, &s.watched_set);
        return ends[1];
    }

    // The server's end is recorded as a client; the test keeps the peer.
    struct client_ends {
        int server;
        int peer;
    };
    client_ends add_client() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        record_client(s, ends[0], 1);
        return {ends[0], ends[1]};
    }
};

TEST_F(loop_fixture, recovery_drops_bad_descriptor_and_closes_healthy_clients) {
    // Capturing opens files: before the bad descriptor, so none reuses it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto [server_a, peer_a] = add_client();
    const auto [server_b, peer_b] = add_client();
    // A client slot whose descriptor was closed behind the loop's back.
    const int bad = ::dup(peer_b);
    ASSERT_EQ(::close(bad), 0);
    record_client(s, bad, 1);

    run_one_pass(s);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("Select failed, fd " + std::to_string(bad) +
                       "\n is bad.  Removing from select list.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("select failed, errno "), std::string::npos) << err;
    EXPECT_NE(out.find("REmoving bad fd " + std::to_string(bad)), std::string::npos) << out;
    EXPECT_FALSE(FD_ISSET(bad, &s.watched_set));
    EXPECT_FALSE(slot_in_use(s, bad));
    for (int server_end : {server_a, server_b}) {
        EXPECT_FALSE(slot_in_use(s, server_end));
        EXPECT_FALSE(FD_ISSET(server_end, &s.watched_set));
    }
    // The healthy clients were closed: their peers see the end.
    char byte;
    EXPECT_EQ(::read(peer_a, &byte, 1), 0);
    EXPECT_EQ(::read(peer_b, &byte, 1), 0);
    EXPECT_TRUE(is_open(s.datagram_socket));
    EXPECT_TRUE(FD_ISSET(s.datagram_socket, &s.watched_set));
    ::close(peer_a);
    ::close(peer_b);

    // The next pass no longer sees the bad descriptor and times out quietly.
    fd_set again = s.watched_set;
    timeval no_wait{0, 0};
    EXPECT_EQ(::select(FD_SETSIZE, &again, nullptr, nullptr, &no_wait), 0);
}

TEST_F(loop_fixture, recovery_exits_when_only_the_listener_is_watched) {
    FD_ZERO(&s.watched_set);
    s.listener = ::dup(s.datagram_socket);
    ASSERT_EQ(::close(s.listener), 0);
    FD_SET(s.listener, &s.watched_set);
    EXPECT_EXIT(run_one_pass(s), testing::ExitedWithCode(1),
                "Bad file descriptor in select.  Failed to localize.  Exiting.\n");
    s.listener = -1;
}

// Datagrams that wait together are served in one pass, each answered, up to
// the bound; the rest wait for the next pass. A local datagram pair stands
// in for the network: the exchange answers whoever sent.
TEST_F(loop_fixture, waiting_datagrams_are_served_in_one_pass_up_to_the_bound) {
    const int peer = use_datagram_pair();
    const int roomy = 4 << 20;
    for (const int end : {s.datagram_socket, peer}) {
        ASSERT_EQ(::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy), 0);
        ASSERT_EQ(::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy), 0);
    }
    auto replies = [&] {
        int count = 0;
        char reply[16];
        for (ssize_t n; (n = ::recv(peer, reply, sizeof reply, 0)) > 0; ++count) {
            EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)), "R");
        }
        return count;
    };

    ASSERT_EQ(::send(peer, "P", 1, 0), 1);
    ASSERT_EQ(::send(peer, "Pagain", 6, 0), 6);
    run_one_pass(s);
    EXPECT_EQ(replies(), 2);

    int sent = 0;
    while (sent < max_datagrams_per_pass + 20 && ::send(peer, "P", 1, 0) == 1) ++sent;
    ASSERT_EQ(sent, max_datagrams_per_pass + 20);
    run_one_pass(s);
    EXPECT_EQ(replies(), max_datagrams_per_pass);
    run_one_pass(s);
    EXPECT_EQ(replies(), 20);
    ::close(peer);
}

std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

// Lowers the descriptor limit to the lowest free descriptor, so that no new
// one can be had, until it goes out of scope.
struct descriptors_exhausted {
    rlimit saved{};
    descriptors_exhausted() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowest_free = ::dup(0);
        EXPECT_GE(lowest_free, 0);
        ::close(lowest_free);
        const rlimit none_left{static_cast<rlim_t>(lowest_free), saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    }
    ~descriptors_exhausted() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// A listener on an abstract local address (no network at all), with one
// connection queued on it.
struct listener_fixture : loop_fixture {
    int queued = -1;

    void SetUp() override {
        loop_fixture::SetUp();
        s.monotonic_clock = fake_clock;  // nanoseconds
        fake_now = 1'000'000 * ns_per_s;
        s.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s.listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Only the family: the system picks an unused abstract name.
        ASSERT_EQ(::bind(s.listener, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address.sun_family),
                  0);
        ASSERT_EQ(::listen(s.listener, 8), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        FD_SET(s.listener, &s.watched_set);
        queued = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&address), length), 0);
    }
    void TearDown() override {
        ::close(queued);
        ::close(s.listener);
        if (s.spare_descriptor >= 0) ::close(s.spare_descriptor);
        loop_fixture::TearDown();
    }
};

TEST_F(listener_fixture, with_no_descriptor_and_no_spare_the_listener_rests_a_second) {
    const std::string why =
        "atom_server: new connections are refused while no descriptor is free (accept: Too many "
        "open files)\n";
    const std::string refused = "Cannot accept socket connection\n";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        const descriptors_exhausted none_left;
        run_one_pass(s);  // the connection finds no descriptor: rest
        EXPECT_FALSE(FD_ISSET(s.listener, &s.watched_set));
        EXPECT_EQ(select_wait_s(s), listener_pause_s);
        resume_listener_when_due(s);  // not yet
        EXPECT_FALSE(FD_ISSET(s.listener, &s.watched_set));

        fake_now += listener_pause_ns;
        run_one_pass(s);  // watched again, tried again, rests again
        EXPECT_FALSE(FD_ISSET(s.listener, &s.watched_set));
        EXPECT_EQ(s.spare_descriptor, -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "accept failedaccept failed twiceaccept failedaccept failed twice");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + why + refused);
    EXPECT_FALSE(slot_in_use(s, queued));

    // A descriptor is free: the pause ends with the spare back, and the
    // connection is taken.
    fake_now += listener_pause_ns;
    testing::internal::CaptureStderr();
    run_one_pass(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(s.spare_descriptor, 0);
    EXPECT_TRUE(FD_ISSET(s.listener, &s.watched_set));
    EXPECT_EQ(select_wait_s(s), select_timeout_s);
    int taken = -1;
    for (int d = 0; d < max_clients; ++d) {
        if (slot_in_use(s, d)) taken = d;
    }
    ASSERT_GE(taken, 0);
    EXPECT_FALSE(s.refusing_connections);

    // The next shortage is said again.
    close_client(s, taken);
    ::close(s.spare_descriptor);
    s.spare_descriptor = -1;
    const int next = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(next, reinterpret_cast<const sockaddr*>(&address), length), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        const descriptors_exhausted none_left;
        run_one_pass(s);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + why);
    ::close(next);
}

// Thousands of connections arrive while no descriptor is free, each making
// room by evicting the client heard from least recently, with one busy
// client among hundreds of silent ones. Passes are a millisecond apart on
// the monotonic clock, all within a few seconds: in whole seconds they would
// all tie, and the lowest descriptor, the busy client's (the oldest
// connection), would go first. The order of evictions is checked against a
// model: the oldest last arrival of data, the lower descriptor on a tie.
TEST_F(listener_fixture, eviction_takes_the_least_recently_heard_client_to_the_nanosecond) {
    struct client {
        int peer;
        std::int64_t heard;  // when its data last came, as the model sees it
    };
    std::map<int, client> clients;
    run_one_pass(s);  // the queued connection: the busy client, on the lowest descriptor
    int busy = -1;
    for (int d = 0; d < max_clients && busy < 0; ++d) {
        if (slot_in_use(s, d)) busy = d;
    }
    ASSERT_GE(busy, 0);
    clients[busy] = {queued, fake_now};
    queued = -1;
    constexpr int silent = 480;
    for (int i = 0; i < silent; ++i) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ASSERT_LT(ends[0], max_clients);
        record_client(s, ends[0], fake_now);
        clients[ends[0]] = {ends[1], fake_now};
    }
    // The busy client is heard from a millisecond after the others connected.
    fake_now += 1'000'000;
    ASSERT_EQ(::send(clients[busy].peer, "\x01P", 2, 0), 2);
    run_one_pass(s);
    clients[busy].heard = fake_now;
    char reply[8];
    ASSERT_EQ(::recv(clients[busy].peer, reply, sizeof reply, MSG_DONTWAIT), 2);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto connect_one = [&] {
        const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(c, 0);
        EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&address), length), 0);
        return c;
    };
    int connecting = connect_one();
    constexpr int rounds = 3000;
    int busy_evicted = 0;
    int out_of_order = 0;
    testing::internal::CaptureStdout();  // opens a file: before the shortage
    {
        const descriptors_exhausted none_left;
        for (int round = 0; round < rounds; ++round) {
            fake_now += 1'000'000;  // a millisecond
            const bool pings = round % 7 == 0;
            if (pings) {
                ASSERT_EQ(::send(clients[busy].peer, "\x01P", 2, 0), 2);
            }
            // The model: the oldest data, the lower descriptor on a tie.
            int expected = -1;
            for (const auto& [d, c] : clients) {
                if (expected < 0 || c.heard < clients[expected].heard) expected = d;
            }
            run_one_pass(s);
            // The connection took the descriptor its room was made on.
            int evicted = -1;
            for (const auto& [d, c] : clients) {
                if (slot_in_use(s, d) && s.slot(d).connected_at == fake_now) evicted = d;
            }
            ASSERT_GE(evicted, 0) << round;
            if (evicted == busy) ++busy_evicted;
            if (evicted != expected) ++out_of_order;
            ::close(clients[evicted].peer);
            clients[evicted] = {connecting, fake_now};
            if (pings && evicted != busy) {
                clients[busy].heard = fake_now;
                EXPECT_EQ(::recv(clients[busy].peer, reply, sizeof reply, MSG_DONTWAIT), 2);
            }
            connecting = connect_one();  // on the evicted peer's descriptor
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(busy_evicted, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(s.counters.evictions, static_cast<std::uint64_t>(rounds));
    std::size_t told = 0;
    for (std::size_t at = out.find("Closing oldest -> fd ");
         at != std::string::npos && told <= rounds;
         at = out.find("Closing oldest -> fd ", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, static_cast<std::size_t>(rounds));
    ::close(connecting);
    for (const auto& [d, c] : clients) ::close(c.peer);
}

// Stream clients served a turn per pass: a datagram pair stands in for the
// datagram socket, so that a test can wake a pass at will, and the clock
// moves only when told.
struct turn_fixture : loop_fixture {
    int datagram_peer = -1;

    void SetUp() override {
        loop_fixture::SetUp();
        s.monotonic_clock = fake_clock;  // nanoseconds
        fake_now = 1'000'000 * ns_per_s;
        datagram_peer = use_datagram_pair();
    }
    void TearDown() override {
        ::close(datagram_peer);
        loop_fixture::TearDown();
    }
    // A datagram that makes the next select return at once.
    void wake() { ASSERT_EQ(::send(datagram_peer, "P", 1, 0), 1); }
    std::vector<std::string> datagram_replies() {
        std::vector<std::string> got;
        char reply[128];
        for (int i = 0; i < 100; ++i) {
            const ssize_t n = ::recv(datagram_peer, reply, sizeof reply, MSG_DONTWAIT);
            if (n < 0) break;
            got.emplace_back(reply, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The reply frames waiting for the peer, read without waiting.
    static std::vector<std::string> replies(int peer) {
        std::string bytes;
        char buffer[65536];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> frames;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t length = static_cast<unsigned char>(bytes[at]);
            frames.push_back(bytes.substr(at + 1, length));
            at += 1 + length;
        }
        return frames;
    }
    static std::string frame(const std::string& body) {
        return static_cast<char>(body.size()) + body;
    }
    static void send_frames(int peer, const std::vector<std::string>& bodies) {
        std::string bytes;
        for (const std::string& b : bodies) bytes += frame(b);
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
};

// Frames sent together are read at once and served up to the bound in one
// pass; what is left is served in the next pass, though nothing more came.
TEST_F(turn_fixture, a_turn_serves_up_to_the_bound_and_the_rest_next_pass) {
    const auto [server, peer] = add_client();
    const int total = max_frames_per_pass + 36;
    send_frames(peer, std::vector<std::string>(static_cast<std::size_t>(total), "P"));
    run_one_pass(s);
    EXPECT_EQ(replies(peer).size(), static_cast<std::size_t>(max_frames_per_pass));
    EXPECT_TRUE(FD_ISSET(server, &s.pending_set));
    EXPECT_EQ(select_wait_s(s), 0);  // it is ready without more input
    run_one_pass(s);
    EXPECT_EQ(replies(peer).size(), 36u);
    EXPECT_FALSE(FD_ISSET(server, &s.pending_set));
    EXPECT_EQ(select_wait_s(s), select_timeout_s);
}

// Each client's replies come in the order of its requests, whatever else
// the pass serves; a frame cut at the end of a read waits for its rest.
TEST_F(turn_fixture, replies_keep_each_clients_order_and_a_cut_frame_waits) {
    const auto [a, peer_a] = add_client();
    const auto [b, peer_b] = add_client();
    send_frames(peer_a, {"A5 five", "Sfive", "N5", "P"});
    send_frames(peer_b, {"Sfive", "A5 other"});
    ASSERT_EQ(::send(peer_b, "\x05Sfi", 4, 0), 4);
    run_one_pass(s);
    EXPECT_EQ(replies(peer_a), (std::vector<std::string>{"N5", "Sfive", "R"}));
    EXPECT_EQ(replies(peer_b), (std::vector<std::string>{"N5", "E5 five"}));
    ASSERT_EQ(::send(peer_b, "ve", 2, 0), 2);
    run_one_pass(s);
    EXPECT_EQ(replies(peer_b), (std::vector<std::string>{"N5"}));
}

// A client that takes no replies is not read past the output bound, so it
// costs the loop nothing; once it has taken nothing for stalled_client_s it
// is closed, as a reply that could not be written always closed it.
TEST_F(turn_fixture, a_client_that_takes_nothing_is_paused_then_closed_when_stalled) {
    const auto [server, peer] = add_client();
    const int small = 4096;
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(atoms.associate(1, std::string(99, 'x')).outcome, association_outcome::accepted);
    std::string many;
    for (int i = 0; i < 4000; ++i) many += frame("N1");
    const ssize_t sent = ::send(peer, many.data(), many.size(), MSG_DONTWAIT);
    ASSERT_GT(sent, 0);
    for (int pass = 0; pass < 200 && !FD_ISSET(server, &s.paused_set); ++pass) run_one_pass(s);
    ASSERT_TRUE(FD_ISSET(server, &s.paused_set));
    EXPECT_GT(s.slot(server).unsent(), output_pause_bytes);
    EXPECT_EQ(select_wait_s(s), stalled_client_s + 1);
    const std::size_t input_left = s.slot(server).input_end - s.slot(server).input_start;

    // Passes go by; it is neither read nor served nor closed.
    fake_now += stalled_client_ns;
    wake();
    run_one_pass(s);
    EXPECT_TRUE(slot_in_use(s, server));
    EXPECT_EQ(s.slot(server).input_end - s.slot(server).input_start, input_left);

    testing::internal::CaptureStderr();
    fake_now += ns_per_s;
    wake();
    run_one_pass(s);
    fake_now += ns_per_s;
    wake();
    run_one_pass(s);
    EXPECT_FALSE(slot_in_use(s, server));
    EXPECT_FALSE(is_open(server));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "write - handle_tcp_data: Resource temporarily unavailable\n");
    ::close(peer);
}

// Lowers the size a file of this process may grow to, so that the
// journal's next write fails, until it goes out of scope.
struct file_size_limited {
    rlimit saved{};
    sighandler_t saved_handler;
    explicit file_size_limited(rlim_t size) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        saved_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
        const rlimit limit{size, saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~file_size_limited() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);
    }
};

// The counts a pass leaves behind, as the metrics page shows them.
struct pass_counts {
    std::uint64_t datagram[request_kind_count];
    std::uint64_t stream[request_kind_count];
    std::uint64_t accepted, refused, not_stored;
    bool operator==(const pass_counts&) const = default;
};

pass_counts counts_of(const server_counters& c) {
    pass_counts p{};
    for (int k = 0; k < request_kind_count; ++k) {
        p.datagram[k] = c.requests[static_cast<int>(request_transport::datagram)][k];
        p.stream[k] = c.requests[static_cast<int>(request_transport::stream)][k];
    }
    p.accepted = c.associations_accepted;
    p.refused = c.associations_refused;
    p.not_stored = c.associations_not_stored;
    return p;
}

std::ostream& operator<<(std::ostream& o, const pass_counts& p) {
    for (const auto* side : {p.datagram, p.stream}) {
        o << "{";
        for (int k = 0; k < request_kind_count; ++k) o << side[k] << " ";
        o << "} ";
    }
    return o << "accepted " << p.accepted << " refused " << p.refused << " not_stored "
             << p.not_stored;
}

// A pass whose journal write fails takes its new pairs back, and every
// outcome that rested on one is told as it now is, on either transport: a
// lookup says absent, a pair made or found already there is not stored, a
// refusal that named one names the pair that still holds the value, or is
// not stored; a refusal naming a pair kept earlier still comes, and every
// client keeps its order. The counts (the metrics page's) match what the
// clients were told, request for request.
TEST_F(turn_fixture, a_failed_commit_tells_and_counts_the_pass_as_it_now_is) {
    char dir[] = "/tmp/group_commit_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/journal";
    make_new_journal(path);
    {
        journal_file file;
        ASSERT_TRUE(file.open_and_replay(path.c_str(), false, atoms));
        journal_commit commit(file, atoms);
        s.commit = &commit;
        const auto [a, peer_a] = add_client();
        const auto [b, peer_b] = add_client();
        ASSERT_LT(a, b);  // served in this order
        send_frames(peer_a, {"A7 kept", "Skept"});
        run_one_pass(s);
        EXPECT_EQ(replies(peer_a), (std::vector<std::string>{"N7"}));
        constexpr int S = 0, N = 1, A = 2, P = 3;
        pass_counts expected{};
        expected.stream[A] = expected.stream[S] = expected.accepted = 1;
        EXPECT_EQ(counts_of(s.counters), expected);

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        {
            const file_size_limited full(static_cast<rlim_t>(st.st_size));
            // Datagrams are served first: the first "A8 lost" is theirs.
            for (const std::string d : {"A8 lost", "Slost", "N8", "A11 kept"})
                ASSERT_EQ(::send(datagram_peer, d.data(), d.size(), 0), ssize_t(d.size()));
            send_frames(peer_a, {"A8 lost", "Slost", "A9 lost", "N8", "A10 kept", "P"});
            send_frames(peer_b, {"Slost", "N8", "Skept", "A7 lost", "A12 new"});
            // Not captured: the capture's own file is held to the limit too.
            run_one_pass(s);
            EXPECT_EQ(s.last_store_report, fake_now);  // the pairs not made were reported
            EXPECT_EQ(s.unstored.count, 0u);
        }
        // "A8 lost" again was already there, "A9 lost" and "A7 lost" found
        // "lost" taken by it; 7 still holds "kept".
        EXPECT_EQ(datagram_replies(), (std::vector<std::string>{"N-1", "S", "E7 kept"}));
        EXPECT_EQ(replies(peer_a), (std::vector<std::string>{"N-1", "S", "E7 kept", "R"}));
        EXPECT_EQ(replies(peer_b), (std::vector<std::string>{"N-1", "S", "N7", "E7 kept"}));
        EXPECT_EQ(atoms.size(), 1u);
        expected.datagram[A] += 2;
        expected.datagram[S] += 1;
        expected.datagram[N] += 1;
        expected.stream[A] += 5;
        expected.stream[S] += 3;
        expected.stream[N] += 2;
        expected.stream[P] += 1;
        expected.refused += 3;     // each "E7 kept"
        expected.not_stored += 4;  // "A8 lost" twice, "A9 lost", "A12 new"
        EXPECT_EQ(counts_of(s.counters), expected);
        EXPECT_TRUE(set_is_clear(s.held_set));

        // Writes work again, and so do associations.
        send_frames(peer_a, {"A8 lost", "Slost"});
        run_one_pass(s);
        EXPECT_EQ(replies(peer_a), (std::vector<std::string>{"N8"}));
        expected.stream[A] += 1;
        expected.stream[S] += 1;
        expected.accepted += 1;
        EXPECT_EQ(counts_of(s.counters), expected);
        s.commit = nullptr;
    }
    journal_file again;
    atom_table replayed;
    ASSERT_TRUE(again.open_and_replay(path.c_str(), false, replayed));
    EXPECT_EQ(again.records_loaded(), 2u);
    EXPECT_EQ(replayed.string_to_atom("lost"), 8);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// A commit of many pairs at once writes them in as many pieces as the
// bound on a single write asks, all of them, in order.
TEST(journal_commit, many_pairs_go_out_in_pieces_and_replay_in_order) {
    char dir[] = "/tmp/group_commit_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/journal";
    make_new_journal(path);
    constexpr int pairs = 3000;
    {
        atom_table atoms;
        journal_file file;
        ASSERT_TRUE(file.open_and_replay(path.c_str(), true, atoms));
        journal_commit commit(file, atoms);
        for (int i = 0; i < pairs; ++i) {
            const std::string text = "pair " + std::to_string(i) + std::string(i % 200, '.');
            ASSERT_TRUE(atoms.associate(i, text).made);
            ASSERT_EQ(commit.stage(i, text), nullptr);
        }
        EXPECT_TRUE(commit.has_staged());
        EXPECT_TRUE(commit.commit().kept);
        EXPECT_FALSE(commit.has_staged());
    }
    atom_table replayed;
    journal_file again;
    ASSERT_TRUE(again.open_and_replay(path.c_str(), false, replayed));
    EXPECT_EQ(again.records_loaded(), static_cast<std::uint64_t>(pairs));
    for (int i = 0; i < pairs; i += 499) {
        EXPECT_EQ(replayed.string_to_atom("pair " + std::to_string(i) + std::string(i % 200, '.')),
                  i);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

}  // namespace
