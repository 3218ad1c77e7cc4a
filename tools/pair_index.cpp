// SPDX-License-Identifier: Apache-2.0
#include "tools/pair_index.h"

namespace {

// FNV-1a over the bytes, then a finaliser that spreads every input bit over
// the whole word (the slot is taken from the high bits).
std::uint64_t hash_of(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    // Each xor-shift folds the high half into the low half, and each multiply carries low bits
    // upward. As a result, the top 32 bits that pick a slot depend on every byte.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Going through uint32_t first turns -1 into 0xffffffff rather than sign-extending it. The
// multiply then lets the high 32 bits, which find_value uses, depend on all the value's bits.
std::uint64_t spread(std::int32_t value) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) + 1) *
           0x9e3779b97f4a7c15ull;
}

constexpr std::size_t first_slots = 1024;

}  // namespace

// Probes linearly from the high bits, wrapping with mask, which needs a power-of-two size. Returns
// the slot holding value, or the first empty slot, where it would go. The loop ends because the
// table is never full.
std::uint32_t* pair_index::find_value(std::int32_t value) {
    const std::size_t mask = by_value_.size() - 1;
    for (std::size_t i = spread(value) >> 32 & mask;; i = (i + 1) & mask) {
        std::uint32_t& slot = by_value_[i];
        if (slot == empty || values_[slot - 1] == value) return &slot;
    }
}

// Compares stored hashes only, so two strings with equal hashes are treated as one entry.
std::uint32_t* pair_index::find_hash(std::uint64_t hash) {
    const std::size_t mask = by_hash_.size() - 1;
    for (std::size_t i = (hash >> 32) & mask;; i = (i + 1) & mask) {
        std::uint32_t& slot = by_hash_[i];
        if (slot == empty || hashes_[slot - 1] == hash) return &slot;
    }
}

void pair_index::grow() {
    // Starts at 1024 and doubles, so the size stays a power of two. Entries keep their indices,
    // and only the slots are rebuilt.
    const std::size_t slots = by_value_.empty() ? first_slots : by_value_.size() * 2;
    by_value_.assign(slots, empty);
    by_hash_.assign(slots, empty);
    for (std::uint32_t e = 0; e < values_.size(); ++e) {
        *find_value(values_[e]) = e + 1;
        *find_hash(hashes_[e]) = e + 1;
    }
}

std::optional<pair_index::conflict> pair_index::add(std::int32_t value, std::string_view text,
                                                    std::uint64_t offset) {
    // Grows before any lookup, so the slot pointers below stay valid until written. The first call
    // grows from 0 to 1024 slots. With 768 entries, (768+1)*4 = 3076 > 3072, so the table grows to
    // 2048.
    if ((values_.size() + 1) * 4 > by_value_.size() * 3) grow();
    const std::uint64_t hash = hash_of(text);
    std::uint32_t* by_value = find_value(value);
    // Value taken: an equal hash means the same pair again; otherwise the string differs.
    if (*by_value != empty) {
        const std::size_t e = *by_value - 1;
        if (hashes_[e] == hash) return std::nullopt;  // the same pair again
        return conflict{true, values_[e], offsets_[e]};
    }
    std::uint32_t* by_hash = find_hash(hash);
    // The value is new but the string is bound to earlier_value.
    if (*by_hash != empty) {
        const std::size_t e = *by_hash - 1;
        return conflict{false, values_[e], offsets_[e]};
    }
    hashes_.push_back(hash);
    values_.push_back(value);
    offsets_.push_back(offset);
    // Stored as index + 1, so 0 stays the empty marker.
    const auto entry = static_cast<std::uint32_t>(values_.size());
    *by_value = entry;
    *by_hash = entry;
    return std::nullopt;
}
