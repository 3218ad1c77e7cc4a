// SPDX-License-Identifier: Apache-2.0
// The fleet mode (-etcd): the node's table is a copy of what etcd holds.
// Start-up reads the whole table from etcd (in pages, at one revision)
// before any socket is served; then, each pass, the fleet stage takes what
// the link to etcd (fleet/etcd_link.h, on a thread of its own) has sent and
// adds the pairs etcd made since to the table, so that a pair made through
// any node, or put by hand in the layout, is answered from memory. The table
// only grows: a pair from etcd that would bind a string or a value memory
// already binds otherwise is refused and reported, never re-bound. Built
// without gRPC++ and etcd's .proto files, the mode is left out and -etcd is
// refused (fleet_stage_absent.cpp).
#pragma once

#include <sys/select.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "atoms/atom_table.h"
#include "server/rate_limited_report.h"

struct server_state;

// Whether this build has the fleet mode.
extern const bool fleet_mode_built;

struct fleet_start_options {
    std::string endpoints;  // "host:port,...", an IPv6 address in brackets
    std::string prefix = "atoms/";
    std::chrono::milliseconds timeout{5000};
    std::string ca_cert;  // empty: plain text
    std::string cert;
    std::string key;
    bool quiet = false;
};

// Why etcd did not decide, as the metrics label it; the link's own kinds
// in the same order.
inline constexpr int fleet_failure_kinds = 6;
inline constexpr const char* fleet_failure_labels[fleet_failure_kinds] = {
    "timeout", "unavailable", "compacted", "rejected", "inconsistent", "stopped"};

// What the node has done with etcd since it started, for the metrics page.
struct fleet_stats {
    std::int64_t revision_applied = 0;  // etcd's revision the table is a copy of
    std::uint64_t table_loads = 0;      // whole reads of the table (start-up, compactions)
    // Pairs of associations etcd decided, by outcome: accepted, string_taken,
    // value_taken, failed (not decided).
    std::uint64_t associations[4] = {};
    std::uint64_t failures[fleet_failure_kinds] = {};
    // Pairs etcd sent that memory could not take: they break the one-to-one
    // rule with pairs memory holds, or hold a zero byte.
    std::uint64_t pairs_refused = 0;
    std::uint64_t bad_keys = 0;     // string keys whose content is not a value
    std::uint64_t undecided = 0;    // requests left unanswered: etcd did not decide them
    std::uint64_t waiting = 0;      // requests waiting for etcd's decision now
    std::uint64_t round_trips = 0;  // requests to etcd answered, and their time
    std::uint64_t round_trip_ns = 0;
};

// What etcd has said about a request held for it (server/fleet_requests.h):
// nothing yet; decided, so memory now answers it (the pair etcd found or
// put is there, or etcd said there is none); to be looked at again, since
// the association of this node it waited on is decided; or not decided.
enum class etcd_verdict : std::uint8_t { waiting, answer, again, failed };

// A pair or a key the pass asks etcd about, with the ticket of the request
// that waits for the answer.
struct etcd_ask {
    std::uint64_t ticket = 0;
    bool by_value = false;  // a lookup of a value; otherwise of a string, or a pair
    std::string text;
    std::int32_t value = 0;
};

// The requests held for etcd's decision, each under a ticket of its own,
// and what the pass asks.
struct etcd_requests {
    std::uint64_t next_ticket = 1;
    // Every request held for etcd, until it is settled or its client goes.
    std::unordered_map<std::uint64_t, etcd_verdict> tickets;
    // This node's associations that etcd has not decided, by string and by
    // value: a request about the same string or value waits for them, so that
    // a client's lookup after its own association sees what etcd decided.
    std::unordered_map<std::string, std::uint64_t> pending_strings;
    std::unordered_map<std::int32_t, std::uint64_t> pending_values;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> dependents;
    std::vector<etcd_ask> new_pairs;  // of the pass, sent together
    std::vector<etcd_ask> misses;     // of the pass, sent together
    bool decided = false;             // a verdict came since the held requests were settled
    std::string failure;              // the latest reason etcd did not decide
};

class fleet_node {
public:
    ~fleet_node();
    fleet_node(const fleet_node&) = delete;
    fleet_node& operator=(const fleet_node&) = delete;

    // Starts the link and reads the whole table into atoms. nullptr, the
    // message written on standard error, when the endpoints or a TLS file are
    // unusable, or etcd gives no table within the time-out (the endpoints
    // named), or memory cannot hold it; the server then exits 1.
    static std::unique_ptr<fleet_node> start(const fleet_start_options& options, atom_table& atoms);

    int wake_fd() const;

    fleet_stats stats;
    etcd_requests requests;
    rate_limited_report undecided_report;  // requests etcd did not decide
    rate_limited_report watch_report;      // the watch's and the table's failures
    rate_limited_report refused_report;    // pairs from etcd memory did not take

    struct link_side;  // the link and what the stage keeps about it

private:
    explicit fleet_node(std::unique_ptr<link_side> link);
    std::unique_ptr<link_side> link_;
    friend void fleet_stage(server_state& s, const fd_set& ready);
    friend void fleet_ask_stage(server_state& s);
};

// One pass's fleet stage: when the link's descriptor is ready, applies what
// it sent (pairs etcd made, a new read of the table after a compaction, the
// decisions on associations and misses, whose pairs go into memory) and
// reports its failures; then the requests held for those decisions are
// settled. Does nothing outside the fleet mode.
void fleet_stage(server_state& s, const fd_set& ready);

// After the stages: the pass's new pairs go to etcd together, and its
// misses together. Does nothing outside the fleet mode.
void fleet_ask_stage(server_state& s);
