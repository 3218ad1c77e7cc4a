// SPDX-License-Identifier: Apache-2.0
#include "server/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "atoms/journal_format.h"
#include "atoms/journal_io.h"
#include "server/counters.h"
#include "server/messages.h"

namespace {

unsigned long long as_ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// How far the first reading got: the good records, and how it ended.
struct verdict {
    journal::step ending = journal::step::end;
    journal::damaged_span span;
    std::uint64_t records = 0;
    std::uint64_t end = 0;  // the offset where the reading stopped
    int error = 0;
};

verdict read_through(int fd) {
    journal::reader reader(journal::file_source(fd), false);
    for (;;) {
        const journal::step step = reader.next();
        if (step == journal::step::record) continue;
        return {step, reader.span(), reader.records(), reader.offset(), reader.error()};
    }
}

void report_damage(const char* path, const journal::damaged_span& span) {
    const char* what = journal::describe(span.why);
    if (span.why == journal::fault::foreign_file || span.why == journal::fault::newer_version) {
        write_err("journal %s: %s at offset 0\n", path, what);
    } else if (span.offset == 0) {
        // No header: nothing a repair could keep. Starting afresh on it would
        // give values that clients hold to other strings, so it is a choice
        // left to the operator.
        write_err(
            "journal %s: %s at offset 0: the server does not start on it and has left it as it "
            "is; if a new journal is meant, move this file away and run \"atom_journal init "
            "%s\"\n",
            path, what, path);
    } else {
        write_err(
            "journal %s: %s at offset %llu: the server does not start on it and has left it as it "
            "is; \"atom_journal check %s\" lists the damage, \"atom_journal repair %s\" keeps "
            "every readable record\n",
            path, what, as_ull(span.offset), path, path);
    }
}

}  // namespace

journal_file::~journal_file() {
    if (fd_ >= 0) ::close(fd_);
}

bool journal_file::open_and_replay(const char* path, bool sync, atom_table& table) {
    path_ = path;
    sync_ = sync;
    std::snprintf(failure_, sizeof failure_, "journal %s: not open", path);
    // Never created here: a journal missing at start-up may be on a volume
    // that is not mounted, and a new empty one would let clients bind the
    // values of every pair it held to other strings. Not O_APPEND: every
    // write says where it goes (the end of the last good record), so bytes a
    // failed write left behind are overwritten, never followed. O_NONBLOCK
    // only so that a FIFO at the path cannot hold the start-up.
    fd_ = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        if (errno == ENOENT) {
            write_err(
                "journal %s: no such file; the server never makes one: \"atom_journal init %s\" "
                "makes a new journal\n",
                path, path);
        } else {
            const int open_errno = errno;
            struct stat named {};
            if (::stat(path, &named) == 0) {
                write_err(
                    "journal %s: open: %s (the file is owned by %s, mode %04o; the server "
                    "runs as %s)\n",
                    path, std::strerror(open_errno), journal::describe_user(named.st_uid).c_str(),
                    static_cast<unsigned>(named.st_mode & 07777),
                    journal::describe_user(::geteuid()).c_str());
            } else {
                write_err("journal %s: open: %s\n", path, std::strerror(open_errno));
            }
        }
        return false;
    }
    // The lock belongs to the open file description, which the child of the
    // fork shares: it outlasts the parent's exit and ends with the server.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            write_err("journal %s: in use by another server (locked)\n", path);
        } else {
            write_err("journal %s: flock: %s\n", path, std::strerror(errno));
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        write_err("journal %s: fstat: %s\n", path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        write_err("journal %s: not a regular file\n", path);
        return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;

    // The whole file is read once before anything is loaded: damage anywhere
    // refuses the start-up before the table holds a pair, and the table is
    // sized once for the records there really are, so that a server that
    // filled its memory limit with short strings starts again under it.
    const verdict v = read_through(fd_);
    switch (v.ending) {
        case journal::step::read_failed:
            write_err("journal %s: read at offset %llu: %s\n", path, as_ull(v.end),
                      std::strerror(v.error));
            return false;
        case journal::step::damage:
            report_damage(path, v.span);
            return false;
        default:
            break;
    }
    table.reserve(static_cast<std::size_t>(v.records));
    const std::size_t before = table.size();
    if (!load(table, v.records)) return false;
    // Pairs, not records: the same pair written twice is one association.
    records_loaded_ = table.size() - before;
    good_size_ = v.end;
    if (v.ending == journal::step::torn_tail) {
        if (!keep_torn_tail(v.span.offset, v.span.length, st.st_mode)) return false;
        good_size_ = v.span.offset;
    }
    if (sync_ && ::fdatasync(fd_) != 0) {
        write_err("journal %s: fdatasync: %s\n", path, std::strerror(errno));
        return false;
    }
    stats_.size_bytes = good_size_;
    std::snprintf(failure_, sizeof failure_, "journal %s: no failure", path);
    return true;
}

// The second reading: the first count records into the table.
bool journal_file::load(atom_table& table, std::uint64_t count) {
    const char* path = path_.c_str();
    journal::reader reader(journal::file_source(fd_), false);
    for (std::uint64_t loaded = 0; loaded < count; ++loaded) {
        if (reader.next() != journal::step::record) {
            write_err("journal %s: changed while it was read, at offset %llu\n", path,
                      as_ull(reader.offset()));
            return false;
        }
        const journal::journal_record& r = reader.record();
        const association_outcome outcome = table.associate(r.value, r.text).outcome;
        if (outcome == association_outcome::refused) {
            write_err(
                "journal %s: the record at offset %llu breaks the one-to-one rule: its string or "
                "value is taken by an earlier record; \"atom_journal check %s\" lists every such "
                "record\n",
                path, as_ull(r.offset), path);
            return false;
        }
        if (outcome == association_outcome::not_stored) {
            write_err(
                "journal %s: out of memory at the record at offset %llu, after %llu of %llu "
                "associations: raise the server's address-space limit (ulimit -v, LimitAS=) or "
                "its memory limit to start on this journal\n",
                path, as_ull(r.offset), as_ull(loaded), as_ull(count));
            return false;
        }
    }
    return true;
}

// What start-up cuts off is kept beside the journal first, so that nothing
// the file held is destroyed: a person can look at the bytes, and put them
// back should the reading have been wrong about them. A tail of zeros may be
// long (every write of a group commit lost), so it is copied a piece at a
// time rather than held whole.
bool journal_file::keep_torn_tail(std::uint64_t offset, std::uint64_t length, mode_t mode) {
    const char* path = path_.c_str();
    // A tail may be torn at the same offset twice (a server that died, cut,
    // then died in its next write): each is kept.
    std::string name;
    int out = -1;
    const bool claimed = journal::claim_spare_name(
        path_ + ".torn-" + std::to_string(offset), name, [&](const std::string& candidate) {
            out = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         mode & 0666);
            return out >= 0;
        });
    if (!claimed) {
        write_err("journal %s: torn tail of %llu bytes at offset %llu not cut: keep it in %s: %s\n",
                  path, as_ull(length), as_ull(offset), name.c_str(), std::strerror(errno));
        return false;
    }
    constexpr std::size_t piece_size = 1 << 16;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, piece_size)), '\0');
    bool kept = true;
    int error = 0;
    for (std::uint64_t copied = 0; copied < length && kept;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, piece.size()));
        const ssize_t n = ::pread(fd_, piece.data(), want, static_cast<off_t>(offset + copied));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_err("journal %s: read at offset %llu: %s\n", path, as_ull(offset + copied),
                      n < 0 ? std::strerror(errno) : "the file shrank");
            ::close(out);
            ::unlink(name.c_str());  // a part of the tail, made here and never cut
            return false;
        }
        std::size_t written = 0;
        kept =
            journal::write_all_at(out, piece.data(), static_cast<std::size_t>(n), copied, written);
        if (!kept) error = errno;
        copied += static_cast<std::uint64_t>(n);
    }
    if (kept && sync_ && ::fsync(out) != 0) {
        kept = false;
        error = errno;
    }
    if (::close(out) != 0 && kept) {
        kept = false;
        error = errno;
    }
    if (!kept) {
        write_err("journal %s: torn tail of %llu bytes at offset %llu not cut: write %s: %s\n",
                  path, as_ull(length), as_ull(offset), name.c_str(), std::strerror(error));
        return false;
    }
    std::string error_text;
    if (sync_ && !journal::sync_directory_of(name, error_text)) {
        write_err("journal %s: %s\n", path, error_text.c_str());
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
        write_err("journal %s: ftruncate: %s\n", path, std::strerror(errno));
        return false;
    }
    write_err("journal %s: torn tail: %llu bytes at offset %llu cut off and kept in %s\n", path,
              as_ull(length), as_ull(offset), name.c_str());
    return true;
}

void journal_file::set_failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure_, sizeof failure_, format, args);
    va_end(args);
}

bool journal_file::cut_back() {
    if (::ftruncate(fd_, static_cast<off_t>(good_size_)) != 0) {
        cut_pending_ = true;
        return false;
    }
    cut_pending_ = false;
    return true;
}

bool journal_file::marked(const struct stat& st) const {
    return st.st_dev == marked_device_ && st.st_ino == marked_inode_;
}

// A changed file gets the mark at its end, once: whoever starts a server on
// it next is refused and told, instead of being served a table that lacks
// pairs clients were told were made.
void journal_file::mark_changed(int fd, const struct stat& changed) {
    if (marked(changed)) return;
    marked_device_ = changed.st_dev;
    marked_inode_ = changed.st_ino;
    found_size_ = static_cast<std::uint64_t>(changed.st_size);
    std::size_t written = 0;
    if (!journal::write_all_at(fd, journal::changed_mark, sizeof journal::changed_mark, found_size_,
                               written) ||
        (sync_ && ::fdatasync(fd) != 0)) {
        write_err("journal %s: mark the changed file: %s\n", path_.c_str(), std::strerror(errno));
    }
}

// The path must still name the file opened at start-up, and that file must
// hold exactly what the server wrote: a journal renamed, removed or replaced
// by a copy would take every later pair with it, and one truncated or
// written over would lose those before.
bool journal_file::still_in_place() {
    const char* path = path_.c_str();
    if (cut_pending_ && !cut_back()) {
        set_failure("journal %s: %s", path, std::strerror(errno));
        return false;
    }
    struct stat open_file {};
    if (::fstat(fd_, &open_file) != 0) {
        set_failure("journal %s: fstat: %s", path, std::strerror(errno));
        return false;
    }
    struct stat named {};
    if (::stat(path, &named) != 0) {
        const int error = errno;
        if (open_file.st_nlink == 0) {
            set_failure("journal %s: removed while in use", path);
        } else {
            set_failure("journal %s: moved away while in use (%s)", path, std::strerror(error));
        }
        return false;
    }
    if (named.st_dev != device_ || named.st_ino != inode_) {
        set_failure("journal %s: replaced by another file while in use", path);
        if (S_ISREG(named.st_mode) && !marked(named) &&
            static_cast<std::uint64_t>(named.st_size) != good_size_) {
            const int other = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            struct stat opened {};
            // A file another server holds is its journal now, not ours to mark.
            if (other >= 0 && ::fstat(other, &opened) == 0 && S_ISREG(opened.st_mode) &&
                opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
                ::flock(other, LOCK_EX | LOCK_NB) == 0) {
                mark_changed(other, opened);
            }
            if (other >= 0) ::close(other);
        }
        return false;
    }
    if (marked(open_file) || static_cast<std::uint64_t>(open_file.st_size) != good_size_) {
        mark_changed(fd_, open_file);
        set_failure(
            "journal %s: changed while in use: the server wrote %llu bytes and found %llu (marked, "
            "so that no server starts on it unawares)",
            path, as_ull(good_size_), as_ull(found_size_));
        return false;
    }
    return true;
}

bool journal_file::failed_commit() {
    ++stats_.failed_commits;
    stats_.last_commit_succeeded = false;
    return false;
}

bool journal_file::append(std::string_view bytes, std::span<const std::size_t> ends,
                          std::size_t records) {
    if (!still_in_place()) return failed_commit();
    std::uint64_t end = good_size_;
    std::size_t from = 0;
    const std::uint64_t write_from = monotonic_ns();
    for (const std::size_t to : ends) {
        const std::string_view piece = bytes.substr(from, to - from);
        from = to;
        std::size_t written = 0;
        if (!journal::write_all_at(fd_, piece.data(), piece.size(), end, written)) {
            // A full disk and the file-size limit (EFBIG: SIGXFSZ is ignored)
            // alike: none of the pairs is made, and the bytes that did land go.
            const int error = errno;
            const std::uint64_t spent = monotonic_ns() - write_from;
            stats_.write_ns += spent;
            stats_.write_time.observe(spent);
            if (written > 0 || end > good_size_) cut_back();
            set_failure("journal %s: %s", path_.c_str(), std::strerror(error));
            return failed_commit();
        }
        end += piece.size();
    }
    const std::uint64_t written_at = monotonic_ns();
    stats_.write_ns += written_at - write_from;
    stats_.write_time.observe(written_at - write_from);
    if (sync_) {
        const bool synced = ::fdatasync(fd_) == 0;
        const int error = errno;
        const std::uint64_t spent = monotonic_ns() - written_at;
        stats_.sync_ns += spent;
        stats_.sync_time.observe(spent);
        if (!synced) {
            cut_back();
            set_failure("journal %s: %s", path_.c_str(), std::strerror(error));
            return failed_commit();
        }
    }
    stats_.records += records;
    stats_.bytes += end - good_size_;
    good_size_ = end;
    stats_.size_bytes = end;
    stats_.last_commit_succeeded = true;
    return true;
}
