// SPDX-License-Identifier: Apache-2.0
// Group commit: while a pass computes its replies, the records of its new
// associations are only staged; once the stages are done they reach the
// journal together (in as few writes as the bound on a single write allows,
// and with -fsync one fdatasync for the whole pass) before any reply of the
// pass leaves. When that fails, the pass's new pairs are taken out of the
// table again, and the decision says which, so that the outcomes that
// rested on them are told as they now are (server/outcomes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atoms/atom_table.h"
#include "atoms/journal_format.h"
#include "atoms/protocol.h"
#include "server/journal.h"
#include "server/outcomes.h"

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

    // Stages the record of the pair just made, the newest in the table.
    // nullptr when staged; otherwise why not (a static text), and the caller
    // takes the pair back.
    const char* stage(std::int32_t value, std::string_view text);

    bool has_staged() const { return !values_.empty(); }
    // The number of the commit the staged pairs wait on; 0 when none is.
    std::uint64_t undecided() const { return values_.empty() ? 0 : next_id_; }

    // Writes the staged records. Kept: they are in the file (and synced).
    // Not kept: every staged pair has been taken out of the table again,
    // newest first, and the decision lists their values (valid until the
    // next commit) and the journal's failure.
    commit_decision commit();

private:
    void clear();

    journal_file& file_;
    atom_table& table_;
    std::string staged_;                    // the records, in the order made
    std::vector<std::size_t> piece_ends_;   // where each write ends
    std::vector<std::int32_t> values_;      // of the staged pairs, in the order made
    std::vector<std::int32_t> taken_back_;  // of the last commit that failed, sorted
    std::uint64_t next_id_ = 1;
};
