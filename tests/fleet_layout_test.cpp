// SPDX-License-Identifier: Apache-2.0
// The fleet's pure pieces: the endpoints' text, the values' decimal form, and
// what a pair's two keys in etcd decide.
#include <gtest/gtest.h>

#include "fleet/endpoints.h"
#include "fleet/key_layout.h"

namespace {

// Each text goes through parse_endpoints; an empty expected list means refused, which covers a
// missing or zero port, a port above 65535, an unbracketed IPv6 host, a broken bracket and empty
// items in the list.
TEST(fleet_layout, endpoints) {
    struct endpoints_case {
        std::string text;
        std::vector<std::string> parsed;  // empty: refused
    };
    const endpoints_case cases[] = {
        {"127.0.0.1:2379", {"127.0.0.1:2379"}},
        {"etcd-1:2379,[::1]:2379,[fe80::1%eth0]:1",
         {"etcd-1:2379", "[::1]:2379", "[fe80::1%eth0]:1"}},
        {"", {}},
        {"127.0.0.1", {}},
        {"::1:2379", {}},
        {"[::1]2379", {}},
        {"[::1:2379", {}},
        {"h:0", {}},
        {"h:65536", {}},
        {"h:12x", {}},
        {":2379", {}},
        {"a:1,,b:2", {}},
        {"a:1,", {}},
    };
    for (const endpoints_case& c : cases) {
        std::string error;
        EXPECT_EQ(fleet::parse_endpoints(c.text, error), c.parsed) << c.text;
        // The error text must be filled exactly when the parse is refused, so a refusal that gives
        // no reason fails here.
        EXPECT_EQ(error.empty(), !c.parsed.empty()) << c.text << ": " << error;
    }
}

TEST(fleet_layout, keys_and_values) {
    const fleet::key_layout layout("atoms/");
    EXPECT_EQ(layout.string_key("ab"), "atoms/s/ab");
    EXPECT_EQ(layout.value_key(-17), "atoms/v/-17");
    // '0' is the character just after '/', so keys from "atoms/s/" up to "atoms/s0" span every
    // string key and nothing else.
    EXPECT_EQ(layout.strings_end(), "atoms/s0");
    EXPECT_EQ(layout.pair_of_string_key("atoms/s/ab", "-17"), (fleet::atom_pair{"ab", -17}));
    // The empty string is a valid atom: its key is the prefix and "s/" alone.
    EXPECT_EQ(layout.pair_of_string_key("atoms/s/", "0"), (fleet::atom_pair{"", 0}));
    EXPECT_FALSE(layout.pair_of_string_key("other/s/ab", "1"));
    EXPECT_FALSE(layout.pair_of_string_key("atoms/s/ab", "x"));

    struct value_case {
        std::string text;
        std::optional<std::int32_t> value;
    };
    // Only the one canonical decimal form of an int32 is accepted, so "-0", "+1", "01", blanks and
    // 2147483648 are refused.
    const value_case cases[] = {
        {"0", 0},
        {"-1", -1},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", {}},
        {"-0", {}},
        {"+1", {}},
        {"01", {}},
        {"", {}},
        {"-", {}},
        {" 1", {}},
        {"1 ", {}},
    };
    for (const value_case& c : cases) EXPECT_EQ(fleet::parse_value(c.text), c.value) << c.text;
}

TEST(fleet_layout, what_the_keys_decide) {
    using kind = fleet::decision::kind;
    struct decide_case {
        std::optional<std::string> value_of_string;
        std::optional<std::string> string_of_value;
        kind what;
        fleet::atom_pair in_force;
    };
    const fleet::atom_pair asked{"a", 1};
    // Worked case: asking {"a", 1} when the string key holds "2" gives string_taken with {"a", 2}
    // in force; a lone value key holding "b" gives value_taken with {"b", 1}.
    const decide_case cases[] = {
        {{}, {}, kind::free, {}},
        {"1", "a", kind::accepted, asked},
        {"2", {}, kind::string_taken, {"a", 2}},
        {"2", "b", kind::string_taken, {"a", 2}},
        {{}, "b", kind::value_taken, {"b", 1}},
        // Keys that break the layout are never taken for an answer.
        {"1", {}, kind::inconsistent, {}},
        {"1", "b", kind::inconsistent, {}},
        {{}, "a", kind::inconsistent, {}},
        {"x", {}, kind::inconsistent, {}},
    };
    for (const decide_case& c : cases) {
        const fleet::decision d = fleet::decide(asked, {c.value_of_string, c.string_of_value});
        EXPECT_EQ(d.what, c.what) << c.value_of_string.value_or("-") << " "
                                  << c.string_of_value.value_or("-");
        // Free and inconsistent results name no pair, so in_force is compared only for the other
        // kinds.
        if (c.what == kind::string_taken || c.what == kind::value_taken ||
            c.what == kind::accepted) {
            EXPECT_EQ(d.in_force, c.in_force);
        }
    }
}

}  // namespace
