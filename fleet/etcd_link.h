// SPDX-License-Identifier: Apache-2.0
// The fleet node's link to etcd. gRPC runs on a thread of the link's own;
// the loop's thread only hands it requests and takes its results, through
// two queues (the only state the threads share, each under its own lock),
// and puts wake_fd() in its select set: readable when results wait. The
// table and every other piece of server state stay on the loop's thread.
//
// How the loop uses it:
//   start:   etcd_link::start(options, error); load_table(tag) and take the
//            table_page results until one says last, then the link follows
//            the table by itself (watched_pairs results) from the next
//            revision;
//   a pass:  associate(tag, pairs) with the pass's new pairs, look_up(tag,
//            keys) with its misses; hold the requests' replies;
//   select:  when wake_fd() is readable, take_results(), and answer the held
//            requests from what etcd decided (association_result,
//            lookup_result), add found and watched pairs to the table, and
//            call load_table again after a result that says compacted.
// Every request is answered by exactly one result carrying its tag (a load
// by one result a page). A result either carries what etcd decided or a
// failure; a failed request may or may not have been carried out by etcd,
// so nothing about it is told to a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fleet/etcd_calls.h"
#include "fleet/key_layout.h"

namespace fleet {

struct link_options {
    std::vector<std::string> endpoints;  // "host:port", as parse_endpoints gives them
    std::string prefix = "atoms/";
    std::chrono::milliseconds timeout{5000};  // of every request, all its attempts together
    tls_files tls;
    // etcd's --max-txn-ops: the most compares, or operations of one branch,
    // in a transaction. Two a pair.
    int max_txn_ops = 128;
    // Pairs a page when the table is read.
    std::int64_t page_size = 10000;
    // Whether an association's transaction reads its keys back in its Else
    // branch, at the revision its compares failed at. Without (a bulk move,
    // where compares seldom fail), each transaction is a third smaller for
    // etcd to parse, log and send to the other members, and one whose
    // compares failed costs a read of its keys afterwards: the pairs are
    // decided from that read as from the Else branch, since keys are only
    // ever added, and those still free go again.
    bool read_back_in_txn = true;
};

// What etcd decided for one pair of an association.
struct pair_outcome {
    enum class kind {
        accepted,      // put now, or the same pair was already there
        string_taken,  // the string is bound to in_force.value
        value_taken,   // the value is bound to in_force.text
        failed,        // not decided: why says why
    };
    kind what = kind::failed;
    atom_pair in_force;
    failure why;
};

struct association_result {
    std::uint64_t tag = 0;
    std::vector<atom_pair> asked;
    std::vector<pair_outcome> outcomes;  // one per asked pair, in order
};

// A miss to look up: by its string, or by its value.
struct lookup_key {
    bool by_value = false;
    std::string text;
    std::int32_t value = 0;
};

struct lookup_answer {
    enum class kind { found, absent, inconsistent };
    kind what = kind::absent;
    atom_pair pair;  // when found
};

struct lookup_result {
    std::uint64_t tag = 0;
    std::vector<lookup_key> asked;
    failure why;                         // when set, answers is empty
    std::vector<lookup_answer> answers;  // one per key, in order
};

// A page of the table, read at one revision for the whole load.
struct table_page {
    std::uint64_t tag = 0;
    failure why;  // compacted: load again; any other: the load ended
    std::vector<atom_pair> pairs;
    std::int64_t revision = 0;   // the load's revision
    bool last = false;           // the load is complete; the watch follows
    std::uint64_t bad_keys = 0;  // string keys whose content is no value
};

// Pairs put since the last result (why empty), or what happened to the
// watch: compacted (the pairs from the revision asked are gone: load the
// table again; the watch has ended), or a failure it goes on from by itself
// (a new stream on another endpoint from the next revision not yet seen).
struct watched_pairs {
    std::uint64_t tag = 0;  // of the load_table or watch_from that began it
    failure why;
    std::vector<atom_pair> pairs;
    std::int64_t revision = 0;  // etcd's revision when it sent them
    std::uint64_t bad_keys = 0;
};

using link_result = std::variant<association_result, lookup_result, table_page, watched_pairs>;

class etcd_link {
public:
    // The link with its thread running, or nullptr with error (a TLS file
    // that cannot be read, no endpoint, the thread or eventfd not made).
    // Connections are made as requests need them.
    static std::unique_ptr<etcd_link> start(const link_options& options, std::string& error);
    ~etcd_link();  // cancels what is under way and joins the thread
    etcd_link(const etcd_link&) = delete;
    etcd_link& operator=(const etcd_link&) = delete;

    int wake_fd() const;

    void associate(std::uint64_t tag, std::vector<atom_pair> pairs);
    void look_up(std::uint64_t tag, std::vector<lookup_key> keys);
    // Reads the table in pages, then watches from the next revision; ends
    // any earlier load or watch.
    void load_table(std::uint64_t tag);
    // Watches from revision on (ends any earlier load or watch).
    void watch_from(std::uint64_t tag, std::int64_t revision);

    // Everything that has arrived, oldest first; clears wake_fd.
    std::vector<link_result> take_results();

    struct shared;  // the queues and the thread

private:
    explicit etcd_link(std::unique_ptr<shared> s);
    std::unique_ptr<shared> shared_;
};

}  // namespace fleet
