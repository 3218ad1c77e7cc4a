// SPDX-License-Identifier: Apache-2.0
// atom_server nodes with -etcd against real etcd members, all on loopback
// addresses of the test's private network namespace: the nodes on
// 127.0.0.11, .12 and .13 (-bind), the members on .21, .22 and .23. A node
// reads the table before it serves, follows what etcd makes later, and
// answers from memory only what memory decides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/support/etcd_cluster.h"
#include "tests/support/fleet_nodes.h"

namespace {

TEST(fleet_node, starts_on_the_table_in_etcd_and_answers_what_memory_decides) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    ASSERT_TRUE(put_pair(cluster, "foo", 7));
    ASSERT_TRUE(put_pair(cluster, "with blank", -1));
    ASSERT_TRUE(put_pair(cluster, "minus", -2147483647 - 1));

    const long long revision = cluster.revision();
    auto node = start_node(0, cluster.endpoints(), {"-metrics", "127.0.0.11:9464"});
    ASSERT_TRUE(serving(node_addresses[0])) << node->err();
    EXPECT_TRUE(node->wait_for_out("3 associations loaded at revision " + std::to_string(revision)))
        << node->out();
    const std::string at = node_addresses[0];

    struct exchange {
        const char* request;
        std::optional<std::string> reply;  // nothing: not answered
    };
    const exchange cases[] = {
        {"Sfoo", "N7"},
        {"N7", "Sfoo"},
        {"Swith blank", "N-1"},
        {"N-2147483648", "Sminus"},
        {"A7 foo", std::nullopt},  // the pair is there: accepted, no reply
        {"A8 foo", "E7 foo"},      // refused from memory: etcd decided foo long ago
        {"A7 bar", "E7 foo"},
        {"Snope", "N-1"},  // a miss: etcd says it is absent
        {"N99", "S"},
        {"A99 new", std::nullopt},  // a new pair: etcd put it, silent
        {"Snew", "N99"},
        {"A98 new", "E99 new"},  // from memory now
        {"P", "R"},
    };
    for (const exchange& c : cases) {
        EXPECT_EQ(ask_udp(at, c.request), c.reply) << c.request;
    }
    EXPECT_EQ(cluster.value_of("atoms/s/new"), "99");
    EXPECT_EQ(cluster.value_of("atoms/v/99"), "new");

    // A stream client's replies come in the order of its requests, those
    // held for etcd included: an association, then a lookup of it, a miss
    // and a refusal etcd decides.
    const int fd = connect_stream(at);
    ASSERT_GE(fd, 0);
    const std::string frames = frame("Sfoo") + frame("A50 fifty") + frame("Sfifty") +
                               frame("Snope") + frame("A51 fifty") + frame("N7");
    ASSERT_EQ(::write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd),
              frame("N7") + frame("N50") + frame("N-1") + frame("E50 fifty") + frame("Sfoo"));
    ::close(fd);

    // The page counts what etcd decided.
    const std::string page = metrics_page("127.0.0.11");
    EXPECT_NE(page.find("atom_server_etcd_undecided_requests_total 0\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("atom_server_etcd_associations_total{outcome=\"accepted\"} 2\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("atom_server_etcd_revision_applied "), std::string::npos) << page;
    EXPECT_NE(page.find("atom_server_etcd_waiting_requests 0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("atom_server_atoms 5\n"), std::string::npos) << page;
}

// Sends every request of the list at once over UDP, each to its node, then
// reads the replies together until each has one or limit has passed: the
// requests of several nodes race in etcd.
std::vector<std::optional<std::string>> race(const std::vector<std::pair<int, std::string>>& asks,
                                             std::chrono::milliseconds limit = 2s) {
    std::vector<pollfd> fds;
    for (const auto& [node, request] : asks) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(datagram_port);
        ::inet_pton(AF_INET, node_addresses[node], &to.sin_addr);
        if (fd >= 0) {
            (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
        }
        fds.push_back({fd, POLLIN, 0});
    }
    std::vector<std::optional<std::string>> replies(asks.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t waiting = asks.size();
    constexpr int most_polls = 1000;
    for (int i = 0; i < most_polls && waiting > 0; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
            break;
        }
        for (std::size_t a = 0; a < fds.size(); ++a) {
            if (fds[a].fd < 0 || fds[a].revents == 0) continue;
            char buffer[512];
            const ssize_t n = ::recv(fds[a].fd, buffer, sizeof buffer, 0);
            if (n >= 0) replies[a] = std::string(buffer, static_cast<std::size_t>(n));
            ::close(fds[a].fd);
            fds[a].fd = -1;  // poll passes over it from now on
            --waiting;
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    return replies;
}

TEST(fleet_node, pairs_made_through_one_node_are_answered_by_all_and_one_wins_a_race) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    std::unique_ptr<server_process> nodes[3];
    for (int n = 0; n < 3; ++n) nodes[n] = start_node(n, cluster.endpoints());
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(serving(node_addresses[n])) << nodes[n]->err();

    // Made through node 0: another node's miss goes to etcd and finds it at
    // once, whether or not the watch has brought it yet.
    EXPECT_EQ(ask_udp(node_addresses[0], "A5 five", 2s), std::nullopt);
    EXPECT_EQ(ask_udp(node_addresses[0], "Sfive", 2s), "N5");
    EXPECT_EQ(ask_udp(node_addresses[1], "Sfive", 2s), "N5");
    EXPECT_EQ(ask_udp(node_addresses[2], "N5", 2s), "Sfive");

    // The same string with two values, and the same value with two strings,
    // through two nodes at once: etcd takes one, refuses the other, and every
    // node answers the same.
    const auto strings = race({{1, "A10 racer"}, {2, "A11 racer"}});
    const auto values = race({{2, "A12 left"}, {1, "A12 right"}});
    for (const auto& [replies, lookup] :
         {std::pair{strings, std::string("Sracer")}, std::pair{values, std::string("N12")}}) {
        ASSERT_EQ(replies.size(), 2u);
        // One is silent (accepted), the other refused naming the winner.
        EXPECT_NE(replies[0].has_value(), replies[1].has_value()) << lookup;
        const std::string winner = ask_udp(node_addresses[0], lookup, 2s).value_or("none");
        for (const char* at : node_addresses) EXPECT_EQ(ask_udp(at, lookup, 2s), winner) << at;
    }
    const std::string racer = ask_udp(node_addresses[0], "Sracer").value_or("");
    EXPECT_TRUE(racer == "N10" || racer == "N11") << racer;
    const auto refusal = strings[0] ? strings[0] : strings[1];
    EXPECT_EQ(refusal, "E" + racer.substr(1) + " racer");

    // Quorum lost: associations and misses get no reply (a datagram dropped,
    // a stream client closed after the replies before it); lookups that hit
    // memory go on.
    cluster.kill(1);
    cluster.kill(2);
    EXPECT_EQ(ask_udp(node_addresses[0], "A20 twenty", 8s), std::nullopt);
    EXPECT_EQ(ask_udp(node_addresses[0], "Sfive"), "N5");
    const int fd = connect_stream(node_addresses[1]);
    ASSERT_GE(fd, 0);
    const std::string frames = frame("Sfive") + frame("Sunknown") + frame("N5");
    ASSERT_EQ(::write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    EXPECT_EQ(read_to_end(fd, 10s), frame("N5"));
    ::close(fd);
    EXPECT_TRUE(nodes[0]->wait_for_err("not answered: etcd did not decide it")) << nodes[0]->err();
    ASSERT_TRUE(cluster.restart(1)) << cluster.log(1);
    ASSERT_TRUE(cluster.restart(2)) << cluster.log(2);
    // Back: what etcd decides is answered again, the same everywhere.
    bool made = false;
    for (int i = 0; i < 20 && !made; ++i) {
        (void)ask_udp(node_addresses[2], "A21 twenty-one", 2s);
        made = ask_udp(node_addresses[2], "N21", 2s) == "Stwenty-one";
    }
    EXPECT_TRUE(made) << nodes[2]->err();
    for (const char* at : node_addresses) EXPECT_EQ(ask_udp(at, "Stwenty-one", 2s), "N21") << at;

    // A node killed and started again reads the table and answers.
    ASSERT_EQ(::kill(nodes[1]->pid(), SIGKILL), 0);
    nodes[1].reset();
    nodes[1] = start_node(1, cluster.endpoints());
    ASSERT_TRUE(serving(node_addresses[1])) << nodes[1]->err();
    EXPECT_EQ(ask_udp(node_addresses[1], "Sfive"), "N5");
    EXPECT_EQ(ask_udp(node_addresses[1], "Sracer"), racer);
}

// What one stream client of each node got for a batch of pipelined requests
// ending with a ping: the reply frames, and whether the ping's "R" came (the
// node decided everything before it) or the node closed the connection first.
struct batch_replies {
    std::vector<std::string> frames;
    bool complete = false;
    bool closed = false;  // by the node, before its "R"
};

// Sends batches[n] to node n over a new stream connection, all three at
// once, runs meanwhile (a kill while the requests are in flight), then reads
// the three connections together until each has its "R", is closed, or limit
// has passed.
std::vector<batch_replies> pipeline(const std::vector<std::string> (&batches)[3],
                                    const std::function<void()>& meanwhile,
                                    std::chrono::milliseconds limit = 20s) {
    std::vector<batch_replies> got(3);
    int fds[3];
    std::string bytes[3];
    for (int n = 0; n < 3; ++n) {
        fds[n] = connect_stream(node_addresses[n]);
        std::string frames;
        for (const std::string& request : batches[n]) frames += frame(request);
        frames += frame("P");
        if (fds[n] >= 0 &&
            ::write(fds[n], frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) {
            ::close(fds[n]);
            fds[n] = -1;
        }
    }
    meanwhile();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    constexpr int most_reads = 100'000;
    for (int i = 0; i < most_reads; ++i) {
        pollfd p[3];
        int open = 0;
        for (int n = 0; n < 3; ++n) {
            p[n] = {fds[n], POLLIN, 0};
            if (fds[n] >= 0) ++open;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (open == 0 || left.count() <= 0 || ::poll(p, 3, static_cast<int>(left.count())) <= 0)
            break;
        for (int n = 0; n < 3; ++n) {
            if (fds[n] < 0 || p[n].revents == 0) continue;
            char buffer[4096];
            const ssize_t r = ::read(fds[n], buffer, sizeof buffer);
            if (r > 0) bytes[n].append(buffer, static_cast<std::size_t>(r));
            if (r <= 0 && !got[n].complete) got[n].closed = true;
            // Whole frames, up to the "R" of the ping that ends the batch.
            std::size_t at = 0;
            while (!got[n].complete && at < bytes[n].size() &&
                   bytes[n].size() - at >= 1u + static_cast<unsigned char>(bytes[n][at])) {
                const std::size_t length = static_cast<unsigned char>(bytes[n][at]);
                std::string body = bytes[n].substr(at + 1, length);
                at += 1 + length;
                if (body == "R") {
                    got[n].complete = true;
                } else {
                    got[n].frames.push_back(std::move(body));
                }
            }
            bytes[n].erase(0, at);
            if (r <= 0 || got[n].complete) {
                ::close(fds[n]);
                fds[n] = -1;
            }
        }
    }
    for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    return got;
}

// Every pair any client was told of (a lookup's answer, a refusal naming the
// pair in force), both ways: told twice, it must be told the same.
struct pairs_told {
    std::map<std::string, std::int32_t> by_string;
    std::map<std::int32_t, std::string> by_value;

    void saw(const std::string& text, std::int32_t value, const std::string& where) {
        const auto [s, new_string] = by_string.emplace(text, value);
        EXPECT_EQ(s->second, value) << "\"" << text << "\" " << where;
        const auto [v, new_value] = by_value.emplace(value, text);
        EXPECT_EQ(v->second, text) << value << " " << where;
    }
};

// Reads node n's replies to requests in their order and notes every pair
// they tell. A lookup just after the client's own association of that
// string or value waits for etcd's decision, so it always finds a pair.
void note_replies(const std::vector<std::string>& requests, const batch_replies& replies, int n,
                  pairs_told& told) {
    const std::string where = std::string("through ") + node_addresses[n];
    std::size_t f = 0;
    for (std::size_t q = 0; q < requests.size() && f < replies.frames.size(); ++q) {
        const std::string& request = requests[q];
        const std::string& reply = replies.frames[f];
        if (request[0] == 'A') {
            if (reply[0] != 'E') continue;  // accepted: no reply
            ++f;
            const std::size_t blank = reply.find(' ');
            ASSERT_NE(blank, std::string::npos) << reply;
            told.saw(reply.substr(blank + 1), std::stoi(reply.substr(1, blank - 1)), where);
            continue;
        }
        ++f;
        const bool after_own = q > 0 && requests[q - 1][0] == 'A';
        if (request[0] == 'S') {
            ASSERT_EQ(reply[0], 'N') << request << " " << where;
            const std::int32_t value = std::stoi(reply.substr(1));
            if (value == -1) {
                EXPECT_FALSE(after_own) << request << " " << where;
            } else {
                told.saw(request.substr(1), value, where);
            }
        } else {
            ASSERT_EQ(reply[0], 'S') << request << " " << where;
            if (reply.size() == 1) {
                EXPECT_FALSE(after_own) << request << " " << where;
            } else {
                told.saw(reply.substr(1), std::stoi(request.substr(1)), where);
            }
        }
    }
    EXPECT_TRUE(f == replies.frames.size()) << "replies beyond the requests " << where;
}

// A client pipelines far deeper than one turn while etcd decides: it goes
// on being served (its requests held for etcd, up to their bound), and the
// replies etcd's decisions release reach it whole and in order as it takes
// them, also when they are many times what its output buffer holds, and
// when the replies held behind the first one fill that buffer to the last
// byte a turn may leave.
TEST(fleet_node, a_pipeline_deeper_than_a_turn_is_answered_whole_and_in_order) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    const auto node = start_node(0, cluster.endpoints());
    ASSERT_TRUE(serving(node_addresses[0])) << node->err();
    // Pairs whose lookups by value get the longest reply (a frame of 101
    // bytes) and one of 56 bytes.
    const std::string longest(99, 'x');
    const std::string shorter(54, 'y');
    {
        // Over the stream: a datagram carries only 99 bytes of a request.
        std::vector<std::string> batches[3];
        batches[0] = {"A1 " + longest, "A2 " + shorter, "N1", "N2"};
        const std::vector<std::string> told = {"S" + longest, "S" + shorter};
        ASSERT_EQ(pipeline(batches, [] {})[0].frames, told) << node->err();
    }

    struct deep_case {
        const char* what;
        std::vector<std::string> requests;
        std::vector<std::string> replies;
    };
    std::vector<deep_case> cases(2);
    // Lookups of a value this client is associating wait for etcd, and are
    // then all answered at once: 800 longest replies, about 80 KB.
    cases[0].what = "800 replies released at once";
    cases[0].requests.push_back("A7 " + std::string(98, 'z'));
    for (int i = 0; i < 800; ++i) {
        cases[0].requests.push_back("N7");
        cases[0].replies.push_back("S" + std::string(98, 'z'));
    }
    for (int i = 0; i < 100; ++i) {
        cases[0].requests.push_back("A" + std::to_string(1000 + i) + " deep" + std::to_string(i));
        cases[0].requests.push_back("Sdeep" + std::to_string(i));
        cases[0].replies.push_back("N" + std::to_string(1000 + i));
    }
    // A new pair waits for etcd with the replies memory gives behind it: a
    // first turn of 64 requests leaves exactly the 4,096 bytes under which
    // the client is served again, and the next turn adds 64 of the longest.
    cases[1].what = "a full buffer behind the first held reply";
    cases[1].requests.push_back("A8 fresh");
    for (int i = 0; i < 40; ++i) {
        cases[1].requests.push_back("N1");
        cases[1].replies.push_back("S" + longest);
    }
    cases[1].requests.push_back("N2");
    cases[1].replies.push_back("S" + shorter);
    for (int i = 0; i < 22; ++i) cases[1].requests.push_back("A2 " + shorter);  // silent
    for (int i = 0; i < 64; ++i) {
        cases[1].requests.push_back("N1");
        cases[1].replies.push_back("S" + longest);
    }
    cases[1].requests.push_back("Sfresh");
    cases[1].replies.push_back("N8");

    for (const deep_case& c : cases) {
        std::vector<std::string> batches[3];
        batches[0] = c.requests;
        const std::vector<batch_replies> got = pipeline(
            batches, [] {}, 20s);
        EXPECT_TRUE(got[0].complete) << c.what << "\n" << node->err();
        EXPECT_EQ(got[0].frames, c.replies) << c.what;
    }
}

// Rounds of pipelined load through the three nodes, and what the clients
// were told. Round r's requests for node n: new pairs whose strings race
// through all three nodes (k.r.i with a value per node) and whose values
// race (the same value, a string per node), each followed by its lookup;
// and lookups of pairs told before, which memory answers.
class load_rounds {
public:
    static constexpr int pairs_per_round = 24;
    static constexpr int known_per_round = 40;

    void next_batches(std::vector<std::string> (&batches)[3]) {
        const int r = ++round_;
        for (int n = 0; n < 3; ++n) {
            std::vector<std::string>& b = batches[n];
            b.clear();
            int known = 0;
            for (const auto& [text, value] : told.by_string) {
                if (known++ == known_per_round) break;
                b.push_back("S" + text);
            }
            for (int i = 0; i < pairs_per_round; ++i) {
                const std::string text = "k." + std::to_string(r) + "." + std::to_string(i);
                const std::int32_t by_node = 100'000 * r + 3 * i + n;
                b.push_back("A" + std::to_string(by_node) + " " + text);
                b.push_back("S" + text);
                const std::int32_t shared = 100'000 * r + 50'000 + i;
                const std::string by_node_text =
                    "v." + std::to_string(shared) + "." + std::to_string(n);
                b.push_back("A" + std::to_string(shared) + " " + by_node_text);
                b.push_back("N" + std::to_string(shared));
                strings_asked_.insert({text, by_node_text});
                values_asked_.insert({by_node, shared});
            }
        }
    }

    // One round; meanwhile runs while its requests are in flight. True when
    // every node answered all of it.
    bool run(const std::function<void()>& meanwhile = [] {}) {
        std::vector<std::string> batches[3];
        next_batches(batches);
        const std::vector<batch_replies> got = pipeline(batches, meanwhile);
        bool all = true;
        for (int n = 0; n < 3; ++n) {
            note_replies(batches[n], got[n], n, told);
            all = all && got[n].complete;
        }
        return all;
    }

    // A round without a quorum: lookups of known pairs are answered from
    // memory; the first new pair gets no reply, and the node ends the
    // connection there, within about the time-out.
    void run_undecided(std::chrono::milliseconds limit) {
        std::vector<std::string> batches[3];
        next_batches(batches);
        const std::size_t known = std::min<std::size_t>(told.by_string.size(), known_per_round);
        const std::vector<batch_replies> got = pipeline(
            batches, [] {}, limit);
        for (int n = 0; n < 3; ++n) {
            EXPECT_FALSE(got[n].complete) << node_addresses[n];
            EXPECT_TRUE(got[n].closed) << node_addresses[n];
            EXPECT_EQ(got[n].frames.size(), known) << node_addresses[n];
            note_replies(batches[n], got[n], n, told);
        }
    }

    // Every pair told is on every node with its own value, both ways; every
    // string and value ever asked is answered alike by every node, and each
    // node's answers are one-to-one.
    void expect_told_everywhere() {
        ASSERT_FALSE(told.by_string.empty());
        std::vector<std::string> confirm;
        for (const auto& [text, value] : told.by_string) {
            confirm.push_back("S" + text);
            confirm.push_back("N" + std::to_string(value));
        }
        const std::vector<std::string> confirms[3] = {confirm, confirm, confirm};
        std::vector<batch_replies> got = pipeline(
            confirms, [] {}, 30s);
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(got[n].complete) << node_addresses[n];
            ASSERT_EQ(got[n].frames.size(), confirm.size()) << node_addresses[n];
            std::size_t f = 0;
            for (const auto& [text, value] : told.by_string) {
                EXPECT_EQ(got[n].frames[f++], "N" + std::to_string(value)) << node_addresses[n];
                EXPECT_EQ(got[n].frames[f++], "S" + text) << node_addresses[n];
            }
        }
        // Asked twice, so that the second answers come from what the first
        // brought into memory.
        std::vector<std::string> all;
        for (const std::string& text : strings_asked_) all.push_back("S" + text);
        for (const std::int32_t value : values_asked_) all.push_back("N" + std::to_string(value));
        const std::vector<std::string> alls[3] = {all, all, all};
        (void)pipeline(
            alls, [] {}, 30s);
        got = pipeline(
            alls, [] {}, 30s);
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(got[n].complete) << node_addresses[n];
            ASSERT_EQ(got[n].frames, got[0].frames) << node_addresses[n];
        }
        pairs_told everywhere;
        for (std::size_t q = 0; q < all.size(); ++q) {
            const std::string& reply = got[0].frames[q];
            if (all[q][0] == 'S' && reply != "N-1") {
                everywhere.saw(all[q].substr(1), std::stoi(reply.substr(1)), "S");
            } else if (all[q][0] == 'N' && reply != "S") {
                everywhere.saw(reply.substr(1), std::stoi(all[q].substr(1)), "N");
            }
        }
        // What was told under load is what every node holds.
        for (const auto& [text, value] : told.by_string) {
            EXPECT_EQ(everywhere.by_string[text], value);
        }
        EXPECT_EQ(everywhere.by_string.size(), everywhere.by_value.size());
    }

    pairs_told told;

private:
    int round_ = 0;
    std::set<std::string> strings_asked_;
    std::set<std::int32_t> values_asked_;
};

TEST(fleet_node, pairs_confirmed_under_load_survive_members_and_a_node_killed) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    std::unique_ptr<server_process> nodes[3];
    const std::vector<std::string> options = {"-etcd_timeout", "2"};
    for (int n = 0; n < 3; ++n) nodes[n] = start_node(n, cluster.endpoints(), options);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(serving(node_addresses[n])) << nodes[n]->err();

    load_rounds load;
    EXPECT_TRUE(load.run());
    EXPECT_TRUE(load.run());
    // One member killed under load, then a second: quorum is lost.
    load.run([&] { cluster.kill(0); });
    for (int i = 0; i < 3; ++i) load.run();
    ASSERT_FALSE(load.told.by_string.empty());
    // Every node has every pair told so far (a miss brings it from etcd).
    for (const auto& [text, value] : load.told.by_string) {
        for (const char* at : node_addresses)
            EXPECT_TRUE(answers(at, "S" + text, "N" + std::to_string(value), 20)) << at << text;
    }
    load.run([&] { cluster.kill(1); });
    load.run_undecided(20s);
    EXPECT_TRUE(nodes[0]->wait_for_err("not answered: etcd did not decide it")) << nodes[0]->err();

    // The members come back: new pairs are decided again through every node.
    ASSERT_TRUE(cluster.restart(0)) << cluster.log(0);
    ASSERT_TRUE(cluster.restart(1)) << cluster.log(1);
    bool decided = false;
    for (int i = 0; i < 10 && !decided; ++i) decided = load.run();
    EXPECT_TRUE(decided) << nodes[0]->err() << nodes[1]->err() << nodes[2]->err();
    // A node killed under load starts again on the table.
    load.run([&] {
        ::kill(nodes[2]->pid(), SIGKILL);
        nodes[2].reset();
    });
    nodes[2] = start_node(2, cluster.endpoints(), options);
    ASSERT_TRUE(serving(node_addresses[2])) << nodes[2]->err();
    EXPECT_TRUE(load.run());
    load.expect_told_everywhere();
}

// The revision a node's memory is a copy of, from its metrics page; -1
// when the page does not say.
long long revision_applied(const std::string& address) {
    const std::string page = metrics_page(address);
    const std::string name = "\natom_server_etcd_revision_applied ";
    const auto at = page.find(name);
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + name.size());
}

// True once the node's memory is a copy of etcd at revision or later.
bool follows_to(const std::string& address, long long revision, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    constexpr int most_tries = 1000;
    for (int i = 0; i < most_tries && std::chrono::steady_clock::now() < deadline; ++i) {
        if (revision_applied(address) >= revision) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(fleet_node, a_frozen_member_is_passed_over_and_a_frozen_quorum_decides_nothing) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    // A frozen member (SIGSTOP) is alive: its sockets take connections and
    // requests, and it answers none, unlike a killed one. The nodes list the
    // leader first, so that each has its calls and its watch on it when it
    // is frozen.
    const int leader = cluster.leader();
    ASSERT_GE(leader, 0);
    const int second = (leader + 1) % 3;
    const int third = (leader + 2) % 3;
    const std::string endpoints =
        cluster.endpoint(leader) + "," + cluster.endpoint(second) + "," + cluster.endpoint(third);
    std::unique_ptr<server_process> nodes[3];
    for (int n = 0; n < 3; ++n) {
        nodes[n] = start_node(
            n, endpoints,
            {"-etcd_timeout", "1", "-metrics", node_addresses[n] + std::string(":9464")});
    }
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(serving(node_addresses[n])) << nodes[n]->err();

    load_rounds load;
    EXPECT_TRUE(load.run());
    // The leader frozen under load: the others elect another, and the nodes'
    // calls and watches move to them. What was under way when it froze may
    // go undecided; after that, every round is decided.
    load.run([&] { cluster.freeze(leader); });
    bool decided = false;
    for (int i = 0; i < 5 && !decided; ++i) decided = load.run();
    EXPECT_TRUE(decided) << nodes[0]->err();
    EXPECT_TRUE(load.run()) << nodes[0]->err();
    // Every node follows etcd again: its watch has left the frozen member
    // (within twice the time-out, the pause before a watch begins again, and an
    // allowance for a loaded machine) and brings what the others made.
    const long long revision = cluster.revision();
    ASSERT_GT(revision, 0);
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(follows_to(node_addresses[n], revision, 4s))
            << node_addresses[n] << " at revision " << revision_applied(node_addresses[n])
            << ", etcd at " << revision;
    }

    // A second member frozen: no quorum. Associations and misses get no
    // reply within about the time-out (a stream client closed, a datagram
    // dropped); pairs in memory are still answered.
    cluster.freeze(second);
    load.run_undecided(8s);
    const auto& [known_text, known_value] = *load.told.by_string.begin();
    std::vector<std::pair<int, std::string>> datagrams;
    for (int n = 0; n < 3; ++n) {
        datagrams.insert(datagrams.end(),
                         {{n, "A7 seven"}, {n, "Snever made"}, {n, "S" + known_text}});
    }
    const auto replies = race(datagrams, 3s);
    for (std::size_t d = 0; d < datagrams.size(); ++d) {
        const std::string& request = datagrams[d].second;
        const std::optional<std::string> expected =
            request[0] == 'A' || request == "Snever made"
                ? std::nullopt
                : std::optional<std::string>("N" + std::to_string(known_value));
        EXPECT_EQ(replies[d], expected) << request << " " << node_addresses[datagrams[d].first];
    }

    // Both go on: so does every node, and nothing confirmed was lost.
    cluster.thaw(leader);
    cluster.thaw(second);
    decided = false;
    for (int i = 0; i < 10 && !decided; ++i) decided = load.run();
    EXPECT_TRUE(decided) << nodes[0]->err() << nodes[1]->err() << nodes[2]->err();
    EXPECT_TRUE(load.run());
    load.expect_told_everywhere();
}

TEST(fleet_node, a_pair_put_later_reaches_every_node_and_a_conflict_never_rebinds) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    ASSERT_TRUE(put_pair(cluster, "early", 1));
    std::unique_ptr<server_process> nodes[3];
    for (int n = 0; n < 3; ++n) nodes[n] = start_node(n, cluster.endpoints());
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(serving(node_addresses[n])) << nodes[n]->err();

    ASSERT_TRUE(put_pair(cluster, "later", 8));
    for (const char* at : node_addresses) {
        EXPECT_TRUE(answers(at, "Slater", "N8")) << at;
        EXPECT_TRUE(answers(at, "N8", "Slater", 1)) << at;
    }
    // Bound by hand to a value "later" holds: the one-to-one rule refuses it
    // in memory, and nothing is re-bound.
    ASSERT_EQ(cluster.etcdctl({"put", "atoms/s/intruder", "8"}).status, 0);
    ASSERT_TRUE(put_pair(cluster, "after", 9));
    for (int n = 0; n < 3; ++n) {
        const std::string at = node_addresses[n];
        EXPECT_TRUE(answers(at, "Safter", "N9")) << at;
        EXPECT_EQ(ask_udp(at, "N8"), "Slater") << at;
        EXPECT_EQ(ask_udp(at, "Sintruder"), std::nullopt) << at;
        EXPECT_TRUE(nodes[n]->wait_for_err("break the one-to-one rule")) << nodes[n]->err();
    }
}

TEST(fleet_node, a_watch_cut_by_a_compaction_reads_the_table_again) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    ASSERT_TRUE(put_pair(cluster, "first", 1));
    // The node talks to member 0 only, so that its watch can be made to fall
    // behind a compaction: the member goes away, the others make a pair and
    // compact, and the member comes back. The node is stopped meanwhile, so
    // that its watch resumes only once the member holds the compaction.
    auto node = start_node(0, cluster.endpoint(0));
    ASSERT_TRUE(serving(node_addresses[0])) << node->err();
    cluster.kill(0);
    ASSERT_TRUE(node->wait_for_err("the watch on etcd failed", 30s)) << node->err();
    ASSERT_EQ(::kill(node->pid(), SIGSTOP), 0);
    ASSERT_TRUE(put_pair(cluster, "during", 2));
    ASSERT_EQ(cluster.etcdctl({"compact", std::to_string(cluster.revision())}).status, 0);
    ASSERT_TRUE(cluster.restart(0)) << cluster.log(0);
    bool compacted_there = false;
    for (int i = 0; i < 100 && !compacted_there; ++i) {
        const command_result r =
            run_command({"/usr/bin/etcdctl", "--endpoints=" + cluster.endpoint(0), "get",
                         "atoms/s/first", "--rev=2", "--consistency=s"});
        compacted_there = r.err.find("compacted") != std::string::npos;
        if (!compacted_there) ::usleep(100'000);
    }
    ASSERT_EQ(::kill(node->pid(), SIGCONT), 0);
    ASSERT_TRUE(compacted_there) << cluster.log(0);

    // The watch resumes once the member answers (the link tries again every
    // half second, gRPC reconnects within a second), which a loaded machine
    // may make take a while: waited for, up to a bound, before anything is
    // asked, so that the pair made meanwhile can only have come by the new
    // read of the table, never by a miss.
    EXPECT_TRUE(node->wait_for_err("cut by a compaction", 30s)) << node->err();
    EXPECT_TRUE(node->wait_for_out("table read again at revision", 30s)) << node->out();
    EXPECT_TRUE(node->wait_for_out(", 1 new association\n")) << node->out();
    EXPECT_EQ(ask_udp(node_addresses[0], "Sduring", 2s), "N2") << node->err();
    EXPECT_EQ(ask_udp(node_addresses[0], "Sfirst", 2s), "N1");
}

TEST(fleet_node, etcd_unreachable_at_start_up_ends_the_start_naming_the_endpoints) {
    // No member runs: in front and in the background, the start fails once
    // the time-out has passed, and the launcher's status says so.
    for (const bool in_front : {true, false}) {
        launch_options o;
        o.args = {"-bind",         node_addresses[0],
                  "-etcd",         "127.0.0.21:2379,127.0.0.22:2379",
                  "-etcd_timeout", "0.3"};
        if (in_front) o.args.push_back("-no_fork");
        server_process node(o);
        EXPECT_EQ(node.wait_exit(10s), 1) << in_front;
        EXPECT_NE(node.err().find("etcd 127.0.0.21:2379,127.0.0.22:2379: the table could not be "
                                  "read within 0.3 seconds"),
                  std::string::npos)
            << node.err();
        EXPECT_EQ(ask_udp(node_addresses[0], "P"), std::nullopt);
    }
}

TEST(fleet_node, options_that_do_not_go_with_etcd_are_refused) {
    struct refusal {
        std::vector<std::string> args;
        const char* message;
    };
    const refusal cases[] = {
        {{"-etcd", "127.0.0.21:2379", "-journal", "/nonexistent"},
         "\"-journal\" cannot be used with \"-etcd\": etcd holds the table"},
        {{"-journal", "/nonexistent", "-etcd", "127.0.0.21:2379"},
         "\"-journal\" cannot be used with \"-etcd\""},
        {{"-etcd", "127.0.0.21:2379", "-max_atoms", "5"}, "\"-max_atoms\" cannot be used"},
        {{"-etcd_prefix", "x/"}, "\"-etcd_prefix\" needs \"-etcd ENDPOINTS\""},
        {{"-etcd", "127.0.0.21:2379", "-etcd_timeout", "0"}, "Not a time-out in seconds"},
        {{"-etcd", "127.0.0.21:2379", "-etcd_cacert", "/ca", "-etcd_cert", "/c"},
         "\"-etcd_cert\" and \"-etcd_key\" go together"},
        {{"-etcd", "127.0.0.21"}, "Bad etcd endpoints \"127.0.0.21\""},
        {{"-etcd"}, "Missing endpoints after \"-etcd\""},
    };
    for (const refusal& c : cases) {
        launch_options o;
        o.args = {"-no_fork"};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        server_process node(o);
        EXPECT_EQ(node.wait_exit(10s), 1) << c.message;
        EXPECT_NE(node.err().find(c.message), std::string::npos) << node.err();
    }
}

}  // namespace
