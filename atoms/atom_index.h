// SPDX-License-Identifier: Apache-2.0
// One index of the atom table: record numbers found by a keyed hash, in an
// open-addressing table of 64-byte chunks (12 one-byte tags, then the 12
// record numbers), so that a lookup reads one cache line of the index and,
// for a match, the record. It grows without stopping: a growth makes a table
// twice the size and moves the old one's entries over a few chunks at a time,
// with each later insert, while lookups look in both. Entries of one region
// of the old table land in the same region of the new one (the place is the
// hash's top bits, scaled to the chunk count), so moving in order fills the
// new table in order and gives the old one back from its front: both
// together never hold more memory than the new one will.
#pragma once

#include <cstddef>
#include <cstdint>

#include "atoms/table_memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Where a hash puts an entry: place chooses the chunk, tag tells the entries
// of a chunk apart before their records are read.
struct index_hash {
    std::uint32_t place;
    std::uint8_t tag;  // never 0, which marks a free slot
};

inline index_hash split_hash(std::uint64_t hash) noexcept {
    return {static_cast<std::uint32_t>(hash >> 32),
            static_cast<std::uint8_t>(0x80u | (hash & 0x7fu))};
}

class atom_index {
public:
    // The place of the entry for record number, to move it in a growth.
    using place_function = std::uint32_t (*)(const void* context, std::uint32_t number);

    atom_index(place_function place_of, const void* context) noexcept
        : place_of_(place_of), context_(context) {}
    atom_index(const atom_index&) = delete;
    atom_index& operator=(const atom_index&) = delete;

    // The record number for h that same(number) accepts; same is asked only
    // about numbers whose tag is h's.
    template <class Same>
    bool find(index_hash h, const Same& same, std::uint32_t& found) const;
    void prefetch(index_hash h) const noexcept;

    // Room for one more entry, and a step of a growth under way. Starts a
    // growth when the load would pass its limit; throws std::bad_alloc when
    // the memory for it cannot be had, and nothing has changed then but
    // moves, which change no answer.
    void make_room();
    // Room for n entries without a growth: made at once in an empty index,
    // by a growth in a filled one. A hint: nothing happens without memory.
    void reserve(std::size_t n) noexcept;
    // After make_room, for a key the index does not hold. Never fails.
    void insert(index_hash h, std::uint32_t number) noexcept;
    // Removes the entry of number, whose place is given; false when there is none.
    bool erase(std::uint32_t place, std::uint32_t number) noexcept;
    // Moves everything a growth under way has left, at once.
    void finish_growth() noexcept;

    bool growing() const noexcept { return old_.chunks != nullptr; }
    std::size_t size() const noexcept { return entries_; }
    std::size_t chunk_count() const noexcept { return table_.count; }
    std::size_t held_bytes() const noexcept;
    // The most entries that passed over any one chunk to find room: what
    // keys chosen to collide would drive up.
    std::size_t most_overflow() const noexcept;

    static constexpr std::size_t slots_per_chunk = 12;

private:
    struct chunk {
        std::uint8_t tags[slots_per_chunk];
        // Entries that passed this chunk to find room: a search for a key
        // may stop at a chunk that none passed. Stays at 255 once there.
        std::uint8_t overflow;
        std::uint8_t spare[3];
        std::uint32_t numbers[slots_per_chunk];
    };
    static_assert(sizeof(chunk) == 64);

    struct table {
        chunk* chunks = nullptr;
        std::size_t count = 0;
        zeroed_block memory;
    };

    static std::size_t home(std::uint32_t place, std::size_t count) noexcept {
        return static_cast<std::size_t>((std::uint64_t{place} * count) >> 32);
    }
    // Bit k set when slot k's tag is tag (0: the free slots).
    static unsigned matching(const chunk& c, std::uint8_t tag) noexcept;

    // Whether a walk goes on past a chunk.
    enum class walk_step { next, stop };
    // Calls visit(i) for t's chunks from start on, in order and around once,
    // skipping those below skip_below (moved to the new table in a growth),
    // until it says stop; true when it did.
    template <class Visit>
    static bool walk(std::size_t count, std::size_t skip_below, std::size_t start,
                     const Visit& visit);
    // Searches t from the place's home on.
    template <class Same>
    static bool search(const table& t, std::size_t skip_below, index_hash h, const Same& same,
                       std::uint32_t& found);
    static bool put(table& t, std::size_t skip_below, index_hash h, std::uint32_t number) noexcept;
    static bool remove(table& t, std::size_t skip_below, std::uint32_t place,
                       std::uint32_t number) noexcept;

    void start_growth(std::size_t chunks);
    void move_chunk() noexcept;

    place_function place_of_;
    const void* context_;
    table table_;            // where entries go
    table old_;              // during a growth, the table being emptied into table_
    std::size_t moved_ = 0;  // old_'s chunks below this one are moved
    std::size_t entries_ = 0;
};

inline unsigned atom_index::matching(const chunk& c, std::uint8_t tag) noexcept {
#if defined(__SSE2__)
    const __m128i tags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.tags));
    const __m128i equal = _mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)));
    return static_cast<unsigned>(_mm_movemask_epi8(equal)) & ((1u << slots_per_chunk) - 1);
#else
    unsigned bits = 0;
    for (std::size_t k = 0; k < slots_per_chunk; ++k) {
        if (c.tags[k] == tag) bits |= 1u << k;
    }
    return bits;
#endif
}

template <class Visit>
bool atom_index::walk(std::size_t count, std::size_t skip_below, std::size_t start,
                      const Visit& visit) {
    std::size_t i = start;
    for (std::size_t visited = 0; visited < count;) {
        if (i < skip_below) {
            visited += skip_below - i;
            i = skip_below == count ? 0 : skip_below;
            continue;
        }
        if (visit(i) == walk_step::stop) return true;
        ++visited;
        i = i + 1 == count ? 0 : i + 1;
    }
    return false;
}

template <class Same>
bool atom_index::search(const table& t, std::size_t skip_below, index_hash h, const Same& same,
                        std::uint32_t& found) {
    if (t.count == 0) return false;
    bool matched = false;
    walk(t.count, skip_below, home(h.place, t.count), [&](std::size_t i) {
        const chunk& c = t.chunks[i];
        for (unsigned bits = matching(c, h.tag); bits != 0; bits &= bits - 1) {
            const std::uint32_t number = c.numbers[__builtin_ctz(bits)];
            if (same(number)) {
                found = number;
                matched = true;
                return walk_step::stop;
            }
        }
        return c.overflow == 0 ? walk_step::stop : walk_step::next;
    });
    return matched;
}

template <class Same>
bool atom_index::find(index_hash h, const Same& same, std::uint32_t& found) const {
    if (!growing()) return search(table_, 0, h, same, found);
    // Until its chunk is moved an entry of the old table is still there; a
    // key whose home is not moved yet is most likely there too.
    if (home(h.place, old_.count) >= moved_) {
        return search(old_, moved_, h, same, found) || search(table_, 0, h, same, found);
    }
    return search(table_, 0, h, same, found) || search(old_, moved_, h, same, found);
}
