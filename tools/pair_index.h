// SPDX-License-Identifier: Apache-2.0
// The one-to-one rule over a journal's records, for atom_journal: a record
// whose string or value an earlier record took breaks it (the same pair
// twice is fine), exactly as the server's table refuses such a pair. Strings
// are not kept, only a 64-bit hash of each, so the memory is about 40 bytes
// a distinct pair whatever the strings' lengths (a server holding the same
// pairs needs more than twice that). Two different strings with the same
// hash would be reported as one string bound to two values: with 64 bits,
// about one chance in 10^7 for a journal of a hundred million pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class pair_index {
public:
    struct conflict {
        bool value_taken;              // else: the string is bound to another value
        std::int32_t earlier_value;    // the value the earlier record binds the string to
        std::uint64_t earlier_offset;  // of the record that took it
    };

    // Takes the pair of the record at offset, or says which earlier record it
    // conflicts with and takes nothing. Memory running out throws
    // std::bad_alloc, which the tool reports.
    std::optional<conflict> add(std::int32_t value, std::string_view text, std::uint64_t offset);

    std::size_t size() const { return values_.size(); }

private:
    static constexpr std::uint32_t empty = 0;  // slots hold an entry's index + 1

    std::uint32_t* find_value(std::int32_t value);
    std::uint32_t* find_hash(std::uint64_t hash);
    void grow();

    // One entry a distinct pair, in three arrays to keep it packed.
    std::vector<std::uint64_t> hashes_;
    std::vector<std::int32_t> values_;
    std::vector<std::uint64_t> offsets_;
    // Open addressing, linear probing, at most 3/4 full. An entry per
    // distinct value, so 32-bit indices always do.
    std::vector<std::uint32_t> by_value_;
    std::vector<std::uint32_t> by_hash_;
};
