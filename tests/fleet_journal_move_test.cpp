// SPDX-License-Identifier: Apache-2.0
// atom_journal to-etcd against a real etcd member: a journal moved in bulk,
// the conflicts with what etcd held reported, a second run changes nothing,
// and etcd gone is a failure.
#include <gtest/gtest.h>

#include "tests/support/etcd_cluster.h"
#include "tests/support/journal_files.h"

namespace {

TEST(fleet_journal_move, twice_with_conflicts) {
    etcd_cluster cluster(1);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    // What etcd holds already: a pair of the journal, and two that conflict
    // with it, one by string and one by value.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"atoms/s/pair 3", "3"},
                                                          {"atoms/v/3", "pair 3"},
                                                          {"atoms/s/pair 5", "-5"},
                                                          {"atoms/v/-5", "pair 5"},
                                                          {"atoms/s/other", "7"},
                                                          {"atoms/v/7", "other"}}) {
        ASSERT_EQ(cluster.etcdctl({"put", "--", key, value}).status, 0);
    }
    pair_list pairs;
    constexpr int count = 3000;  // several requests of many transactions
    for (int i = 0; i < count; ++i) pairs.emplace_back(i, "pair " + std::to_string(i));
    pairs.emplace_back(3, "pair 3");  // the same pair twice is fine
    const std::string path = "/tmp/fleet_journal_move_" + std::to_string(::getpid());
    write_file(path, journal_of(pairs));

    for (int run = 0; run < 2; ++run) {
        const command_result r = run_command(
            {ATOM_JOURNAL_PATH, "to-etcd", "--timeout", "10", cluster.endpoints(), path});
        EXPECT_EQ(r.status, 1) << run << r.err;
        EXPECT_NE(r.out.find("conflict: 5\tpair 5: etcd binds the string to -5\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("conflict: 7\tpair 7: etcd binds the value to other\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(path + ": 2999 pairs in etcd (written now or there already), 2 "
                                    "conflicts\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(cluster.value_of("atoms/s/pair 2999"), "2999");
    EXPECT_EQ(cluster.value_of("atoms/v/0"), "pair 0");
    EXPECT_EQ(cluster.value_of("atoms/s/pair 7"), "");
    // Nothing else: two keys a pair, the journal's and the two held before.
    const command_result keys = cluster.etcdctl({"get", "atoms/", "--prefix", "--keys-only"});
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = keys.out.find("atoms/", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u * (count - 2 + 2));

    // A damaged journal moves nothing.
    std::string damaged = journal_of(pairs);
    damaged[journal::header_size + 3] ^= 1;
    write_file(path, damaged);
    const command_result refused =
        run_command({ATOM_JOURNAL_PATH, "to-etcd", cluster.endpoints(), path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("nothing moved"), std::string::npos) << refused.err;

    // etcd gone: nothing is counted as moved that etcd did not confirm, and
    // the status says so.
    write_file(path, journal_of(pairs));
    cluster.kill(0);
    const command_result gone =
        run_command({ATOM_JOURNAL_PATH, "to-etcd", "--timeout", "1", cluster.endpoints(), path});
    EXPECT_EQ(gone.status, 2);
    EXPECT_NE(gone.out.find(path + ": 0 pairs in etcd"), std::string::npos) << gone.out;
    EXPECT_NE(gone.err.find("not decided"), std::string::npos) << gone.err;
    ::unlink(path.c_str());
}

}  // namespace
