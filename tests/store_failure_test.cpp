// SPDX-License-Identifier: Apache-2.0
// An association the table cannot store for want of memory leaves the table
// exactly as it was, both maps or neither, and is counted. Allocation
// failures are injected by replacing the global operator new: armed, the
// k-th allocation from then on throws std::bad_alloc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "atoms/atom_table.h"
#include "server/store_reports.h"

namespace {

int allocations_until_failure = 0;  // 0: never fail

}  // namespace

void* operator new(std::size_t bytes) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}

// The operator new above takes its memory from malloc, so free is its match;
// g++ cannot see that the two belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Every seventh string is too long to sit in its record, so the arena of
// long strings runs out in turn.
std::string text_of(int i) {
    return (i % 7 == 0 ? "a long string for the arena, atom:" : "atom:") + std::to_string(i);
}

TEST(store_failure, leaves_the_table_as_it_was_at_every_allocation) {
    atom_table table;
    std::uint64_t failures = 0;
    // Enough atoms to pass several growths of both indexes, several record
    // segments and arena blocks; the k-th allocation within an association
    // fails in turn.
    for (int i = 0; i < 20000; ++i) {
        const std::string text = text_of(i);
        for (int k = 1; k <= 6; ++k) {
            allocations_until_failure = k;
            const association_result r = table.associate(i, text);
            const bool failed = allocations_until_failure == 0;
            allocations_until_failure = 0;
            if (r.outcome == association_outcome::accepted) {
                ASSERT_FALSE(failed) << "accepted although an allocation failed, atom " << i;
                break;
            }
            ASSERT_EQ(r.outcome, association_outcome::not_stored) << i;
            ASSERT_STREQ(r.reason, "out of memory") << i;
            ASSERT_TRUE(failed) << "not stored although every allocation succeeded, atom " << i;
            ++failures;
            ASSERT_EQ(table.size(), static_cast<std::size_t>(i));
            ASSERT_EQ(table.string_to_atom(text), std::nullopt) << i;
            ASSERT_EQ(table.atom_to_string(i), nullptr) << i;
        }
        ASSERT_EQ(table.string_to_atom(text), i);
    }
    EXPECT_GT(failures, 0u);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(table.string_to_atom(text_of(i)), i);
        ASSERT_EQ(std::string(table.atom_to_string(i)->string), text_of(i));
    }
}

std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

TEST(store_failure, is_reported_at_most_once_a_second_with_the_count) {
    atom_table atoms;
    server_state s;
    init_server_state(s, atoms);
    s.monotonic_clock = fake_clock;  // nanoseconds
    fake_now = 1'000'000 * ns_per_s;
    auto report_at = [&](std::int64_t now, std::uint64_t new_failures) {
        fake_now = now;
        s.unstored.count += new_failures;
        s.unstored.reason = "out of memory";
        testing::internal::CaptureStderr();
        report_unstored_associations(s);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(report_at(fake_now, 0), "");
    EXPECT_EQ(report_at(fake_now, 1), "associate: out of memory: 1 association not made\n");
    EXPECT_EQ(report_at(fake_now, 40), "");  // the same second: counted, not written
    EXPECT_EQ(report_at(fake_now + ns_per_s - 1, 0), "");
    EXPECT_EQ(report_at(fake_now + 1, 2), "associate: out of memory: 42 associations not made\n");
    EXPECT_EQ(report_at(fake_now + 5 * ns_per_s, 0), "");
    EXPECT_EQ(s.unstored.count, 0u);
}

}  // namespace
