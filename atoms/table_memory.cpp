// SPDX-License-Identifier: Apache-2.0
#include "atoms/table_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

// Blocks grow from 64 KiB to 2 MiB; those of 2 MiB and more are mapped on
// their own, aligned, so that they can be backed by huge pages: at millions
// of atoms a lookup is a chain of cache misses scattered over hundreds of
// MiB, and with 4 KiB pages each of them would be a TLB miss as well.
constexpr std::size_t huge_page = 2 * 1024 * 1024;
constexpr std::size_t first_block = 64 * 1024;
constexpr std::size_t cache_line = 64;
// From this size on an index's block is mapped, and the kernel zeroes its
// pages as they are first touched: zeroing a whole MiB at once held the
// insert that started a growth of both indexes for a millisecond.
constexpr std::size_t zeroed_by_the_kernel = 256 * 1024;
// An emptied front is given back in pieces of this size: a whole 2 MiB at
// once (512 pages to free, in both indexes at the same insert) held that
// insert for about a millisecond.
constexpr std::size_t release_piece = 256 * 1024;

// Memory the kernel hands out zeroed, on first touch: a large block costs
// nothing until it is used, and no more than what is used.
void* map_block(std::size_t bytes) {
    const std::size_t mapped = bytes + huge_page;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    // The unaligned ends are never touched, so they cost no memory; unmapping
    // them only tidies the address space, and a failure there is harmless.
    if (aligned > start) (void)::munmap(raw, aligned - start);
    if (const std::uintptr_t tail = start + mapped - (aligned + bytes); tail > 0) {
        (void)::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    }
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

void advise_huge_pages(void* block, std::size_t bytes) noexcept {
    if (bytes < huge_page) return;
    // Only a hint: without huge pages the block works the same, more slowly.
    (void)::madvise(block, bytes, MADV_HUGEPAGE);
}

void* allocate_block(std::size_t bytes) {
    if (bytes < huge_page) return ::operator new(bytes);
    return map_block(bytes);
}

void release_block(void* block, std::size_t bytes) noexcept {
    if (bytes < huge_page) {
        ::operator delete(block);
        return;
    }
    (void)::munmap(block, bytes);  // nothing to be done if it fails
}

bump_arena::~bump_arena() {
    for (const auto& [block, bytes] : blocks_) release_block(block, bytes);
}

void* bump_arena::take(std::size_t bytes, std::size_t alignment) {
    std::size_t offset = (used_ + alignment - 1) & ~(alignment - 1);
    if (offset + bytes > size_) {
        // The block left behind is full: huge pages for it from now on.
        if (current_ != nullptr) advise_huge_pages(current_, size_);
        std::size_t size = blocks_.empty() ? first_block : std::min(size_ * 2, huge_page);
        while (size < bytes) size *= 2;
        // Room for the block's entry first, so that a block once had is
        // always released.
        blocks_.reserve(blocks_.size() + 1);
        blocks_.emplace_back(allocate_block(size), size);
        current_ = static_cast<char*>(blocks_.back().first);
        size_ = size;
        held_ += size;
        offset = 0;
    }
    used_ = offset + bytes;
    return current_ + offset;
}

void bump_arena::give_back_from(const void* piece) noexcept {
    const char* p = static_cast<const char*>(piece);
    if (current_ == nullptr || p < current_ || p > current_ + used_) return;
    used_ = static_cast<std::size_t>(p - current_);
}

void zeroed_block::allocate(std::size_t bytes) {
    zeroed_block made;
    if (bytes >= zeroed_by_the_kernel) {
        made.base_ = map_block(bytes);
        made.data_ = made.base_;
        made.mapped_ = true;
    } else {
        // operator new, so that a failure can be had where the tests make
        // allocations fail; aligned by hand, as its own alignment is 16.
        made.base_ = ::operator new(bytes + cache_line);
        const auto start = reinterpret_cast<std::uintptr_t>(made.base_);
        made.data_ = reinterpret_cast<void*>((start + cache_line - 1) & ~(cache_line - 1));
        std::memset(made.data_, 0, bytes);
    }
    made.bytes_ = bytes;
    swap(made);
}

void zeroed_block::advise_huge_pages() noexcept {
    if (mapped_ && released_ == 0) ::advise_huge_pages(data_, bytes_);
}

void zeroed_block::release_front(std::size_t front_bytes) noexcept {
    if (!mapped_) return;
    const std::size_t whole = std::min(front_bytes, bytes_) / release_piece * release_piece;
    if (whole <= released_) return;
    (void)::munmap(static_cast<char*>(data_) + released_, whole - released_);
    released_ = whole;
}

void zeroed_block::release() noexcept {
    if (base_ == nullptr) return;
    if (mapped_) {
        if (released_ < bytes_)
            (void)::munmap(static_cast<char*>(data_) + released_, bytes_ - released_);
    } else {
        ::operator delete(base_);
    }
    base_ = data_ = nullptr;
    bytes_ = released_ = 0;
    mapped_ = false;
}

void zeroed_block::swap(zeroed_block& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    std::swap(released_, other.released_);
    std::swap(mapped_, other.mapped_);
}

record_store::~record_store() {
    for (std::size_t s = 0; s < segments_.size(); ++s) {
        release_block(segments_[s], segment_cells(s) * sizeof(cell));
    }
}

std::size_t record_store::segment_cells(std::size_t segment) noexcept {
    if (segment == 0) return std::size_t{1} << first_segment_shift;
    const std::size_t shift =
        std::min<std::size_t>(first_segment_shift + segment - 1, last_segment_shift);
    return std::size_t{1} << shift;
}

// Segment 0 holds cells 0 .. 2047, segment s (1 to 5) the 2,048 << (s - 1)
// from 2,048 << (s - 1) on, and from 65,536 on each segment 65,536.
std::pair<std::size_t, std::size_t> record_store::locate(std::size_t number) noexcept {
    if (number >> last_segment_shift == 0) {
        const auto segment =
            static_cast<std::size_t>(std::bit_width(number >> first_segment_shift));
        const std::size_t start =
            segment == 0 ? 0 : (std::size_t{1} << first_segment_shift) << (segment - 1);
        return {segment, number - start};
    }
    constexpr std::size_t small_segments = last_segment_shift - first_segment_shift;
    return {(number >> last_segment_shift) + small_segments,
            number & ((std::size_t{1} << last_segment_shift) - 1)};
}

const _send_get_atom_msg* record_store::make(std::int32_t value, std::string_view text,
                                             std::uint32_t hash) {
    const auto [segment, offset] = locate(count_);
    if (segment == segments_.size()) {
        // Room for the entry first, so that a segment once had is always
        // released.
        segments_.reserve(segments_.size() + 1);
        segments_.push_back(
            static_cast<cell*>(allocate_block(segment_cells(segment) * sizeof(cell))));
    }
    // The segment before is full: huge pages for it from now on.
    if (offset == 0 && segment > 0) {
        advise_huge_pages(segments_[segment - 1], segment_cells(segment - 1) * sizeof(cell));
    }
    cell& c = segments_[segment][offset];
    char* copy = c.text;
    if (text.size() > inline_text_bytes)
        copy = static_cast<char*>(long_texts_.take(text.size() + 1, 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    c.record = _send_get_atom_msg{copy, value, hash};
    ++count_;
    return &c.record;
}

// A long string was the last piece taken from the arena, in its current
// block unless the string filled the one before: then it stays there.
void record_store::unmake_last() noexcept {
    if (count_ == 0) return;
    --count_;
    const auto [segment, offset] = locate(count_);
    const cell& c = segments_[segment][offset];
    if (c.record.string != c.text) long_texts_.give_back_from(c.record.string);
}

std::size_t record_store::held_bytes() const noexcept {
    std::size_t bytes = segments_.capacity() * sizeof(cell*) + long_texts_.held_bytes();
    for (std::size_t s = 0; s < segments_.size(); ++s) bytes += segment_cells(s) * sizeof(cell);
    return bytes;
}
