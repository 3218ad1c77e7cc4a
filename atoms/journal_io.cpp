// SPDX-License-Identifier: Apache-2.0
#include "atoms/journal_io.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

namespace journal {

namespace {

// Appends the system's text for the current errno, so it must run before anything else can change
// errno.
std::string describe_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

byte_source file_source(int fd) {
    // The lambda keeps its own file position in at, starting at 0 and advancing by each positive
    // read. Successive calls therefore hand the reader the file in order without moving the
    // descriptor's offset. mutable lets the stored copy update it.
    return [fd, at = std::uint64_t{0}](char* into, std::size_t room) mutable -> long {
        for (;;) {
            const ssize_t n = ::pread(fd, into, room, static_cast<off_t>(at));
            // A read interrupted by a signal is retried, not reported. A return of 0 (end of
            // file), or -1 with errno set, passes straight through as byte_source expects.
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) at += static_cast<std::uint64_t>(n);
            return static_cast<long>(n);
        }
    };
}

file_to_read::~file_to_read() {
    // fd_ stays -1 until the open succeeds. A failed fstat or type check leaves the descriptor
    // open, and it is closed here.
    if (fd_ >= 0) ::close(fd_);
}

bool file_to_read::open(const char* path, std::string& error) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    // status_ is kept so that callers can read the file's owner, mode and size through status().
    if (::fstat(fd_, &status_) != 0) {
        error = describe_errno("fstat");
        return false;
    }
    if (!S_ISREG(status_.st_mode)) {
        error = "not a regular file";
        return false;
    }
    return true;
}

bool write_all_at(int fd, const char* bytes, std::size_t size, std::uint64_t offset,
                  std::size_t& written) {
    written = 0;
    // pwrite may land fewer bytes than asked. The loop goes on from offset + written, so written
    // counts the bytes already in place, even when false is returned.
    while (written < size) {
        const ssize_t n =
            ::pwrite(fd, bytes + written, size - written, static_cast<off_t>(offset + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes nothing would loop forever, so it is reported as ENOSPC.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A path whose only slash is its first keeps that slash: "/j" gives "/", "data/j" gives
    // "data", and "j" gives ".".
    return path.substr(0, slash == 0 ? 1 : slash);
}

bool sync_directory_of(const std::string& path, std::string& error) {
    const std::string dir = directory_of(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = describe_errno("open directory " + dir);
        return false;
    }
    // The error is described before close, so errno is still fsync's. The descriptor is closed
    // either way.
    const bool synced = ::fsync(fd) == 0;
    if (!synced) error = describe_errno("fsync directory " + dir);
    ::close(fd);
    return synced;
}

std::string spare_name(const std::string& base, int attempt) {
    // Attempts 0 and 1 both give the bare base; attempt 3 of "j.before-repair" gives
    // "j.before-repair.3".
    if (attempt <= 1) return base;
    return base + '.' + std::to_string(attempt);
}

std::string describe_user(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    if (const passwd* pw = ::getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
    return text;
}

std::string describe_group(gid_t gid) {
    std::string text = "gid " + std::to_string(gid);
    if (const group* gr = ::getgrgid(gid)) text += std::string(" (") + gr->gr_name + ")";
    return text;
}

}  // namespace journal
