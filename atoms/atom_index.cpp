// SPDX-License-Identifier: Apache-2.0
#include "atoms/atom_index.h"

#include <algorithm>
#include <new>

namespace {

// A growth starts when 4 in 5 slots are taken, and doubles the table; a
// search then reads one chunk, now and then two.
constexpr std::size_t load_limit_numerator = 4;
constexpr std::size_t load_limit_denominator = 5;
constexpr std::size_t first_chunks = 4;
// Old chunks moved with each insert during a growth: some 20 entries, each
// a record to read, so a few microseconds. Inserts go to the old table while
// their home there is not moved, and the growth must end before that table
// fills: it ends after count / 2 inserts, which add at most 1 / 24 to its
// load.
constexpr std::size_t chunks_per_step = 2;

std::size_t load_limit(std::size_t chunks) {
    return chunks * atom_index::slots_per_chunk * load_limit_numerator / load_limit_denominator;
}

std::size_t chunks_for(std::size_t entries) {
    const std::size_t slots =
        (entries * load_limit_denominator + load_limit_numerator - 1) / load_limit_numerator;
    return std::max(first_chunks,
                    (slots + atom_index::slots_per_chunk - 1) / atom_index::slots_per_chunk);
}

constexpr unsigned all_slots = (1u << atom_index::slots_per_chunk) - 1;

// Places are 32 bits scaled to the chunk count, so no more chunks than that.
constexpr std::size_t most_chunks = std::size_t{1} << 32;

}  // namespace

void atom_index::prefetch(index_hash h) const noexcept {
    if (table_.count != 0) __builtin_prefetch(&table_.chunks[home(h.place, table_.count)]);
    if (growing()) __builtin_prefetch(&old_.chunks[home(h.place, old_.count)]);
}

bool atom_index::put(table& t, std::size_t skip_below, index_hash h,
                     std::uint32_t number) noexcept {
    if (t.count == 0) return false;
    return walk(t.count, skip_below, home(h.place, t.count), [&](std::size_t i) {
        chunk& c = t.chunks[i];
        if (const unsigned free = matching(c, 0); free != 0) {
            const int k = __builtin_ctz(free);
            c.tags[k] = h.tag;
            c.numbers[k] = number;
            return walk_step::stop;
        }
        if (c.overflow != 255) ++c.overflow;
        return walk_step::next;
    });
}

bool atom_index::remove(table& t, std::size_t skip_below, std::uint32_t place,
                        std::uint32_t number) noexcept {
    if (t.count == 0) return false;
    const std::size_t start = home(place, t.count);
    std::size_t at = t.count;  // the chunk that holds it
    walk(t.count, skip_below, start, [&](std::size_t i) {
        chunk& c = t.chunks[i];
        for (unsigned taken = ~matching(c, 0) & all_slots; taken != 0; taken &= taken - 1) {
            const int k = __builtin_ctz(taken);
            if (c.numbers[k] != number) continue;
            c.tags[k] = 0;
            at = i;
            return walk_step::stop;
        }
        return c.overflow == 0 ? walk_step::stop : walk_step::next;
    });
    if (at == t.count) return false;
    // The chunks this entry passed on its way no longer need to send
    // searches on for it.
    walk(t.count, skip_below, start, [&](std::size_t i) {
        if (i == at) return walk_step::stop;
        chunk& passed = t.chunks[i];
        if (passed.overflow != 0 && passed.overflow != 255) --passed.overflow;
        return walk_step::next;
    });
    return true;
}

void atom_index::start_growth(std::size_t chunks) {
    chunks = std::min(chunks, most_chunks);
    table bigger;
    bigger.memory.allocate(chunks * sizeof(chunk));
    bigger.chunks = static_cast<chunk*>(bigger.memory.data());
    bigger.count = chunks;
    if (table_.count != 0) {
        old_.memory.swap(table_.memory);
        old_.chunks = table_.chunks;
        old_.count = table_.count;
        moved_ = 0;
    }
    table_.memory.swap(bigger.memory);
    table_.chunks = bigger.chunks;
    table_.count = bigger.count;
}

void atom_index::move_chunk() noexcept {
    const chunk& c = old_.chunks[moved_];
    for (unsigned taken = ~matching(c, 0) & all_slots; taken != 0; taken &= taken - 1) {
        const int k = __builtin_ctz(taken);
        // The new table's load is below its limit, so it has room.
        (void)put(table_, 0, {place_of_(context_, c.numbers[k]), c.tags[k]}, c.numbers[k]);
    }
    ++moved_;
    if (moved_ == old_.count) {
        // The new table is written all over by now.
        table_.memory.advise_huge_pages();
        old_.memory.release();
        old_.chunks = nullptr;
        old_.count = 0;
        moved_ = 0;
        return;
    }
    old_.memory.release_front(moved_ * sizeof(chunk));
}

void atom_index::finish_growth() noexcept {
    while (growing()) move_chunk();
}

void atom_index::make_room() {
    for (std::size_t step = 0; step < chunks_per_step && growing(); ++step) move_chunk();
    if (entries_ + 1 <= load_limit(table_.count)) return;
    // The moves outpace the inserts, so a growth is over long before the
    // new table fills; this only keeps the index whole should one not be.
    finish_growth();
    start_growth(table_.count == 0 ? first_chunks : table_.count * 2);
}

void atom_index::reserve(std::size_t n) noexcept {
    const std::size_t chunks = chunks_for(n);
    if (chunks <= table_.count || growing()) return;
    try {
        const bool empty = entries_ == 0;
        start_growth(chunks);
        // A table reserved for a replay is filled all over before anything
        // is served: no request waits for its faults.
        if (empty) table_.memory.advise_huge_pages();
    } catch (const std::bad_alloc&) {
        // The index grows as it fills instead.
    }
}

void atom_index::insert(index_hash h, std::uint32_t number) noexcept {
    ++entries_;
    // A key whose home in the old table is not moved yet goes there, so
    // that the new table is written in order, as the moves go.
    if (growing() && home(h.place, old_.count) >= moved_ && put(old_, moved_, h, number)) return;
    (void)put(table_, 0, h, number);
}

bool atom_index::erase(std::uint32_t place, std::uint32_t number) noexcept {
    const bool removed =
        remove(table_, 0, place, number) || (growing() && remove(old_, moved_, place, number));
    if (removed) --entries_;
    return removed;
}

std::size_t atom_index::held_bytes() const noexcept {
    return table_.memory.held_bytes() + old_.memory.held_bytes();
}

std::size_t atom_index::most_overflow() const noexcept {
    std::size_t most = 0;
    for (std::size_t i = 0; i < table_.count; ++i)
        most = std::max<std::size_t>(most, table_.chunks[i].overflow);
    for (std::size_t i = moved_; i < old_.count; ++i)
        most = std::max<std::size_t>(most, old_.chunks[i].overflow);
    return most;
}
