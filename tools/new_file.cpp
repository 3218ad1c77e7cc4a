// SPDX-License-Identifier: Apache-2.0
#include "tools/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "atoms/journal_io.h"

namespace {

// Builds the message from errno as it stands when called, so each caller calls it right after the
// failing system call, before anything else can change errno.
std::string describe_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// A link that fails because `to` exists is final, since the rename below would refuse it too. Any
// other link failure falls back to renameat2, after which `from` no longer names the file.
bool keep_under(const std::string& from, const std::string& to, std::string& error) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST) {
        error = describe_errno("link " + to);
        return false;
    }
    // No hard links here (some network and FUSE file systems): the file moves
    // to its new name instead, never over anything.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    error = describe_errno("rename " + from + " to " + to);
    return false;
}

// put_in_place sets fd_ to -1 and clears temporary_ on success, so only an unfinished file is
// closed and unlinked here.
new_file::~new_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// mkostemp replaces the XXXXXX with a unique name in final_path's directory, so the later rename
// stays on one file system. temporary_ is set only after success, so the destructor unlinks only a
// file that was made.
bool new_file::create(const std::string& final_path, unsigned mode, std::string& error) {
    final_ = final_path;
    std::string name = final_path + ".new-XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error = describe_errno("make a file beside " + final_path);
        return false;
    }
    temporary_ = name;
    // mkostemp makes it 0600; a journal gets what a file made with mode gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can only be read by setting it, so it was set to 0 and restored at once. For example,
    // mode 0666 under umask 022 gives 0666 & ~022 = 0644.
    if (::fchmod(fd_, static_cast<mode_t>(mode) & ~mask) != 0) {
        error = describe_errno("fchmod " + temporary_);
        return false;
    }
    return true;
}

bool new_file::give_to(uid_t owner, gid_t group, std::string& error) {
    if (::fchown(fd_, owner, group) == 0) return true;
    error = describe_errno("fchown " + temporary_);
    return false;
}

bool new_file::set_mode(unsigned mode, std::string& error) {
    // Masking with 07777 keeps only the permission, set-ID and sticky bits of mode.
    if (::fchmod(fd_, static_cast<mode_t>(mode) & 07777) == 0) return true;
    error = describe_errno("fchmod " + temporary_);
    return false;
}

bool new_file::write(const char* bytes, std::size_t size, std::string& error) {
    std::size_t written = 0;
    // Writing at offset size_ makes successive calls append. size_ grows by what was written even
    // on failure.
    const bool whole = journal::write_all_at(fd_, bytes, size, size_, written);
    size_ += written;
    if (!whole) error = describe_errno("write " + temporary_);
    return whole;
}

bool new_file::put_in_place(bool replace, std::string& error) {
    if (::fsync(fd_) != 0) {
        error = describe_errno("fsync " + temporary_);
        return false;
    }
    const int fd = fd_;
    // Cleared before close, so the destructor never closes the descriptor a second time, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) {
        error = describe_errno("close " + temporary_);
        return false;
    }
    if (replace) {
        if (::rename(temporary_.c_str(), final_.c_str()) != 0) {
            error = describe_errno("rename " + temporary_ + " to " + final_);
            return false;
        }
    } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_.c_str(),
                           RENAME_NOREPLACE) != 0) {
        // Without the flag (EINVAL on some file systems), a link cannot
        // replace either.
        if (errno != EINVAL || ::link(temporary_.c_str(), final_.c_str()) != 0) {
            // errno comes from link, or from renameat2 when it failed with something other than
            // EINVAL. EEXIST becomes the bare "exists" the header promises.
            error = errno == EEXIST ? "exists" : describe_errno("rename " + temporary_);
            return false;
        }
        ::unlink(temporary_.c_str());
    }
    // Cleared only once the file has its final name, so the destructor no longer unlinks it. The
    // directory sync then makes that name durable.
    temporary_.clear();
    return journal::sync_directory_of(final_, error);
}
