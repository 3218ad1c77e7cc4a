// SPDX-License-Identifier: Apache-2.0
// The client given several nodes: servers bound to 127.0.0.11 and 127.0.0.12
// in the test's own network namespace. A call or a pipelined load or batch
// that cannot reach the first (nobody there, or nobody answering) is served
// by the second, over both transports, from the library and from the tool;
// with every node down the answer and the exit status are those of one
// server down, and what a load counts as accepted is what a server holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "client/atom_client.h"
#include "tests/support/file_bytes.h"
#include "tests/support/lines_that_kill.h"
#include "tests/support/server_process.h"
#include "tests/support/tool_runs.h"

using namespace atom;

namespace {

const std::string first_node = "127.0.0.11";
const std::string second_node = "127.0.0.12";
const std::string both_nodes = first_node + "," + second_node;

client_options options_for(transport_kind kind, const std::string& host) {
    client_options options;
    options.transport = kind;
    options.host = host;
    options.cache = false;
    options.timeout = 2s;
    return options;
}

// A server bound to address, once it answers a ping there.
std::unique_ptr<server_process> start_node(const std::string& address,
                                           const std::string& journal = {}) {
    launch_options launch{.args = {"-no_fork", "-quiet", "-bind", address}};
    if (!journal.empty()) launch.args.insert(launch.args.end(), {"-journal", journal});
    auto server = std::make_unique<server_process>(launch);
    client_options options = options_for(transport_kind::udp, address);
    options.timeout = 50ms;
    atom_client probe(options);
    // Until the server starts, a ping is refused at once: a pause each time.
    for (int i = 0; i < 250; ++i) {
        if (probe.ping().status == atom_status::alive) return server;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

// Whether the server at host holds text bound to value, asked over TCP.
bool holds(const std::string& host, std::int32_t value, const std::string& text) {
    atom_client checker(options_for(transport_kind::tcp, host));
    const atom_answer answer = checker.string_to_atom(text);
    return answer.status == atom_status::found && answer.value == value;
}

std::string lines_of(int first, int count, const std::string& stem) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += std::to_string(i) + " " + stem + std::to_string(i) + "\n";
    }
    return text;
}

// A socket bound to host on the server's port of kind that takes requests
// and never answers: a TCP listener never accepts, yet the kernel completes
// the connections and takes what is sent.
class silent_node {
public:
    silent_node(transport_kind kind, const std::string& host) {
        fd_ = ::socket(AF_INET, kind == transport_kind::tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(kind == transport_kind::tcp ? default_tcp_port : default_udp_port);
        bound_ = fd_ >= 0 && ::inet_pton(AF_INET, host.c_str(), &self.sin_addr) == 1 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0 &&
                 (kind == transport_kind::udp || ::listen(fd_, 64) == 0);
    }
    ~silent_node() {
        if (fd_ >= 0) ::close(fd_);
    }
    silent_node(const silent_node&) = delete;
    silent_node& operator=(const silent_node&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

struct failover_test : testing::TestWithParam<transport_kind> {
    std::unique_ptr<server_process> first;
    std::unique_ptr<server_process> second;
    void SetUp() override {
        ASSERT_TRUE(first = start_node(first_node));
        ASSERT_TRUE(second = start_node(second_node));
    }
    client_options options() const { return options_for(GetParam(), both_nodes); }
    std::string transport_flag() const {
        return GetParam() == transport_kind::tcp ? "--tcp" : "--udp";
    }
};

INSTANTIATE_TEST_SUITE_P(both_transports, failover_test,
                         testing::Values(transport_kind::udp, transport_kind::tcp),
                         [](const auto& param_info) {
                             return param_info.param == transport_kind::udp ? "udp" : "tcp";
                         });

// Every call of a client that has used the first node goes to the second
// once the first is gone, and stays there when the first comes back.
TEST_P(failover_test, single_calls_go_to_the_next_node_and_stay_there) {
    atom_client client(options());
    ASSERT_EQ(client.associate(1, "one").status, atom_status::accepted);
    EXPECT_TRUE(holds(first_node, 1, "one"));
    EXPECT_FALSE(holds(second_node, 1, "one"));  // the first node in the list is asked first

    first->kill_now();
    EXPECT_EQ(client.ping().status, atom_status::alive);
    EXPECT_EQ(client.associate(2, "two").status, atom_status::accepted);
    EXPECT_TRUE(holds(second_node, 2, "two"));
    EXPECT_EQ(client.string_to_atom("two").value, 2);
    EXPECT_EQ(client.atom_to_string(2).text, "two");
    const atom_answer interned = client.intern("three");
    ASSERT_EQ(interned.status, atom_status::found) << interned.error;
    EXPECT_TRUE(holds(second_node, interned.value, "three"));
    // Asked of the second node, which never held it.
    EXPECT_EQ(client.string_to_atom("one").status, atom_status::not_found);

    ASSERT_TRUE(first = start_node(first_node));
    EXPECT_EQ(client.associate(4, "four").status, atom_status::accepted);
    EXPECT_TRUE(holds(second_node, 4, "four"));
    EXPECT_FALSE(holds(first_node, 4, "four"));

    // A new client finds the first down at once, repeated --host or a list.
    first->kill_now();
    for (const std::vector<std::string>& hosts :
         {std::vector<std::string>{"--host", both_nodes},
          std::vector<std::string>{"--host", first_node, "--host", second_node}}) {
        std::vector<std::string> args = {transport_flag(), "--timeout", "2"};
        args.insert(args.end(), hosts.begin(), hosts.end());
        for (const auto& [command, status, out] :
             {std::tuple{std::vector<std::string>{"ping"}, 0, "alive\n"},
              std::tuple{std::vector<std::string>{"set", "5", "five"}, 0, ""},
              std::tuple{std::vector<std::string>{"get", "five"}, 0, "5\n"},
              std::tuple{std::vector<std::string>{"name", "2"}, 0, "two\n"},
              std::tuple{std::vector<std::string>{"set", "6", "five"}, 1, ""}}) {
            std::vector<std::string> run = args;
            run.insert(run.end(), command.begin(), command.end());
            const command_result r = run_tool(run);
            EXPECT_EQ(r.status, status) << command[0] << "\n" << r.err;
            EXPECT_EQ(r.out, out) << command[0];
        }
    }
    EXPECT_TRUE(holds(second_node, 5, "five"));
}

// A node that takes requests and never answers is left after the time-out.
TEST_P(failover_test, a_silent_node_is_left_after_the_time_out) {
    first->kill_now();
    silent_node silent(GetParam(), first_node);
    ASSERT_TRUE(silent.bound());
    client_options o = options();
    o.timeout = 300ms;
    atom_client client(o);
    const atom_answer answer = client.associate(7, "seven");
    EXPECT_EQ(answer.status, atom_status::accepted) << answer.error;
    EXPECT_TRUE(holds(second_node, 7, "seven"));
    if (GetParam() == transport_kind::tcp) {
        // The pipelined work too: what the silent node was sent goes again
        // to the next node, and is counted once its lookups there show it.
        std::istringstream in(lines_of(100, 300, "quiet "));
        const load_summary summary = load_pairs(o, in);
        EXPECT_EQ(summary.status, atom_status::accepted) << summary.error;
        EXPECT_EQ(summary.accepted, 300u);
        EXPECT_TRUE(holds(second_node, 399, "quiet 399"));
    }
}

TEST_P(failover_test, every_node_down_is_unreachable_as_one_server_down) {
    first->kill_now();
    second->kill_now();
    atom_client client(options());
    for (const atom_answer& answer : {client.ping(), client.string_to_atom("x"),
                                      client.associate(1, "x"), client.intern("x")}) {
        EXPECT_EQ(answer.status, atom_status::unreachable) << status_name(answer.status);
        // What each node said, each named.
        EXPECT_NE(answer.error.find(first_node + ": "), std::string::npos) << answer.error;
        EXPECT_NE(answer.error.find(second_node + ": "), std::string::npos) << answer.error;
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ping"}, std::vector<std::string>{"get", "x"}}) {
        std::vector<std::string> args = {transport_flag(), "--host", both_nodes};
        args.insert(args.end(), command.begin(), command.end());
        const command_result r = run_tool(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("unreachable"), std::string::npos) << r.err;
    }
}

// Pipelined work runs over TCP whatever the single calls use.
TEST(pipelined_failover, loads_and_batches_go_to_the_next_node) {
    auto second = start_node(second_node);
    ASSERT_TRUE(second);
    std::istringstream in(lines_of(0, 2000, "piped "));
    const load_summary summary = load_pairs(options_for(transport_kind::tcp, both_nodes), in);
    EXPECT_EQ(summary.status, atom_status::accepted) << summary.error;
    EXPECT_EQ(summary.accepted, 2000u);
    EXPECT_TRUE(holds(second_node, 1999, "piped 1999"));

    std::istringstream keys("piped 5\nnobody\n");
    std::vector<atom_answer> answers;
    const batch_summary batch =
        lookup_batch(options_for(transport_kind::tcp, both_nodes), lookup_kind::string_to_atom,
                     keys, [&](std::string_view, const atom_answer& a) {
                         answers.push_back(a);
                         return true;
                     });
    EXPECT_EQ(batch.status, atom_status::found) << batch.error;
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value, 5);
    EXPECT_EQ(answers[1].status, atom_status::not_found);

    const command_result load =
        run_tool({"--host", both_nodes, "load", "--quiet"}, lines_of(3000, 500, "tool "));
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_TRUE(holds(second_node, 3499, "tool 3499"));
    const command_result get = run_tool({"--host", both_nodes, "get"}, "tool 3000\npiped 7\n");
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "3000\ttool 3000\n7\tpiped 7\n");

    second->kill_now();
    const command_result down =
        run_tool({"--host", both_nodes, "load", "--quiet"}, lines_of(0, 5, "down "));
    EXPECT_EQ(down.status, 3) << down.err;
    EXPECT_NE(down.err.find(first_node), std::string::npos) << down.err;
    const command_result unusable = run_tool({"--host", first_node + ",", "ping"});
    EXPECT_EQ(unusable.status, 2) << unusable.err;
}

// A load whose node is killed midway sends what was not settled to the next
// node: the same pair again is accepted there and its lookup confirms it.
// Every line it counts as accepted is held, with its own value, by one node
// or the other; the first node's journal keeps what it held.
TEST(pipelined_failover, a_load_that_loses_its_node_goes_on_with_the_next) {
    const std::string journal = testing::TempDir() + "failover_under_load.journal";
    ::unlink(journal.c_str());
    write_empty_journal(journal);
    constexpr int total = 6000;
    constexpr int kill_at = 3000;
    auto first = start_node(first_node, journal);
    ASSERT_TRUE(first);
    auto second = start_node(second_node);
    ASSERT_TRUE(second);
    lines_that_kill_the_server lines(total, kill_at, *first);
    std::istream in(&lines);
    std::vector<load_issue> issues;
    load_callbacks callbacks;
    callbacks.on_issue = [&](const load_issue& issue) { issues.push_back(issue); };
    const load_summary summary =
        load_pairs(options_for(transport_kind::tcp, both_nodes), in, callbacks);
    EXPECT_EQ(summary.status, atom_status::accepted) << summary.error;
    EXPECT_EQ(summary.lines, static_cast<std::size_t>(total));
    EXPECT_EQ(summary.accepted, static_cast<std::size_t>(total));
    EXPECT_TRUE(issues.empty());

    ASSERT_TRUE(first = start_node(first_node, journal));
    atom_client on_first(options_for(transport_kind::tcp, first_node));
    atom_client on_second(options_for(transport_kind::tcp, second_node));
    std::size_t held_by_second = 0;
    for (int i = 0; i < total; ++i) {
        const std::string text = "under load " + std::to_string(i);
        bool held = false;
        for (atom_client* node : {&on_first, &on_second}) {
            const atom_answer now = node->string_to_atom(text);
            if (now.status == atom_status::found) {
                EXPECT_EQ(now.value, i) << text;
                held = true;
                if (node == &on_second) ++held_by_second;
            } else {
                EXPECT_EQ(now.status, atom_status::not_found) << text << ": " << now.error;
            }
        }
        EXPECT_TRUE(held) << text;
    }
    EXPECT_GT(held_by_second, 0u);
    ::unlink(journal.c_str());
}

}  // namespace
