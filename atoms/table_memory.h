// SPDX-License-Identifier: Apache-2.0
// Where the atom table's memory comes from. Records are numbered cells in
// segments that never move; long strings come from a bump arena; each index
// is one zeroed block, given back from its front as a growth empties it.
// Nothing is freed piece by piece except the newest records, when pairs the
// table could not keep are undone.
//
// What one atom costs (the budget: at most 64 resident bytes per atom of the
// form `atom:N` at 1,000,000 and 8,000,000 atoms, at the worst point of a
// growth; growth_pause_bench measures it):
//
//   record     32 bytes: string pointer, value, the string's hash, and the
//              string itself when it has at most 15 bytes (a longer one
//              takes its length and a zero byte more, from the arena)
//   indexes    2 x 64 bytes per 12 slots, at a load of 0.4 to 0.8 (growth
//              starts at 0.8 and doubles), so 6.7 to 13.3 bytes per atom
//              each; during a growth the old index's moved part is given
//              back in 256 KiB pieces while the new one fills in order, so
//              both together never hold more than the new one will
//   slack      the unused end of the newest record segment (at most 2 MiB)
//
// so 45 to 59 bytes per atom, about 49 at 1,000,000 and at 8,000,000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "atoms/atom_table.h"

// A block of at least bytes; large ones are mapped on their own, aligned to
// 2 MiB. Throws std::bad_alloc when no memory is left.
void* allocate_block(std::size_t bytes);
void release_block(void* block, std::size_t bytes) noexcept;
// Asks for huge pages behind a large block that is already written: the
// kernel's background thread then gathers its pages into huge ones. Asked
// for when the block is made, the fault that first touches each 2 MiB would
// have to find (and compact) a free huge page and zero it while a request
// waits, several milliseconds on a busy machine.
void advise_huge_pages(void* block, std::size_t bytes) noexcept;

// Hands out pieces of growing blocks; nothing is freed piece by piece.
class bump_arena {
public:
    bump_arena() = default;
    bump_arena(const bump_arena&) = delete;
    bump_arena& operator=(const bump_arena&) = delete;
    ~bump_arena();

    // Throws std::bad_alloc when no block can be had.
    void* take(std::size_t bytes, std::size_t alignment);
    // Forgets everything taken from piece on, when piece lies in the block
    // pieces are taken from now; otherwise nothing.
    void give_back_from(const void* piece) noexcept;
    std::size_t held_bytes() const noexcept { return held_; }

private:
    std::vector<std::pair<void*, std::size_t>> blocks_;
    char* current_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t held_ = 0;
};

// Zeroed memory aligned to a cache line, for an index. One of 256 KiB or
// more is mapped on its own, so that the kernel zeroes it as it is used and
// the part of it a growth has emptied (always its front) can be given back
// piece by piece while the rest is still read.
class zeroed_block {
public:
    zeroed_block() = default;
    zeroed_block(const zeroed_block&) = delete;
    zeroed_block& operator=(const zeroed_block&) = delete;
    ~zeroed_block() { release(); }

    // Throws std::bad_alloc; the block is unchanged then.
    void allocate(std::size_t bytes);
    void* data() const noexcept { return data_; }
    // Gives back the whole pieces (256 KiB) below front_bytes, where the
    // block is mapped; a small block is kept until it is released whole.
    void release_front(std::size_t front_bytes) noexcept;
    void release() noexcept;
    void swap(zeroed_block& other) noexcept;
    // Huge pages for the whole block (see advise_huge_pages).
    void advise_huge_pages() noexcept;
    std::size_t held_bytes() const noexcept { return bytes_ - released_; }

private:
    void* base_ = nullptr;  // what allocate got: operator new's pointer, or the mapping
    void* data_ = nullptr;  // base_ aligned
    std::size_t bytes_ = 0;
    std::size_t released_ = 0;  // given back from the front
    bool mapped_ = false;
};

// The table's records, numbered from 0 in the order they were made. A
// number picks a cell in a segment: segments double from 2,048 cells to
// 65,536 (2 MiB) and stay at that size, so a small table stays small and a
// record, once made, never moves. A string of up to 15 bytes sits in its
// record's cell, in the same cache line; a longer one in the arena.
class record_store {
public:
    record_store() = default;
    record_store(const record_store&) = delete;
    record_store& operator=(const record_store&) = delete;
    ~record_store();

    // Makes record number size(). Throws std::bad_alloc when memory runs
    // out; the store is unchanged then.
    const _send_get_atom_msg* make(std::int32_t value, std::string_view text, std::uint32_t hash);
    // Gives back the newest record, which nothing may hold any more.
    void unmake_last() noexcept;

    const _send_get_atom_msg& at(std::uint32_t number) const noexcept {
        const auto [segment, offset] = locate(number);
        return segments_[segment][offset].record;
    }
    std::size_t size() const noexcept { return count_; }
    std::size_t held_bytes() const noexcept;

    static constexpr std::size_t inline_text_bytes = 15;

private:
    // 32 bytes, so that in a segment of its own (2 MiB aligned) no cell
    // straddles two cache lines.
    struct cell {
        _send_get_atom_msg record;
        char text[inline_text_bytes + 1];
    };
    static_assert(sizeof(cell) == 32);
    static constexpr unsigned first_segment_shift = 11;  // 2,048 cells
    static constexpr unsigned last_segment_shift = 16;   // 65,536 cells, 2 MiB

    static std::pair<std::size_t, std::size_t> locate(std::size_t number) noexcept;
    static std::size_t segment_cells(std::size_t segment) noexcept;

    std::vector<cell*> segments_;
    std::size_t count_ = 0;
    bump_arena long_texts_;
};
