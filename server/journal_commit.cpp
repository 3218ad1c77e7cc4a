#include "server/journal_commit.h"

#include <new>
#include <span>
#include <string_view>

#include "atoms/journal_format.h"

association_keeper journal_commit::keeper() {
    return [this](std::int32_t value, std::string_view text) -> const char* {
        if (refusing_ != nullptr) return refusing_;
        if (text.size() > journal::max_string_length) return "journal: string too long";
        return stage(value, text) ? nullptr : "journal: out of memory";
    };
}

// The daemon's failures are never exceptions: a stage that finds no memory
// refuses the one pair, and the table stays as it was.
bool journal_commit::stage(std::int32_t value, std::string_view text) {
    const std::size_t before = staged_.size();
    try {
        const std::size_t piece_start = piece_ends_.empty() ? 0 : piece_ends_.back();
        if (before - piece_start + journal::record_overhead + text.size() > max_journal_write) {
            piece_ends_.push_back(before);
        }
        journal::append_record(staged_, value, text);
        values_.push_back(value);
    } catch (const std::bad_alloc&) {
        staged_.resize(before);
        if (!piece_ends_.empty() && piece_ends_.back() == before) piece_ends_.pop_back();
        return false;
    }
    return true;
}

void journal_commit::clear() {
    staged_.clear();
    piece_ends_.clear();
    values_.clear();
}

bool journal_commit::commit() {
    if (values_.empty()) return true;
    // At most a few pieces: a pass makes at most a few thousand pairs.
    std::string_view pieces[64];
    std::size_t count = 0;
    std::size_t start = 0;
    bool fits = piece_ends_.size() < std::size(pieces);
    if (fits) {
        for (const std::size_t end : piece_ends_) {
            pieces[count++] = std::string_view(staged_).substr(start, end - start);
            start = end;
        }
        pieces[count++] = std::string_view(staged_).substr(start);
    }
    if (fits && file_.append(std::span<const std::string_view>(pieces, count))) {
        clear();
        return true;
    }
    refusing_ = fits ? file_.failure() : "journal: too many records for one pass";
    for (auto v = values_.rbegin(); v != values_.rend(); ++v) table_.undo_association(*v);
    table_.unstored.count += values_.size();
    table_.unstored.reason = refusing_;
    clear();
    return false;
}
