// SPDX-License-Identifier: Apache-2.0
// A file that appears whole or not at all, for atom_journal: written under a
// temporary name in the directory of its final path, synced, then renamed
// into place and the directory synced, so that neither a crash nor a full
// disk ever leaves a partial file at the final path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class new_file {
public:
    new_file() = default;
    ~new_file();  // removes the temporary file unless it was put in place
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;

    // Makes the temporary file beside final_path, with permissions mode (less
    // the umask). False, with error set, when it cannot be made.
    bool create(const std::string& final_path, unsigned mode, std::string& error);
    // Appends bytes; false, with error set, when they cannot all be written.
    bool write(const char* bytes, std::size_t size, std::string& error);
    // Gives the temporary file an owner and a group: false, with error set,
    // when they cannot be given (only root may give a file away).
    bool give_to(uid_t owner, gid_t group, std::string& error);
    // Sets exactly the permission bits mode (no umask), after give_to, which
    // clears the set-ID bits. False, with error set, when it cannot.
    bool set_mode(unsigned mode, std::string& error);
    // Syncs the file and puts it at the final path: over whatever is there
    // with replace, otherwise only when nothing is (false, error "exists").
    bool put_in_place(bool replace, std::string& error);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;  // written so far
    std::string temporary_;
    std::string final_;
};

// A second name for a file that leaves it unchanged: link when the file
// system has links, else a rename that never replaces. False, with error
// set (EEXIST when `to` exists), when neither works.
bool keep_under(const std::string& from, const std::string& to, std::string& error);
