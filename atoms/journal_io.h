// SPDX-License-Identifier: Apache-2.0
// The journal's file I/O that the server and atom_journal share, so that
// they read, write, keep and name journal files the same way: the byte
// source journal::reader pulls a file through, a journal opened to be read,
// writes that land whole or say why, the directory sync that makes a new
// name last, the spare names beside a journal for what is kept rather than
// destroyed (PATH.torn-OFFSET, PATH.before-repair, then .2, .3 ...), and the
// users named in messages about a file's owner. The bytes themselves are
// atoms/journal_format.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "atoms/journal_format.h"

namespace journal {

// The file from its first byte, as the reader pulls it. pread leaves the
// descriptor's offset alone: every write to the file says where it goes.
byte_source file_source(int fd);

// A journal opened read-only to be read through: a regular file, or nothing.
// O_NONBLOCK, so that a FIFO at the path is refused instead of waited on.
class file_to_read {
public:
    file_to_read() = default;
    ~file_to_read();
    file_to_read(const file_to_read&) = delete;
    file_to_read& operator=(const file_to_read&) = delete;

    // False, with error set (the system's text when the open fails, "fstat:
    // ..." or "not a regular file"), when path cannot be read as a journal.
    bool open(const char* path, std::string& error);
    int fd() const { return fd_; }
    const struct stat& status() const { return status_; }

private:
    int fd_ = -1;
    struct stat status_ {};
};

// Writes all of bytes at offset. False with errno set when a write fails or
// takes nothing (a full disk, the file-size limit: ENOSPC then); written
// says how many bytes landed, so that the caller can take them back.
bool write_all_at(int fd, const char* bytes, std::size_t size, std::uint64_t offset,
                  std::size_t& written);

// The directory that holds path: "." for a bare name.
std::string directory_of(const std::string& path);
// fsync of path's directory, so that a name made or changed in it lasts the
// loss of the machine. False, with error set, when it cannot.
bool sync_directory_of(const std::string& path, std::string& error);

// The names tried, in turn, for a file kept beside a journal: base, then
// base.2, base.3 ... up to base.most_spare_names. A tail torn twice at the
// same offset, or a journal repaired twice, keeps each.
inline constexpr int most_spare_names = 100;
std::string spare_name(const std::string& base, int attempt);

// Claims the first free spare name of base: claim(name) makes the file (or
// the link) and returns true, or returns false with errno set. A name taken
// (EEXIST) moves on to the next; any other failure, or every name taken,
// ends it. name holds the name claimed, or the last one tried (errno says
// why it failed).
template <class Claim>
bool claim_spare_name(const std::string& base, std::string& name, Claim&& claim) {
    for (int attempt = 1; attempt <= most_spare_names; ++attempt) {
        name = spare_name(base, attempt);
        if (claim(name)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// "uid 107 (atom)", "gid 107 (atom)", or the number alone when no name is
// known: a journal the server may not open is most often one a tool run as
// root left to root, so messages name the users on both sides.
std::string describe_user(uid_t uid);
std::string describe_group(gid_t gid);

}  // namespace journal
