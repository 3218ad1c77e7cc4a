// SPDX-License-Identifier: Apache-2.0
// The file I/O the server and atom_journal share (atoms/journal_io): which
// spare name a kept file gets beside a journal, and when the search stops.
#include "atoms/journal_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A directory where the first `taken` names exist, and the name after them
// fails with fault (0: it is made).
struct spare_case {
    const char* name;
    int taken;
    int fault;
    bool claimed;
    const char* last_name;  // the name claimed, or the last one tried
};

const spare_case spare_cases[] = {
    {"the_base_name_when_free", 0, 0, true, "j.torn-16"},
    {"the_next_number_after_taken_names", 2, 0, true, "j.torn-16.3"},
    {"the_last_number_there_is", journal::most_spare_names - 1, 0, true, "j.torn-16.100"},
    {"none_when_every_name_is_taken", journal::most_spare_names, 0, false, "j.torn-16.100"},
    // A full disk or a directory it may not write to is not a taken name:
    // trying on would only fail again.
    {"stops_at_a_failure_other_than_a_taken_name", 1, ENOSPC, false, "j.torn-16.2"},
};

void PrintTo(const spare_case& c, std::ostream* out) { *out << c.name; }

class spare_names : public testing::TestWithParam<spare_case> {};

TEST_P(spare_names, are_tried_in_turn) {
    const spare_case& c = GetParam();
    std::vector<std::string> tried;
    std::string name;
    const bool claimed = journal::claim_spare_name("j.torn-16", name, [&](const std::string& n) {
        tried.push_back(n);
        const int at = static_cast<int>(tried.size()) - 1;
        if (at < c.taken) {
            errno = EEXIST;
            return false;
        }
        if (c.fault != 0) {
            errno = c.fault;
            return false;
        }
        return true;
    });
    EXPECT_EQ(claimed, c.claimed);
    EXPECT_EQ(name, c.last_name);
    // Each name once, in order: base, base.2, base.3 ...
    ASSERT_EQ(tried.size(), static_cast<std::size_t>(c.taken + 1 > journal::most_spare_names
                                                         ? journal::most_spare_names
                                                         : c.taken + 1));
    for (std::size_t i = 1; i < tried.size(); ++i) {
        EXPECT_EQ(tried[i], "j.torn-16." + std::to_string(i + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, spare_names, testing::ValuesIn(spare_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
