// SPDX-License-Identifier: Apache-2.0
// The journal: the file that makes a server's associations outlive it. At
// start-up an existing journal (atom_journal init makes a new one) is opened,
// locked against a second server and read back into the table; while
// serving, every new association is written to it before any reply of the
// pass that made it leaves (server/journal_commit), so no reply can reveal a
// pair the file does not hold, and none is made
// once the file at the journal's path is no longer the one the server
// writes. The bytes, and the one reader of them, are atoms/journal_format.h.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "atoms/atom_table.h"
#include "server/counters.h"

// What the journal has written since the server started, for the metrics.
struct journal_stats {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t write_ns = 0;  // spent in the writes
    std::uint64_t sync_ns = 0;   // spent in the syncs (-fsync)
    // Per commit (one append), whether it succeeded or not: its writes, and
    // its one sync.
    slow_histogram write_time;
    slow_histogram sync_time;
    std::uint64_t size_bytes = 0;  // up to the end of the last good record
    std::uint64_t failed_commits = 0;
    // The latest commit put every record in the file (true before any).
    bool last_commit_succeeded = true;
};

class journal_file {
public:
    journal_file() = default;
    ~journal_file();
    journal_file(const journal_file&) = delete;
    journal_file& operator=(const journal_file&) = delete;

    // Opens and locks path and loads its records into table. A torn tail (a last write cut short)
    // is cut off, after its bytes are kept in PATH.torn-OFFSET, with a message naming that file.
    // False, the message written and the file left as it was, when the file is missing, cannot be
    // opened, locked or read, is damaged, is not a journal, holds pairs that break the one-to-one
    // rule or more than memory allows: the server must not start then. With sync, every append
    // reaches the disk (fdatasync) before it returns.
    bool open_and_replay(const char* path, bool sync, atom_table& table);

    // Appends records, bytes[0, ends[0]) with one write, then up to ends[1],
    // and so on, each piece ending at a record's end; then (with sync) one
    // fdatasync for all of them. All or nothing: on a failure the file is
    // cut back to where it was, and failure() says why.
    // records: how many whole records bytes holds, for the journal's counts.
    bool append(std::string_view bytes, std::span<const std::size_t> ends, std::size_t records);
    // "journal PATH: " and why the latest append failed.
    const char* failure() const { return failure_; }

    std::uint64_t records_loaded() const { return records_loaded_; }
    const journal_stats& stats() const { return stats_; }

private:
    bool load(atom_table& table, std::uint64_t count);
    bool keep_torn_tail(std::uint64_t offset, std::uint64_t length, mode_t mode);
    bool still_in_place();
    void mark_changed(int fd, const struct stat& changed);
    bool marked(const struct stat& st) const;
    bool cut_back();
    bool failed_commit();  // counts it; false
    void set_failure(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int fd_ = -1;
    std::string path_;
    bool sync_ = false;
    dev_t device_ = 0;  // the file opened, as the path named it then
    ino_t inode_ = 0;
    std::uint64_t good_size_ = 0;  // the file's bytes up to the end of the last good record
    bool cut_pending_ = false;     // a failed write left bytes past good_size_
    // A changed file is marked once: the last one marked, and its size as
    // found, before the mark.
    dev_t marked_device_ = 0;
    ino_t marked_inode_ = 0;
    std::uint64_t found_size_ = 0;
    std::uint64_t records_loaded_ = 0;
    journal_stats stats_;
    // Lives as long as the journal: outcomes not stored hold on to the text.
    char failure_[PATH_MAX + 160] = "journal: not open";
};
