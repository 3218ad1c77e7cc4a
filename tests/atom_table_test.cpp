// SPDX-License-Identifier: Apache-2.0
// The request language through handle_request: no sockets needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "atoms/atom_index.h"
#include "atoms/request_handler.h"

namespace {

std::string ask(atom_table& table, const std::string& request) {
    char reply[reply_buffer_size] = {};
    handle_request(table, request.c_str(), reply);
    return reply;
}

struct exchange_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> exchanges;  // request, expected reply
};

const std::string long_string(120, 'q');

class request_language : public testing::TestWithParam<exchange_case> {};

TEST_P(request_language, answers_each_request_in_turn) {
    atom_table table;
    for (const auto& [request, expected] : GetParam().exchanges) {
        EXPECT_EQ(ask(table, request), expected) << "request: " << request;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, request_language,
    testing::Values(
        exchange_case{"empty_string", {{"S", "N-1"}, {"A5 ", ""}, {"S", "N5"}, {"N5", "S"}}},
        exchange_case{"minus_one_reads_like_absent",
                      {{"A-1 neg", ""}, {"Sneg", "N-1"}, {"Sabsent", "N-1"}, {"N-1", "Sneg"}}},
        exchange_case{"repeat_is_accepted_quietly",
                      {{"A7 foo", ""}, {"A7 foo", ""}, {"Sfoo", "N7"}}},
        exchange_case{"conflicts_report_the_pair_in_force",
                      {{"A7 foo", ""},
                       {"A8 foo", "E7 foo"},
                       {"A7 bar", "E7 foo"},
                       {"Sbar", "N-1"},
                       {"N8", "S"}}},
        exchange_case{"blank_before_number_skipped", {{"A 7 foo", ""}, {"Sfoo", "N7"}}},
        exchange_case{"second_blank_kept", {{"A7  foo", ""}, {"S foo", "N7"}, {"Sfoo", "N-1"}}},
        exchange_case{"no_digits_means_zero", {{"Afoo", ""}, {"Soo", "N0"}, {"N0", "Soo"}}},
        exchange_case{"byte_after_number_skipped", {{"A7foo", ""}, {"Soo", "N7"}}},
        exchange_case{"low_32_bits_kept", {{"A4294967297 x", ""}, {"Sx", "N1"}, {"N1", "Sx"}}},
        exchange_case{"negative_values", {{"A-3 x", ""}, {"N-3", "Sx"}, {"Sx", "N-3"}}},
        exchange_case{"number_then_junk",
                      {{"A12 t", ""}, {"N12abc", "St"}, {"N 12", "St"}, {"Nxyz", ""}, {"N", ""}}},
        exchange_case{"long_strings_cut_to_99",
                      {{"A9 " + long_string, ""},
                       {"N9", "S" + long_string.substr(0, 99)},
                       {"S" + long_string, "N9"},
                       {"A10 " + long_string, ("E9 " + long_string).substr(0, 99)}}},
        exchange_case{"ping_and_unknown_letters",
                      {{"P", "R"}, {"Pxyz", "R"}, {"p", ""}, {"sfoo", ""}, {"", ""}, {"X1", ""}}},
        exchange_case{
            "any_byte_but_zero",
            {{"A3 a b\t\x01\xfe\n", ""}, {"Sa b\t\x01\xfe\n", "N3"}, {"N3", "Sa b\t\x01\xfe\n"}}},
        // The string would start past the terminator: nothing is associated.
        exchange_case{"number_ending_the_request_is_ignored",
                      {{"A7", ""}, {"N7", "S"}, {"A", ""}, {"N0", "S"}, {"A-", ""}, {"N0", "S"}}}),
    [](const testing::TestParamInfo<exchange_case>& p) { return p.param.name; });

TEST(atom_table, stays_one_to_one_over_many_associations) {
    atom_table table;
    constexpr int count = 50000;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(table.associate(i, "atom:" + std::to_string(i)).outcome,
                  association_outcome::accepted);
    }
    for (int i = 0; i < count; ++i) {
        const std::string text = "atom:" + std::to_string(i);
        ASSERT_EQ(table.string_to_atom(text), i);
        const auto* r = table.atom_to_string(i);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(std::string(r->string), text);
        // Every value and every string is taken: any new pairing is refused.
        ASSERT_EQ(table.associate(i, "other").outcome, association_outcome::refused);
        ASSERT_EQ(table.associate(count + i, text).outcome, association_outcome::refused);
    }
    EXPECT_EQ(table.size(), static_cast<std::size_t>(count));
}

// Clients choose what goes into the table. Keys chosen to share one chunk
// of an unkeyed placement (a run of neighbouring values, which the top bits
// of an identity hash put together; multiples of the chunk count; strings
// whose standard hash falls into one chunk) must still spread out, or every
// association and lookup among them walks them all.
std::size_t overflow_after(const std::vector<std::int32_t>& values,
                           const std::vector<std::string>& strings, bool of_values) {
    atom_table table;
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(table.associate(values[i], strings[i]).outcome, association_outcome::accepted);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(table.string_to_atom(strings[i]), values[i]);
    }
    return of_values ? table.shape().value_most_overflow : table.shape().string_most_overflow;
}

TEST(atom_table, spreads_keys_chosen_to_share_a_chunk) {
    constexpr std::size_t atoms = 20000;
    // Far beyond what chance gives at the load the indexes keep.
    constexpr std::size_t crowded = 40;
    std::vector<std::string> strings(atoms);
    for (std::size_t i = 0; i < atoms; ++i) strings[i] = "v" + std::to_string(i);
    atom_table probe;
    for (std::size_t i = 0; i < atoms; ++i) {
        probe.associate(static_cast<std::int32_t>(i), strings[i]);
    }
    const std::size_t chunks = probe.shape().value_chunks;

    std::vector<std::int32_t> neighbours(atoms);
    std::vector<std::int32_t> multiples(atoms);
    for (std::size_t i = 0; i < atoms; ++i) {
        neighbours[i] = static_cast<std::int32_t>(i);
        multiples[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>((i + 1) * chunks));
    }
    EXPECT_LT(overflow_after(neighbours, strings, true), crowded);
    EXPECT_LT(overflow_after(multiples, strings, true), crowded);

    constexpr std::size_t chosen = 2000;
    std::vector<std::string> colliding;
    std::vector<std::int32_t> values;
    for (std::uint64_t n = 0; colliding.size() < chosen && n < 100 * chosen * chunks; ++n) {
        std::string text = "s" + std::to_string(n);
        const auto unkeyed = static_cast<std::uint64_t>(std::hash<std::string>{}(text));
        if ((unkeyed >> 32) * chunks >> 32 != 0) continue;
        values.push_back(static_cast<std::int32_t>(colliding.size()));
        colliding.push_back(std::move(text));
    }
    ASSERT_EQ(colliding.size(), chosen);
    EXPECT_LT(overflow_after(values, colliding, false), crowded);
}

// A growth moves the old index into the new one a few chunks at a time,
// with each insert: at every step in between, every pair is found both
// ways, an absent key is absent, and a taken string or value is refused.
TEST(atom_table, finds_every_pair_at_every_step_of_a_growth) {
    atom_table table;
    std::size_t steps_while_growing = 0;
    constexpr int count = 6000;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(table.associate(i * 7, "g" + std::to_string(i)).outcome,
                  association_outcome::accepted);
        if (!table.shape().growing) continue;
        ++steps_while_growing;
        // Checking everything after every step is quadratic: a sample of
        // the steps, and all of them while the table is small.
        if (i > 1000 && i % 97 != 0) continue;
        for (int j = 0; j <= i; ++j) {
            const std::string text = "g" + std::to_string(j);
            ASSERT_EQ(table.string_to_atom(text), j * 7) << "atom " << j << " after " << i;
            const auto* r = table.atom_to_string(j * 7);
            ASSERT_NE(r, nullptr) << "atom " << j << " after " << i;
            ASSERT_EQ(std::string(r->string), text);
        }
        ASSERT_EQ(table.string_to_atom("g" + std::to_string(i + 1)), std::nullopt);
        ASSERT_EQ(table.atom_to_string(i * 7 + 1), nullptr);
        ASSERT_EQ(table.associate(i * 7 + 1, "g0").outcome, association_outcome::refused);
        ASSERT_EQ(table.associate(0, "new").outcome, association_outcome::refused);
    }
    EXPECT_GT(steps_while_growing, 100u);
    EXPECT_EQ(table.size(), static_cast<std::size_t>(count));
}

// A table reserved for what is coming (a journal's replay) takes it all
// without a growth; and growing tables keep their records where they were.
TEST(atom_table, a_reserved_table_does_not_grow_and_records_never_move) {
    constexpr int count = 30000;
    atom_table table;
    table.reserve(count);
    const table_shape reserved = table.shape();
    const _send_get_atom_msg* first = nullptr;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(table.associate(i, "r" + std::to_string(i)).outcome,
                  association_outcome::accepted);
        if (i == 0) first = table.atom_to_string(0);
        ASSERT_FALSE(table.shape().growing) << i;
    }
    EXPECT_EQ(table.shape().string_chunks, reserved.string_chunks);
    EXPECT_EQ(table.shape().value_chunks, reserved.value_chunks);
    for (int i = count; i < 4 * count; ++i) table.associate(i, "r" + std::to_string(i));
    EXPECT_EQ(table.atom_to_string(0), first);
    EXPECT_STREQ(first->string, "r0");
    EXPECT_GT(table.shape().value_chunks, reserved.value_chunks);
}

// Pairs made and then not kept (a journal write for a whole pass failed)
// are undone newest first, also when a growth started or moved among them;
// their memory is reused, and what came before is untouched.
TEST(atom_table, forgets_the_newest_pairs) {
    atom_table table;
    const std::string long_text(300, 'L');
    for (int kept = 0; kept < 3000; kept += 250) {
        while (table.size() < static_cast<std::size_t>(kept)) {
            const auto i = static_cast<int>(table.size());
            ASSERT_EQ(table.associate(i, "k" + std::to_string(i)).outcome,
                      association_outcome::accepted);
        }
        const auto add_500 = [&] {
            for (int i = kept; i < kept + 500; ++i) {
                const std::string text =
                    i % 3 == 0 ? long_text + std::to_string(i) : "n" + std::to_string(i);
                ASSERT_EQ(table.associate(i, text).outcome, association_outcome::accepted);
            }
        };
        const auto undo_500 = [&] {
            for (int i = kept + 500; i-- > kept;) ASSERT_TRUE(table.undo_association(i)) << i;
        };
        add_500();
        const std::size_t filled = table.memory_bytes();
        // Not the newest: nothing is taken back.
        ASSERT_FALSE(table.undo_association(kept));
        undo_500();
        // The same pairs again take the records and long strings given back:
        // the table holds no more than it did with them the first time.
        add_500();
        EXPECT_LE(table.memory_bytes(), filled) << kept;
        undo_500();
        ASSERT_EQ(table.size(), static_cast<std::size_t>(kept));
        for (int i = kept; i < kept + 500; ++i) {
            ASSERT_EQ(table.atom_to_string(i), nullptr) << i;
            ASSERT_EQ(table.string_to_atom("n" + std::to_string(i)), std::nullopt) << i;
            ASSERT_EQ(table.string_to_atom(long_text + std::to_string(i)), std::nullopt) << i;
        }
        for (int i = 0; i < kept; ++i) {
            ASSERT_EQ(table.string_to_atom("k" + std::to_string(i)), i) << i;
        }
        // The forgotten strings and values are free again.
        const association_result again = table.associate(kept, "n" + std::to_string(kept + 1));
        ASSERT_EQ(again.outcome, association_outcome::accepted);
        ASSERT_TRUE(again.made);
        ASSERT_TRUE(table.undo_association(kept));
    }
}

// A journal that cannot be written refuses every new pair, perhaps for hours:
// the records made for them must not pile up.
TEST(atom_table, memory_of_pairs_not_kept_is_reused) {
    atom_table table;
    const std::string text(200, 'x');
    const auto make_and_take_back = [&](int i) {
        const association_result r = table.associate(i, text + std::to_string(i));
        return r.outcome == association_outcome::accepted && r.made && table.undo_association(i);
    };
    ASSERT_TRUE(make_and_take_back(0));
    const std::size_t held = table.memory_bytes();
    for (int i = 1; i < 100000; ++i) ASSERT_TRUE(make_and_take_back(i)) << i;
    EXPECT_EQ(table.memory_bytes(), held);
    EXPECT_EQ(table.size(), 0u);
}

// An index on its own, with places the test chooses instead of a keyed
// hash: entries pile onto three homes (the last chunk, so that their runs
// wrap around the end, the first and the middle one), pass chunk after
// chunk to find room (the counts of passing entries saturate), and a growth
// moves them while they are looked up; then the newest are erased, newest
// first, and the rest stay.
std::uint32_t place_in(const void* places, std::uint32_t number) {
    return static_cast<const std::vector<std::uint32_t>*>(places)->at(number);
}

index_hash hash_of(const std::vector<std::uint32_t>& places, std::uint32_t number) {
    return {places[number], static_cast<std::uint8_t>(0x80u | (number & 0x7fu))};
}

bool holds(const atom_index& index, const std::vector<std::uint32_t>& places,
           std::uint32_t number) {
    std::uint32_t found = 0;
    const auto same = [&](std::uint32_t candidate) { return candidate == number; };
    return index.find(hash_of(places, number), same, found) && found == number;
}

TEST(atom_index, keeps_every_entry_when_all_share_a_few_places) {
    std::vector<std::uint32_t> places;
    atom_index index(place_in, &places);
    constexpr std::uint32_t count = 1000;
    constexpr std::uint32_t homes[] = {0xffffffffu, 0u, 0x80000000u};
    std::size_t checked_while_growing = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        places.push_back(homes[n % 3]);
        index.make_room();
        index.insert(hash_of(places, n), n);
        if (!index.growing() && n % 50 != 0) continue;
        checked_while_growing += index.growing() ? 1 : 0;
        for (std::uint32_t m = 0; m <= n; ++m)
            ASSERT_TRUE(holds(index, places, m)) << m << " " << n;
        places.push_back(homes[(n + 1) % 3]);
        ASSERT_FALSE(holds(index, places, n + 1));
        places.pop_back();
    }
    EXPECT_GT(checked_while_growing, 10u);
    EXPECT_EQ(index.most_overflow(), 255u);
    for (std::uint32_t n = count; n-- > count / 2;) {
        ASSERT_TRUE(index.erase(places[n], n)) << n;
        ASSERT_FALSE(holds(index, places, n)) << n;
    }
    EXPECT_EQ(index.size(), count / 2);
    for (std::uint32_t m = 0; m < count / 2; ++m) ASSERT_TRUE(holds(index, places, m)) << m;
    index.finish_growth();
    for (std::uint32_t m = 0; m < count / 2; ++m) ASSERT_TRUE(holds(index, places, m)) << m;
}

}  // namespace
