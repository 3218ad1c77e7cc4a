// Group commit: while a pass computes its replies, the records of its new
// associations are only staged; once the stages are done they reach the
// journal together (in as few writes as the bound on a single write allows,
// and with -fsync one fdatasync for the whole pass) before any reply of the
// pass leaves. When that fails, the pass's new
// pairs are taken out of the table again, so that nothing can reveal a pair
// the file does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "atoms/atom_table.h"
#include "atoms/journal_format.h"
#include "atoms/protocol.h"
#include "server/journal.h"

// A pass's records go out in as many writes as the journal's bound on a
// single write asks (journal::max_write_size: no write longer than the
// longest record, so that a writer that dies mid-write leaves at most what a
// reader may cut off as a torn tail), each ending at a record's end, and one
// sync for all of them.
inline constexpr std::size_t max_journal_write = journal::max_write_size;

class journal_commit {
public:
    journal_commit(journal_file& file, atom_table& table) : file_(file), table_(table) {}
    journal_commit(const journal_commit&) = delete;
    journal_commit& operator=(const journal_commit&) = delete;

    // The table's keeper: stages the record of each pair it makes. While the
    // commit refuses (after a failure, see commit), it refuses every pair.
    association_keeper keeper();

    bool has_staged() const { return !values_.empty(); }

    // Writes the staged records. True: they are in the file (and synced).
    // False: every staged pair has been taken out of the table again, newest
    // first, and counted in the table's unstored with the reason; the keeper
    // refuses new pairs with the journal's failure until stop_refusing, so
    // that the pass's requests can be answered again against the table as
    // it now is.
    bool commit();
    void stop_refusing() { refusing_ = nullptr; }

private:
    bool stage(std::int32_t value, std::string_view text);
    void clear();

    journal_file& file_;
    atom_table& table_;
    std::string staged_;                   // the records, in the order made
    std::vector<std::size_t> piece_ends_;  // where each write ends
    std::vector<std::int32_t> values_;     // of the staged pairs
    const char* refusing_ = nullptr;
};
