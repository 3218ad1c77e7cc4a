// SPDX-License-Identifier: Apache-2.0
// Input lines as they arrive, for the pipelined loads and batch lookups: from
// a descriptor that is polled beside the server's socket, so that a pause in
// the input never holds back what has been read, or from a stream, which
// never pauses. Memory stays bounded: a line longer than max_line_bytes is
// given as soon as that many bytes of it are read, marked too long and cut
// to them, and the rest of it is skipped as it comes, never kept.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "client/atom_types.h"

namespace atom::detail {

class line_source {
public:
    enum class state {
        line,      // a whole line was taken
        too_long,  // a line longer than max_line_bytes: its first bytes
        waiting,   // nothing more can be read now without waiting: poll fd()
        end,       // the input ended
        failed,    // the input could not be read: see error()
    };

    line_source(int fd, bool keep_cr);
    line_source(std::istream& in, bool keep_cr);

    // The next line, without its line end and, unless keep_cr, without a
    // carriage return before it. A last line without a line end counts. The
    // view stays valid until the next call.
    state next(std::string_view& line);
    // The descriptor to wait on while waiting; -1 for a stream.
    int fd() const { return fd_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::istream* in_ = nullptr;
    bool keep_cr_;
    bool ended_ = false;
    bool skipping_ = false;    // the rest of a line given as too long
    std::string buffer_;       // bytes read and not yet taken as lines
    std::size_t start_ = 0;    // where the next line begins in buffer_
    std::size_t scanned_ = 0;  // buffer_ holds no line end before this
    std::string error_;

    state take(std::string_view& line, std::size_t end);
    // Reads what there is now into buffer_: false with the state to return
    // when nothing was read.
    bool read_more(state& why_not);
    bool read_stream(state& why_not);
};

}  // namespace atom::detail
