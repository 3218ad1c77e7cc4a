// SPDX-License-Identifier: Apache-2.0
#include "atoms/atom_table.h"

#include <new>

#include "atoms/atom_index.h"
#include "atoms/keyed_hash.h"
#include "atoms/table_memory.h"

namespace {

using record = _send_get_atom_msg;

}  // namespace

// The records are declared first, so that they outlive the indexes that
// read them.
struct atom_table::indexes {
    // Every string and value hash in this table is keyed by this one key, so the places stored in
    // records and indexes only make sense for it.
    hash_key key = random_hash_key();
    record_store records;
    // Both indexes get this struct as context; string_place and value_place cast it back to read
    // records, so records must be constructed before the indexes and destroyed after them.
    atom_index by_string{string_place, this};
    atom_index by_value{value_place, this};

    index_hash value_hash(std::int32_t value) const { return split_hash(hash_value(key, value)); }

    const record* find_string(std::string_view text, index_hash h) const {
        const auto same = [&](std::uint32_t number) {
            const record& r = records.at(number);
            // The stored top half of the hash is compared first, which turns away most tag matches
            // before any string bytes are compared.
            return r.hash == h.place && text == std::string_view(r.string);
        };
        std::uint32_t number = 0;
        return by_string.find(h, same, number) ? &records.at(number) : nullptr;
    }

    const record* find_value(std::int32_t value, index_hash h) const {
        // The value alone decides, as each value belongs to at most one record.
        const auto same = [&](std::uint32_t number) { return records.at(number).value == value; };
        std::uint32_t number = 0;
        return by_value.find(h, same, number) ? &records.at(number) : nullptr;
    }

    // A growth calls this to re-home an entry, and it returns the hash half kept in the record, so
    // no string is hashed again.
    static std::uint32_t string_place(const void* self, std::uint32_t number) {
        return static_cast<const indexes*>(self)->records.at(number).hash;
    }
    // Records keep no value hash, so the place is recomputed from the value with the same key.
    static std::uint32_t value_place(const void* self, std::uint32_t number) {
        const auto& x = *static_cast<const indexes*>(self);
        return x.value_hash(x.records.at(number).value).place;
    }
};

atom_table::atom_table() : indexes_(std::make_unique<indexes>()) {}

atom_table::~atom_table() = default;

std::size_t atom_table::size() const { return indexes_->records.size(); }

void atom_table::reserve(std::size_t n) {
    // Each index takes the hint on its own: one may reserve while the other finds no memory, and
    // that only changes when a growth happens.
    indexes_->by_string.reserve(n);
    indexes_->by_value.reserve(n);
}

std::size_t atom_table::memory_bytes() const {
    const indexes& x = *indexes_;
    // sizeof x adds the indexes struct itself to the blocks it holds.
    return sizeof x + x.records.held_bytes() + x.by_string.held_bytes() + x.by_value.held_bytes();
}

table_shape atom_table::shape() const {
    const indexes& x = *indexes_;
    return {x.by_string.chunk_count(), x.by_string.most_overflow(), x.by_value.chunk_count(),
            x.by_value.most_overflow(), x.by_string.growing() || x.by_value.growing()};
}

std::optional<std::int32_t> atom_table::string_to_atom(std::string_view text) const {
    const record* r = indexes_->find_string(text, split_hash(hash_string(indexes_->key, text)));
    if (r == nullptr) return std::nullopt;
    return r->value;
}

const _send_get_atom_msg* atom_table::atom_to_string(std::int32_t value) const {
    return indexes_->find_value(value, indexes_->value_hash(value));
}

association_result atom_table::associate(std::int32_t value, std::string_view text) {
    indexes& x = *indexes_;
    const std::uint64_t string_hash = hash_string(x.key, text);
    const index_hash by_string = split_hash(string_hash);
    const index_hash by_value = x.value_hash(value);
    // Both chunks at once: their cache misses then overlap.
    x.by_string.prefetch(by_string);
    x.by_value.prefetch(by_value);
    // The string is looked up first: the same pair gives accepted with made left false, and a
    // different value gives the record that holds the string.
    if (const record* found = x.find_string(text, by_string)) {
        // The same pair again changes nothing.
        if (found->value == value) return {association_outcome::accepted};
        return {association_outcome::refused, found};
    }
    // Reached only when the string is free, so a refusal here names the pair that holds the value.
    if (const record* found = x.find_value(value, by_value)) {
        return {association_outcome::refused, found};
    }
    // The full string hash is passed on, so store does not hash the text again.
    return store(value, text, string_hash);
}

// Everything that can fail comes first: the record, then room in both
// indexes (a growth may start there). Only then is the pair entered, which
// cannot fail, so the table holds both entries or neither.
association_result atom_table::store(std::int32_t value, std::string_view text,
                                     std::uint64_t hash) {
    // The limit is checked before anything is allocated, so a refusal leaves the table unchanged.
    if (size() >= max_atoms) {
        return {association_outcome::not_stored, nullptr, false, "atom limit reached"};
    }
    indexes& x = *indexes_;
    const index_hash by_string = split_hash(hash);
    try {
        // When either make_room throws, unmake_last returns the record and the rethrow reaches the
        // outer handler. A growth that by_string has already started stays, but it changes no
        // lookup.
        x.records.make(value, text, by_string.place);
        try {
            x.by_string.make_room();
            x.by_value.make_room();
        } catch (const std::bad_alloc&) {
            x.records.unmake_last();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return {association_outcome::not_stored, nullptr, false, "out of memory"};
    }
    // At most 2^32 records: one per value.
    const auto number = static_cast<std::uint32_t>(x.records.size() - 1);
    x.by_string.insert(by_string, number);
    // The value's place is recomputed here, as forget_newest and value_place do, so all of them
    // agree.
    x.by_value.insert(x.value_hash(value), number);
    return {association_outcome::accepted, nullptr, true};
}

void atom_table::forget_newest(std::size_t count) {
    indexes& x = *indexes_;
    // Works newest first, so unmake_last always frees the record being forgotten; with count 3 and
    // 2 records, both go and the loop stops.
    for (; count > 0 && x.records.size() > 0; --count) {
        const auto number = static_cast<std::uint32_t>(x.records.size() - 1);
        const record& r = x.records.at(number);
        // The string entry is erased with the hash half kept in the record, the same place insert
        // used.
        x.by_string.erase(r.hash, number);
        x.by_value.erase(x.value_hash(r.value).place, number);
        x.records.unmake_last();
    }
}

bool atom_table::undo_association(std::int32_t value) {
    const indexes& x = *indexes_;
    if (x.records.size() == 0) return false;
    // Only the newest pair can be taken back: after (1,"a") and (2,"b"), undo 1 gives false, then
    // undo 2 and undo 1 both give true.
    if (x.records.at(static_cast<std::uint32_t>(x.records.size() - 1)).value != value) return false;
    forget_newest(1);
    return true;
}
