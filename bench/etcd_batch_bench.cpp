// SPDX-License-Identifier: Apache-2.0
// New pairs a second into etcd, two ways side by side against the same
// cluster: one pair a transaction (the rate any client reaches by sending
// each association as it comes, with many transactions in flight), and the
// link's batches (many pairs a transaction, many transactions in flight).
// Prints figures; asserts nothing. Run by bench/etcd_batch_bench.sh.
//   etcd_batch_bench ENDPOINTS [PAIRS [IN_FLIGHT [BATCHES_IN_FLIGHT [RUN]]]]
// RUN is added to the keys' prefixes, so that rounds against one cluster
// each make new pairs (the same pairs again would be refused, not made).
// With ETCD_PIDS (the members' process ids, separated by blanks) each way
// also says the CPU time the members spent a pair: etcd is what limits
// both, so that figure is steadier than the rates on a shared machine.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fleet/endpoints.h"
#include "fleet/etcd_link.h"

namespace {

struct run_figures {
    double seconds = 0;
    double cpu_seconds = 0;  // of the members in ETCD_PIDS
    unsigned long long accepted = 0;
    unsigned long long other = 0;
    double rate() const { return static_cast<double>(accepted) / seconds; }
    double cpu_us_a_pair() const { return cpu_seconds * 1e6 / static_cast<double>(accepted); }
};

// The user and system CPU time of the processes in ETCD_PIDS so far; 0
// without it, or for a process that is gone.
double members_cpu_seconds() {
    const char* pids = std::getenv("ETCD_PIDS");
    if (pids == nullptr) return 0;
    std::istringstream in(pids);
    double total = 0;
    for (long pid = 0; in >> pid;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // After the command's name in parentheses, which may hold blanks:
        // state is field 3, utime and stime fields 14 and 15.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n >= 14) ticks += std::stoull(field);
        }
        total += static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

bool members_measured() { return std::getenv("ETCD_PIDS") != nullptr; }

// Associates `pairs` new pairs through a link, `per_request` pairs a request,
// `in_flight` requests at once.
run_figures run(const fleet::link_options& options, const std::string& stem, long pairs,
                long per_request, long in_flight) {
    std::string error;
    const auto link = fleet::etcd_link::start(options, error);
    if (!link) {
        std::fprintf(stderr, "etcd_batch_bench: %s\n", error.c_str());
        std::exit(2);
    }
    run_figures f;
    long sent = 0;
    long waiting = 0;
    const double cpu_before = members_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    while (sent < pairs || waiting > 0) {
        while (sent < pairs && waiting < in_flight) {
            std::vector<fleet::atom_pair> batch;
            for (long i = 0; i < per_request && sent < pairs; ++i, ++sent) {
                batch.push_back({stem + std::to_string(sent), static_cast<std::int32_t>(sent)});
            }
            link->associate(static_cast<std::uint64_t>(sent), std::move(batch));
            ++waiting;
        }
        pollfd p{link->wake_fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        for (const auto& r : link->take_results()) {
            const auto* a = std::get_if<fleet::association_result>(&r);
            if (a == nullptr) continue;
            --waiting;
            for (const auto& o : a->outcomes) {
                if (o.what == fleet::pair_outcome::kind::accepted) {
                    ++f.accepted;
                } else {
                    ++f.other;
                }
            }
        }
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu_seconds = members_cpu_seconds() - cpu_before;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: etcd_batch_bench ENDPOINTS [PAIRS [IN_FLIGHT [BATCHES_IN_FLIGHT [RUN]]]]\n");
        return 2;
    }
    std::string error;
    fleet::link_options options;
    options.endpoints = fleet::parse_endpoints(argv[1], error);
    if (options.endpoints.empty()) {
        std::fprintf(stderr, "etcd_batch_bench: %s\n", error.c_str());
        return 2;
    }
    const long pairs = argc > 2 ? std::atol(argv[2]) : 20000;
    const long in_flight = argc > 3 ? std::atol(argv[3]) : 64;
    const long batches_in_flight = argc > 4 ? std::atol(argv[4]) : 4;
    const std::string run_name = argc > 5 ? argv[5] : "";
    options.timeout = std::chrono::seconds(30);

    fleet::link_options single = options;
    single.prefix = "bench_single" + run_name + "/";
    single.max_txn_ops = 2;  // one pair a transaction
    const run_figures one = run(single, "single ", pairs / 10, 1, in_flight);
    std::printf(
        "one pair a transaction, %ld in flight: %llu pairs in %.2f s: %.0f pairs/s (%llu not "
        "accepted)",
        in_flight, one.accepted, one.seconds, one.rate(), one.other);
    if (members_measured()) std::printf(", etcd CPU %.1f us a pair", one.cpu_us_a_pair());
    std::printf("\n");

    fleet::link_options batched = options;
    batched.prefix = "bench_batched" + run_name + "/";
    const run_figures many = run(batched, "batched ", pairs, 1024, batches_in_flight);
    std::printf(
        "batches (64 pairs a transaction, 1024 a request, %ld requests in flight): %llu pairs "
        "in %.2f s: %.0f pairs/s (%llu not accepted)",
        batches_in_flight, many.accepted, many.seconds, many.rate(), many.other);
    if (members_measured()) std::printf(", etcd CPU %.1f us a pair", many.cpu_us_a_pair());
    std::printf("\n");
    std::printf("ratio: %.1fx\n", (many.rate()) / (one.rate()));
    return 0;
}
