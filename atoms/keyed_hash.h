// SPDX-License-Identifier: Apache-2.0
// The atom table's hash functions, keyed with a secret drawn when a table is
// made. Clients choose the strings and values that go into the table; with a
// hash they could compute, they could choose thousands that fall into one
// bucket and make every association and lookup there walk all of them. Keyed,
// the buckets they land in cannot be foreseen from outside the process.
#pragma once

#include <cstdint>
#include <string_view>

struct hash_key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// From the system's random source; should that fail, from the clock, the
// process id and addresses, which still differ from run to run.
hash_key random_hash_key();

// SipHash-1-3 of the string's bytes.
std::uint64_t hash_string(const hash_key& key, std::string_view text);

// A value's bits mixed, so that values in any arithmetic pattern (a run of
// neighbours, multiples of a chunk count) land in chunks that look random.
std::uint64_t hash_value(const hash_key& key, std::int32_t value);
