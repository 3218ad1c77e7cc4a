// SPDX-License-Identifier: Apache-2.0
#include "server/journal_commit.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "atoms/journal_format.h"

// The daemon's failures are never exceptions: a stage that finds no memory
// refuses the one pair, and the table stays as it was.
const char* journal_commit::stage(std::int32_t value, std::string_view text) {
    if (text.size() > journal::max_record_string) return "journal: string too long for a record";
    const std::size_t before = staged_.size();
    const std::size_t record_size = journal::record_overhead + text.size();
    if (record_size > max_journal_write) return "journal: string too long for a record";
    const std::size_t last_start = piece_ends_.size() < 2 ? 0 : piece_ends_[piece_ends_.size() - 2];
    // The record joins the last write while that stays within the bound.
    const bool new_piece =
        piece_ends_.empty() || before - last_start + record_size > max_journal_write;
    try {
        if (new_piece) piece_ends_.push_back(before);
        journal::append_record(staged_, value, text);
        values_.push_back(value);
    } catch (const std::bad_alloc&) {
        staged_.resize(before);
        if (new_piece && !piece_ends_.empty() && piece_ends_.back() == before)
            piece_ends_.pop_back();
        return "journal: out of memory";
    }
    piece_ends_.back() = staged_.size();
    return nullptr;
}

void journal_commit::clear() {
    staged_.clear();
    piece_ends_.clear();
    values_.clear();
}

commit_decision journal_commit::commit() {
    commit_decision d;
    if (values_.empty()) return d;
    d.id = next_id_++;
    if (file_.append(staged_, piece_ends_, values_.size())) {
        clear();
        return d;
    }
    for (auto v = values_.rbegin(); v != values_.rend(); ++v) table_.undo_association(*v);
    d.kept = false;
    d.failure = file_.failure();
    // The vector's memory is kept from commit to commit: a swap, not a copy
    // that could fail.
    taken_back_.swap(values_);
    std::sort(taken_back_.begin(), taken_back_.end());
    d.taken_back = taken_back_;
    clear();
    return d;
}
