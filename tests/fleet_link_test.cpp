// SPDX-License-Identifier: Apache-2.0
// The link to etcd against real etcd members on loopback: what it reports is
// what etcd decided, and when etcd cannot decide, a failure, never an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "fleet/etcd_link.h"
#include "tests/support/etcd_cluster.h"

namespace {

using fleet::atom_pair;
using fleet::etcd_link;
using fleet::link_result;
using kind = fleet::pair_outcome::kind;

// The link's results, waited for one at a time by type and tag.
class results {
public:
    explicit results(etcd_link& link) : link_(link) {}

    template <class T>
    std::optional<T> next(std::uint64_t tag, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        constexpr int most_waits = 10000;
        for (int i = 0; i < most_waits; ++i) {
            for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
                const T* found = std::get_if<T>(&*it);
                if (found != nullptr && found->tag == tag) {
                    T taken = std::move(*std::get_if<T>(&*it));
                    backlog_.erase(it);
                    return taken;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{link_.wake_fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            for (link_result& r : link_.take_results()) backlog_.push_back(std::move(r));
        }
        ADD_FAILURE() << "no result for tag " << tag;
        return std::nullopt;
    }

    // Watched pairs of tag until `pair` is among them.
    bool watch_delivers(std::uint64_t tag, const atom_pair& pair) {
        constexpr int most_results = 100;
        for (int i = 0; i < most_results; ++i) {
            const auto w = next<fleet::watched_pairs>(tag);
            if (!w) return false;
            if (std::find(w->pairs.begin(), w->pairs.end(), pair) != w->pairs.end()) return true;
        }
        return false;
    }

    // Every page of a load: the pairs, and whether all came at one revision.
    std::vector<atom_pair> load(std::uint64_t tag, bool& one_revision) {
        std::vector<atom_pair> pairs;
        std::set<std::int64_t> revisions;
        constexpr int most_pages = 1000;
        for (int i = 0; i < most_pages; ++i) {
            const auto page = next<fleet::table_page>(tag);
            if (!page) break;
            EXPECT_FALSE(page->why) << page->why.detail;
            revisions.insert(page->revision);
            pairs.insert(pairs.end(), page->pairs.begin(), page->pairs.end());
            if (page->last) break;
        }
        one_revision = revisions.size() == 1;
        return pairs;
    }

private:
    etcd_link& link_;
    std::deque<link_result> backlog_;
};

std::unique_ptr<etcd_link> start_link(const etcd_cluster& cluster, fleet::link_options options) {
    options.endpoints = cluster.endpoint_list();
    std::string error;
    auto link = etcd_link::start(options, error);
    EXPECT_TRUE(link) << error;
    return link;
}

struct expected_outcome {
    atom_pair asked;
    kind what;
    atom_pair in_force;
};

void expect_outcomes(const fleet::association_result& r, const std::vector<expected_outcome>& e) {
    ASSERT_EQ(r.outcomes.size(), e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(r.asked[i], e[i].asked) << i;
        EXPECT_EQ(r.outcomes[i].what, e[i].what)
            << i << " " << e[i].asked.text << ": " << r.outcomes[i].why.detail;
        if (e[i].what != kind::failed) {
            EXPECT_EQ(r.outcomes[i].in_force, e[i].in_force) << i;
        }
    }
}

std::vector<atom_pair> pairs_of(const std::vector<expected_outcome>& e) {
    std::vector<atom_pair> pairs;
    for (const expected_outcome& o : e) pairs.push_back(o.asked);
    return pairs;
}

TEST(fleet_link, associations_are_what_etcd_decides) {
    // Both forms of the transaction: reads of the keys in its Else branch,
    // and (as a bulk move sends them) without, read back after compares fail.
    for (const bool read_back_in_txn : {true, false}) {
        SCOPED_TRACE(read_back_in_txn ? "reads in the transaction" : "reads after it");
        etcd_cluster cluster(1);
        ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
        // Four pairs a transaction, so that a batch spans several.
        auto link = start_link(cluster, {.max_txn_ops = 8, .read_back_in_txn = read_back_in_txn});
        ASSERT_TRUE(link);
        results got(*link);

        const std::vector<expected_outcome> first = {
            {{"a", 1}, kind::accepted, {"a", 1}},
            {{"b", 2}, kind::accepted, {"b", 2}},
        };
        link->associate(1, pairs_of(first));
        const auto r1 = got.next<fleet::association_result>(1);
        ASSERT_TRUE(r1);
        expect_outcomes(*r1, first);
        EXPECT_EQ(cluster.value_of("atoms/s/a"), "1");
        EXPECT_EQ(cluster.value_of("atoms/v/2"), "b");

        // Conflicts both ways and the same pair again, beside new pairs in the
        // same transactions, which are settled after the compares fail; pairs
        // that share a key within the batch are decided in the order asked.
        const std::vector<expected_outcome> second = {
            {{"x", 10}, kind::accepted, {"x", 10}},     {{"a", 1}, kind::accepted, {"a", 1}},
            {{"a", 5}, kind::string_taken, {"a", 1}},   {{"c", 2}, kind::value_taken, {"b", 2}},
            {{"y", 11}, kind::accepted, {"y", 11}},     {{"x", 10}, kind::accepted, {"x", 10}},
            {{"z", 12}, kind::accepted, {"z", 12}},     {{"w", 10}, kind::value_taken, {"x", 10}},
            {{"y", 13}, kind::string_taken, {"y", 11}}, {{"", -7}, kind::accepted, {"", -7}},
        };
        link->associate(2, pairs_of(second));
        const auto r2 = got.next<fleet::association_result>(2);
        ASSERT_TRUE(r2);
        expect_outcomes(*r2, second);
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, std::string>>{{"atoms/s/x", "10"},
                                                              {"atoms/v/11", "y"},
                                                              {"atoms/s/z", "12"},
                                                              {"atoms/s/", "-7"},
                                                              {"atoms/s/c", ""},
                                                              {"atoms/v/5", ""},
                                                              {"atoms/s/w", ""},
                                                              {"atoms/v/13", ""},
                                                              {"atoms/s/a", "1"}}) {
            EXPECT_EQ(cluster.value_of(key), value) << key;
        }
    }
}

TEST(fleet_link, lookups_paged_load_and_watch) {
    etcd_cluster cluster(1);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    auto link = start_link(cluster, {.prefix = "t/", .page_size = 7});
    ASSERT_TRUE(link);
    results got(*link);

    constexpr int count = 300;  // more than one transaction holds
    std::vector<atom_pair> pairs;
    for (int i = 0; i < count; ++i) pairs.push_back({"k" + std::to_string(i), 1000 + i});
    link->associate(1, pairs);
    const auto made = got.next<fleet::association_result>(1);
    ASSERT_TRUE(made);
    for (const auto& o : made->outcomes) ASSERT_EQ(o.what, kind::accepted) << o.why.detail;

    // Misses, by string and by value, more than one transaction's worth.
    std::vector<fleet::lookup_key> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(i % 2 == 0 ? fleet::lookup_key{false, "k" + std::to_string(i), 0}
                                  : fleet::lookup_key{true, "", 1000 + i});
    }
    keys.push_back({false, "absent", 0});
    keys.push_back({true, "", 7});
    link->look_up(2, keys);
    const auto found = got.next<fleet::lookup_result>(2);
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->why) << found->why.detail;
    ASSERT_EQ(found->answers.size(), keys.size());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(found->answers[static_cast<std::size_t>(i)].what,
                  fleet::lookup_answer::kind::found);
        EXPECT_EQ(found->answers[static_cast<std::size_t>(i)].pair,
                  pairs[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(found->answers[count].what, fleet::lookup_answer::kind::absent);
    EXPECT_EQ(found->answers[count + 1].what, fleet::lookup_answer::kind::absent);

    // A pair under another prefix is not the table's.
    ASSERT_EQ(cluster.etcdctl({"put", "atoms/s/other", "5"}).status, 0);
    link->load_table(3);
    bool one_revision = false;
    std::vector<atom_pair> loaded = got.load(3, one_revision);
    EXPECT_TRUE(one_revision);
    auto by_text = [](const atom_pair& l, const atom_pair& r) { return l.text < r.text; };
    std::sort(loaded.begin(), loaded.end(), by_text);
    std::sort(pairs.begin(), pairs.end(), by_text);
    EXPECT_EQ(loaded, pairs);

    // The watch follows: a pair put with etcdctl in the documented layout,
    // then one made through the link.
    const command_result put = cluster.etcdctl({"put", "t/s/from etcdctl", "42"});
    ASSERT_EQ(put.status, 0) << put.err;
    ASSERT_EQ(cluster.etcdctl({"put", "t/v/42", "from etcdctl"}).status, 0);
    EXPECT_TRUE(got.watch_delivers(3, {"from etcdctl", 42}));
    link->associate(4, {{"new", 43}});
    ASSERT_TRUE(got.next<fleet::association_result>(4));
    EXPECT_TRUE(got.watch_delivers(3, {"new", 43}));
}

TEST(fleet_link, compaction_is_reported_and_a_new_load_recovers) {
    etcd_cluster cluster(1);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    auto link = start_link(cluster, {});
    ASSERT_TRUE(link);
    results got(*link);
    link->associate(1, {{"p1", 1}});
    ASSERT_TRUE(got.next<fleet::association_result>(1));
    const long long early = cluster.revision();
    link->associate(2, {{"p2", 2}});
    link->associate(3, {{"p3", 3}});
    ASSERT_TRUE(got.next<fleet::association_result>(2));
    ASSERT_TRUE(got.next<fleet::association_result>(3));
    const long long now = cluster.revision();
    ASSERT_EQ(cluster.etcdctl({"compact", std::to_string(now)}).status, 0);

    // A watch from before the compaction cannot be had.
    link->watch_from(4, early);
    const auto cut = got.next<fleet::watched_pairs>(4);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->why.kind, fleet::failure_kind::compacted) << cut->why.detail;

    link->load_table(5);
    bool one_revision = false;
    EXPECT_EQ(got.load(5, one_revision).size(), 3u);
    link->associate(6, {{"p4", 4}});
    ASSERT_TRUE(got.next<fleet::association_result>(6));
    EXPECT_TRUE(got.watch_delivers(5, {"p4", 4}));
}

// A member whose machine takes connections and never answers: a socket that
// listens and accepts nothing (the kernel completes the handshakes).
class silent_member {
public:
    explicit silent_member(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(2379);
        listening_ = ::inet_pton(AF_INET, address, &at.sin_addr) == 1 &&
                     ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                     ::listen(fd_, 64) == 0;
    }
    ~silent_member() {
        if (fd_ >= 0) ::close(fd_);
    }
    silent_member(const silent_member&) = delete;
    silent_member& operator=(const silent_member&) = delete;
    bool listening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
};

// The first endpoint hangs: each request goes on to the member that answers
// within its time-out, instead of spending all of it on the silent one.
TEST(fleet_link, a_silent_member_is_passed_over) {
    etcd_cluster cluster(1);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    silent_member silent("127.0.0.30");
    ASSERT_TRUE(silent.listening());
    fleet::link_options options{.timeout = 3s};
    options.endpoints = {"127.0.0.30:2379", cluster.endpoint(0)};
    std::string error;
    auto link = etcd_link::start(options, error);
    ASSERT_TRUE(link) << error;
    results got(*link);

    link->associate(1, {{"past silence", 1}});
    const auto r1 = got.next<fleet::association_result>(1);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->outcomes[0].what, kind::accepted) << r1->outcomes[0].why.detail;
    link->look_up(2, {{false, "past silence", 0}});
    const auto r2 = got.next<fleet::lookup_result>(2);
    ASSERT_TRUE(r2);
    ASSERT_FALSE(r2->why) << r2->why.detail;
    EXPECT_EQ(r2->answers[0].what, fleet::lookup_answer::kind::found);
}

TEST(fleet_link, members_killed) {
    etcd_cluster cluster(3);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0) << cluster.log(1) << cluster.log(2);
    // Long enough for the two members left to elect a leader (one to two
    // election time-outs) on a busy machine.
    auto link = start_link(cluster, {.timeout = 5s});
    ASSERT_TRUE(link);
    results got(*link);
    link->associate(1, {{"before", 1}});
    const auto r1 = got.next<fleet::association_result>(1);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->outcomes[0].what, kind::accepted);
    link->load_table(2);
    bool one_revision = false;
    got.load(2, one_revision);

    // The member the link talks to goes: the others decide.
    cluster.kill(0);
    link->associate(3, {{"one down", 2}});
    const auto r3 = got.next<fleet::association_result>(3);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->outcomes[0].what, kind::accepted) << r3->outcomes[0].why.detail;
    link->look_up(4, {{false, "one down", 0}});
    const auto r4 = got.next<fleet::lookup_result>(4);
    ASSERT_TRUE(r4);
    ASSERT_FALSE(r4->why) << r4->why.detail;
    EXPECT_EQ(r4->answers[0].what, fleet::lookup_answer::kind::found);
    // The watch has moved to a member that answers.
    EXPECT_TRUE(got.watch_delivers(2, {"one down", 2}));

    // No quorum: nothing is decided, and nothing is said to be.
    cluster.kill(1);
    link->associate(5, {{"no quorum", 3}, {"before", 1}});
    const auto r5 = got.next<fleet::association_result>(5);
    ASSERT_TRUE(r5);
    for (const auto& o : r5->outcomes) {
        EXPECT_EQ(o.what, kind::failed);
        EXPECT_TRUE(o.why.kind == fleet::failure_kind::timeout ||
                    o.why.kind == fleet::failure_kind::unavailable)
            << fleet::describe(o.why.kind) << ": " << o.why.detail;
    }
    link->look_up(6, {{false, "before", 0}});
    const auto r6 = got.next<fleet::lookup_result>(6);
    ASSERT_TRUE(r6);
    EXPECT_TRUE(r6->why);
    EXPECT_TRUE(r6->answers.empty());

    // Quorum back: the same pair asked again is decided, whether or not etcd
    // carried out the request that failed.
    ASSERT_TRUE(cluster.restart(1)) << cluster.log(1);
    link->associate(7, {{"no quorum", 3}});
    const auto r7 = got.next<fleet::association_result>(7);
    ASSERT_TRUE(r7);
    EXPECT_EQ(r7->outcomes[0].what, kind::accepted) << r7->outcomes[0].why.detail;
}

}  // namespace
