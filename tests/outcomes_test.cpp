// SPDX-License-Identifier: Apache-2.0
// Outcomes before effects: what a request comes to once a commit has taken
// back the pairs it rested on, and the traces the server writes for an
// outcome when it stands.
#include "server/outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/request_handler.h"

namespace {

struct taken_back_case {
    const char* name;
    const char* request;  // served after 7 "kept" stands and 8 "lost" was made
    request_result before;
    request_result after;
    const char* reply_after;
    std::int32_t pair_after;  // when refused
};

class taken_back : public testing::TestWithParam<taken_back_case> {};

// 8 "lost" is taken back with everything made after it; 7 "kept" stays.
TEST_P(taken_back, the_outcome_is_told_as_the_table_now_is) {
    const taken_back_case& c = GetParam();
    atom_table table;
    ASSERT_TRUE(table.associate(7, "kept").made);
    char reply[reply_buffer_size] = {};
    request_outcome o = handle_request(table, "A8 lost", reply);
    ASSERT_EQ(o.result, request_result::made);
    if (std::string(c.request) != "A8 lost") {
        reply[0] = '\0';
        o = handle_request(table, c.request, reply);
    }
    ASSERT_EQ(o.result, c.before) << reply;
    ASSERT_TRUE(rests_on_pair(o));
    ASSERT_TRUE(table.undo_association(8));
    reconsider_outcome(table, o, "journal: full", reply);
    EXPECT_EQ(o.result, c.after);
    EXPECT_STREQ(reply, c.reply_after);
    if (c.after == request_result::not_stored) {
        EXPECT_STREQ(o.reason, "journal: full");
    }
    if (c.after == request_result::refused_value) {
        EXPECT_EQ(o.pair, c.pair_after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, taken_back,
    testing::Values(
        taken_back_case{"made", "A8 lost", request_result::made, request_result::not_stored, ""},
        taken_back_case{"lookup_by_string", "Slost", request_result::found, request_result::missing,
                        "N-1"},
        taken_back_case{"lookup_by_value", "N8", request_result::found, request_result::missing,
                        "S"},
        taken_back_case{"string_taken_value_free", "A9 lost", request_result::refused_string,
                        request_result::not_stored, ""},
        // Both were taken, the value by a pair that stays: that one is named.
        taken_back_case{"string_taken_value_kept", "A7 lost", request_result::refused_string,
                        request_result::refused_value, "E7 kept", 7},
        taken_back_case{"value_taken", "A8 other", request_result::refused_value,
                        request_result::not_stored, ""}),
    [](const testing::TestParamInfo<taken_back_case>& p) { return p.param.name; });

TEST(taken_back_pairs, already_there_is_not_stored) {
    atom_table table;
    char reply[reply_buffer_size] = {};
    ASSERT_EQ(handle_request(table, "A8 lost", reply).result, request_result::made);
    request_outcome o = handle_request(table, "A8 lost", reply);
    ASSERT_EQ(o.result, request_result::already_there);
    ASSERT_TRUE(table.undo_association(8));
    reconsider_outcome(table, o, "journal: full", reply);
    EXPECT_EQ(o.result, request_result::not_stored);
    EXPECT_STREQ(reply, "");
}

// Serves each request over the stream transport and applies its outcome at
// once, as a server without a journal does; returns the traces.
std::string traces_of(const std::vector<std::string>& requests, bool verbose = true) {
    atom_table atoms;
    server_state s;
    init_server_state(s, atoms);
    s.verbose = verbose;
    testing::internal::CaptureStdout();
    for (const auto& r : requests) {
        char reply[reply_buffer_size] = {};
        const request_outcome o = serve_request(s, r.c_str(), reply);
        apply_outcome(s, request_transport::stream, r.c_str(), o, reply);
    }
    return testing::internal::GetCapturedStdout();
}

TEST(request_traces, are_written_only_when_verbose) {
    EXPECT_EQ(traces_of({"A7 foo", "A8 foo", "Sfoo"}, false), "");
}

TEST(request_traces, follow_each_operation) {
    EXPECT_EQ(traces_of({"Sfoo"}), "TCP recd. Sfoo\nDoing a string_to_atom\nSending N-1\n");
    EXPECT_EQ(traces_of({"A7 foo", "N7", "Nx"}),
              "TCP recd. A7 foo\nTCP recd. N7\nDoing a atom_to_string\nSending Sfoo\n"
              "TCP recd. Nx\n");
    EXPECT_EQ(traces_of({"P"}), "TCP recd. P\nSending R\n");
    EXPECT_EQ(traces_of({"A7 foo", "A8 foo"}),
              "TCP recd. A7 foo\nTCP recd. A8 foo\n"
              "Atom cache inconsistency, tried to associate string \"foo\" with value 8\n"
              "\tPrevious association was value 7\n"
              "Sending E7 foo\n");
    EXPECT_EQ(traces_of({"A7 foo", "A7 bar"}),
              "TCP recd. A7 foo\nTCP recd. A7 bar\n"
              "Atom cache inconsistency, tried to associate value 7 with string \"bar\"\n"
              "\tPrevious association was string \"foo\"\n"
              "Sending E7 foo\n");
}

// A refusal told otherwise after a commit took back the pair it named is
// traced as it is told, naming the pair that stays.
TEST(request_traces, tell_a_reconsidered_refusal_as_it_is_sent) {
    atom_table atoms;
    server_state s;
    init_server_state(s, atoms);
    s.verbose = true;
    char reply[reply_buffer_size] = {};
    ASSERT_TRUE(atoms.associate(7, "kept").made);
    ASSERT_EQ(serve_request(s, "A8 lost", reply).result, request_result::made);
    request_outcome o = serve_request(s, "A7 lost", reply);
    ASSERT_EQ(o.result, request_result::refused_string);
    ASSERT_TRUE(atoms.undo_association(8));
    const std::int32_t taken[] = {8};
    const commit_decision d{1, false, "journal: full", taken};
    ASSERT_TRUE(settle_outcome(s, d, o, reply));
    testing::internal::CaptureStdout();
    apply_outcome(s, request_transport::datagram, "A7 lost", o, reply);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UDP recd. A7 lost\n"
              "Atom cache inconsistency, tried to associate value 7 with string \"lost\"\n"
              "\tPrevious association was string \"kept\"\n"
              "Sending E7 kept\n");
    EXPECT_EQ(s.counters.associations_refused, 1u);
}

}  // namespace
