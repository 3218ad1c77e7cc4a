// SPDX-License-Identifier: Apache-2.0
// The metrics page without sockets: what a request asks for, and what the
// page says about a state whose counts the test sets.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "atoms/atom_table.h"
#include "server/journal.h"
#include "server/server_state.h"

namespace {

// A request is classified only after a blank line ends its headers, so a request line alone, or
// one with headers still open, stays incomplete. A bare LF line end is accepted and a query string
// is ignored. A trailing slash or a HEAD method gives not_found, while a missing version, an empty
// path, a non-HTTP protocol or no request line at all is bad.
TEST(metrics, requests_are_classified_once_their_headers_end) {
    struct request_case {
        const char* request;
        http_request_kind kind;
    };
    const request_case cases[] = {
        {"", http_request_kind::incomplete},
        {"GET /metrics HTTP/1.1", http_request_kind::incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", http_request_kind::incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", http_request_kind::metrics},
        {"GET /metrics HTTP/1.0\n\n", http_request_kind::metrics},
        {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", http_request_kind::metrics},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", http_request_kind::not_found},
        {"GET / HTTP/1.1\r\n\r\n", http_request_kind::not_found},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", http_request_kind::not_found},
        {"GET /metrics\r\n\r\n", http_request_kind::bad},
        {"GET  HTTP/1.1\r\n\r\n", http_request_kind::bad},
        {"GET /metrics SPDY/3\r\n\r\n", http_request_kind::bad},
        {"\r\n\r\n", http_request_kind::bad},
    };
    for (const request_case& c : cases) {
        // The request text is streamed with each failure, so the failing case can be told apart
        // from the others.
        EXPECT_EQ(classify_request(c.request), c.kind) << c.request;
    }
}

// Paired with started_at = 990 below, this clock makes the uptime 1000 - 990 = 10 seconds.
std::int64_t fixed_clock() { return 1000; }

TEST(metrics, the_page_shows_the_counts_and_only_the_journal_it_has) {
    atom_table atoms;
    server_state s;
    init_server_state(s, atoms);
    s.clock = fixed_clock;
    s.counters.started_at = 990;
    s.counters.count_outcome(request_transport::datagram,
                             {request_kind::string_to_atom, request_result::missing});
    // An outcome with no kind given is expected under kind="other" on the tcp transport.
    s.counters.count_outcome(request_transport::stream, {});
    // 1,500,000 ns is 0.0015 seconds, the value the page is expected to print.
    s.counters.longest_pass_ns = 1500000;
    // A single association, so the page is expected to count exactly one atom.
    atoms.associate(7, "foo");
    s.counters.associations_refused = 2;

    std::string page = render_metrics(s);
    for (const char* line :
         {"atom_server_uptime_seconds 10\n", "atom_server_atoms 1\n",
          "atom_server_requests_total{transport=\"udp\",kind=\"string_to_atom\"} 1\n",
          "atom_server_requests_total{transport=\"tcp\",kind=\"other\"} 1\n",
          "atom_server_associations_total{outcome=\"refused\"} 2\n",
          "atom_server_loop_longest_pass_seconds 0.0015\n",
          "# TYPE atom_server_requests_total counter\n"}) {
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
    // With no journal attached and no atom limit set, neither the journal series nor max_atoms may
    // appear.
    EXPECT_EQ(page.find("atom_server_journal"), std::string::npos);
    EXPECT_EQ(page.find("atom_server_max_atoms"), std::string::npos);

    journal_stats journal;
    journal.records = 3;
    // 2,000,000,000 ns is expected to be written as a whole 2 seconds.
    journal.write_ns = 2000000000;
    // The page reads the journal through this pointer, so the local stats must outlive every
    // render_metrics call that uses it.
    s.journal = &journal;
    atoms.max_atoms = 5;
    page = render_metrics(s);
    EXPECT_NE(page.find("atom_server_journal_records_total 3\n"), std::string::npos);
    EXPECT_NE(page.find("atom_server_journal_write_seconds_total 2\n"), std::string::npos);
    EXPECT_NE(page.find("atom_server_max_atoms 5\n"), std::string::npos);
}

// The histograms' buckets are cumulative up to +Inf; lookups count by the
// outcome that stands (an "N" that cannot be read is no lookup); the
// journal's health is shown as it stands.
TEST(metrics, histograms_lookups_and_the_journals_health) {
    atom_table atoms;
    server_state s;
    init_server_state(s, atoms);
    s.clock = fixed_clock;
    // The buckets are cumulative: 50 ns falls within 1e-07, 150 ns within 2.5e-07, and 5 ms
    // exceeds 0.001. That gives counts of 1, 2, 2 and 3 at +Inf. The sum is 50 + 150 + 5,000,000
    // ns = 0.0050002 s.
    for (const std::uint64_t ns : {50u, 150u, 5000000u}) {
        s.counters.observe_request(request_transport::stream, request_kind::ping, ns);
    }
    s.counters.count_outcome(request_transport::stream,
                             {request_kind::string_to_atom, request_result::missing});
    // An atom_to_string request with no reply is not a lookup, so the atom_to_string counts stay
    // at hit 1 and miss 0.
    s.counters.count_outcome(request_transport::datagram,
                             {request_kind::atom_to_string, request_result::no_reply});
    s.counters.count_outcome(request_transport::datagram,
                             {request_kind::atom_to_string, request_result::found});
    journal_stats journal;
    journal.size_bytes = 52;
    // A failed last commit is expected to show as atom_server_journal_last_commit_success 0.
    journal.last_commit_succeeded = false;
    journal.failed_commits = 1;
    // 2,000,000 ns is 0.002 s, so it lands in the 0.0025 bucket but not in the 0.001 bucket.
    journal.sync_time.observe(2000000);
    s.journal = &journal;

    const std::string page = render_metrics(s);
    // The label set is left without its closing brace, so the le label of a bucket line or the "}"
    // of the sum and count lines can follow it.
    const std::string ping = "{transport=\"tcp\",kind=\"ping\"";
    const std::string h = "atom_server_request_duration_seconds";
    for (const std::string& line : {
             "# TYPE " + h + " histogram\n",
             h + "_bucket" + ping + ",le=\"1e-07\"} 1\n",
             h + "_bucket" + ping + ",le=\"2.5e-07\"} 2\n",
             h + "_bucket" + ping + ",le=\"0.001\"} 2\n",
             h + "_bucket" + ping + ",le=\"+Inf\"} 3\n",
             h + "_sum" + ping + "} 0.0050002\n",
             h + "_count" + ping + "} 3\n",
             h + "_count{transport=\"udp\",kind=\"ping\"} 0\n",
             std::string("atom_server_lookups_total{kind=\"string_to_atom\",result=\"hit\"} 0\n"),
             std::string("atom_server_lookups_total{kind=\"string_to_atom\",result=\"miss\"} 1\n"),
             std::string("atom_server_lookups_total{kind=\"atom_to_string\",result=\"hit\"} 1\n"),
             std::string("atom_server_lookups_total{kind=\"atom_to_string\",result=\"miss\"} 0\n"),
             std::string("atom_server_journal_sync_duration_seconds_bucket{le=\"0.001\"} 0\n"),
             std::string("atom_server_journal_sync_duration_seconds_bucket{le=\"0.0025\"} 1\n"),
             std::string("atom_server_journal_sync_duration_seconds_count 1\n"),
             std::string("atom_server_journal_write_duration_seconds_count 0\n"),
             std::string("atom_server_journal_size_bytes 52\n"),
             std::string("atom_server_journal_last_commit_success 0\n"),
             std::string("atom_server_journal_commit_failures_total 1\n"),
         }) {
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
    // Without the page's service there is no /proc to read.
    EXPECT_EQ(page.find("process_"), std::string::npos);
}

}  // namespace
