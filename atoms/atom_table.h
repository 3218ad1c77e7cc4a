// SPDX-License-Identifier: Apache-2.0
// The atom table: a one-to-one, only-growing association between byte
// strings and 32-bit signed values. It knows nothing of sockets and is touched
// only from the event loop's thread; handle_request (request_handler.h) reads
// the request language over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

// One association. Both indexes lead to the same record; records are made
// only by associate, never changed, never moved, and never freed while the
// table lives (only the newest ones of pairs that could not be kept, which
// nothing was given, are undone).
struct _send_get_atom_msg {
    const char* string;  // private, zero-terminated copy
    std::int32_t value;
    std::uint32_t
        hash;  // the top half of the string's hash, kept so a growth never hashes it again
};

// How the atoms spread over the indexes: for tests and benchmarks, as
// finding it walks every chunk.
struct table_shape {
    std::size_t string_chunks;
    std::size_t string_most_overflow;  // the most entries that passed one chunk to find room
    std::size_t value_chunks;
    std::size_t value_most_overflow;
    bool growing;  // a growth of either index is under way
};

enum class association_outcome {
    accepted,    // the pair is in the table (made now, or there already: see made)
    refused,     // the string or the value is taken: in_force says by what
    not_stored,  // allowed, but the table could not store it and is unchanged: reason says why
};

struct association_result {
    association_outcome outcome;
    const _send_get_atom_msg* in_force = nullptr;  // when refused; lives as long as the table
    // Accepted as a new pair, the newest in the table: whoever decides
    // whether it lasts (a journal's commit) may still take it back.
    bool made = false;
    const char* reason = nullptr;  // when not stored: a static text
};

class atom_table {
public:
    atom_table();
    ~atom_table();
    atom_table(const atom_table&) = delete;
    atom_table& operator=(const atom_table&) = delete;

    std::optional<std::int32_t> string_to_atom(std::string_view text) const;
    // The record's string stays valid for the life of the table.
    const _send_get_atom_msg* atom_to_string(std::int32_t value) const;

    // Keeps the table one-to-one. A pair is stored whole or not at all: when
    // memory runs out the table stays as it was and says so. The table only
    // answers; counting and telling what it answered is the server's.
    association_result associate(std::int32_t value, std::string_view text);
    // A new pair beyond this many atoms is not stored (reason "atom limit
    // reached", as a full disk is not stored); pairs already there are still
    // accepted.
    std::size_t max_atoms = SIZE_MAX;
    // Takes back a pair that was made but could not be kept after all (a
    // journal that writes a pass's pairs at once, and failed). The pairs
    // taken back must be the ones made last, newest first, so that their
    // memory goes back too. False when value is not the newest pair's.
    bool undo_association(std::int32_t value);

    std::size_t size() const;
    table_shape shape() const;
    // Room for n atoms in all, when a caller knows how many are coming (a
    // journal's replay): an empty table makes its indexes for n at once, so
    // that none grows while they come; a filled one starts growing to that
    // size. A hint only, ignored without memory.
    void reserve(std::size_t n);
    // Every block the table holds: indexes, records, long strings.
    std::size_t memory_bytes() const;
    // Strings never hold a zero byte: they come from zero-terminated requests.

private:
    // Undoes the count newest pairs, newest first: their index entries are
    // removed and their records given back.
    void forget_newest(std::size_t count);
    association_result store(std::int32_t value, std::string_view text, std::uint64_t hash);

    struct indexes;
    std::unique_ptr<indexes> indexes_;
};
