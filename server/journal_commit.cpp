#include "server/journal_commit.h"

#include <new>
#include <string_view>

#include "atoms/journal_format.h"

association_keeper journal_commit::keeper() {
    return [this](std::int32_t value, std::string_view text) -> const char* {
        if (refusing_ != nullptr) return refusing_;
        if (text.size() > journal::max_record_string)
            return "journal: string too long for a record";
        return stage(value, text) ? nullptr : "journal: out of memory";
    };
}

// The daemon's failures are never exceptions: a stage that finds no memory
// refuses the one pair, and the table stays as it was.
bool journal_commit::stage(std::int32_t value, std::string_view text) {
    const std::size_t before = staged_.size();
    const std::size_t record_size = journal::record_overhead + text.size();
    if (record_size > max_journal_write) return false;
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
        return false;
    }
    piece_ends_.back() = staged_.size();
    return true;
}

void journal_commit::clear() {
    staged_.clear();
    piece_ends_.clear();
    values_.clear();
}

bool journal_commit::commit() {
    if (values_.empty()) return true;
    if (file_.append(staged_, piece_ends_, values_.size())) {
        clear();
        return true;
    }
    refusing_ = file_.failure();
    for (auto v = values_.rbegin(); v != values_.rend(); ++v) table_.undo_association(*v);
    table_.unstored.count += values_.size();
    table_.unstored.reason = refusing_;
    clear();
    return false;
}
