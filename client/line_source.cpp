// SPDX-License-Identifier: Apache-2.0
#include "client/line_source.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/socket_helpers.h"

namespace atom::detail {

namespace {

// What one read asks for: many lines at a time.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

}  // namespace

line_source::line_source(int fd, bool keep_cr) : fd_(fd), keep_cr_(keep_cr) {}

line_source::line_source(std::istream& in, bool keep_cr) : in_(&in), keep_cr_(keep_cr) {}

line_source::state line_source::take(std::string_view& line, std::size_t end) {
    line = std::string_view(buffer_).substr(start_, end - start_);
    start_ = end < buffer_.size() ? end + 1 : end;
    scanned_ = start_;
    if (!keep_cr_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return state::line;
}

line_source::state line_source::next(std::string_view& line) {
    for (;;) {
        const char* data = buffer_.data();
        const void* found = std::memchr(data + scanned_, '\n', buffer_.size() - scanned_);
        if (skipping_) {
            // The rest of a line already given as too long: dropped as it comes.
            if (found == nullptr) {
                start_ = scanned_ = buffer_.size();
            } else {
                start_ = scanned_ =
                    static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
                skipping_ = false;
                continue;
            }
        } else if (found != nullptr) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            if (end - start_ <= max_line_bytes) return take(line, end);
            line = std::string_view(buffer_).substr(start_, max_line_bytes);
            start_ = scanned_ = end + 1;
            return state::too_long;
        } else {
            scanned_ = buffer_.size();
            if (buffer_.size() - start_ > max_line_bytes) {
                // Given now, before its end has come, which may be never.
                line = std::string_view(buffer_).substr(start_, max_line_bytes);
                start_ = scanned_ = buffer_.size();
                skipping_ = true;
                return state::too_long;
            }
        }
        if (!error_.empty()) return state::failed;
        if (ended_) {
            if (start_ < buffer_.size()) return take(line, buffer_.size());
            return state::end;
        }
        state why_not = state::waiting;
        if (!(in_ != nullptr ? read_stream(why_not) : read_more(why_not))) return why_not;
    }
}

bool line_source::read_more(state& why_not) {
    // Read only what is there: a read of a pipe that poll calls ready takes
    // what has come and does not wait for more.
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        error_ = system_error_text("poll");
        why_not = state::failed;
        return false;
    }
    if (ready == 0) {
        why_not = state::waiting;
        return false;
    }
    // What was taken goes first: the buffer holds at most a line not yet
    // whole and one read.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + read_chunk_bytes);
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + had, read_chunk_bytes);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
        if (saved == EAGAIN || saved == EWOULDBLOCK) {
            why_not = state::waiting;
            return false;
        }
        errno = saved;
        // What was read before the failure is not used: a line cut by an
        // I/O error may be cut short.
        error_ = system_error_text("read");
        why_not = state::failed;
        return false;
    }
    if (n == 0) ended_ = true;
    return true;
}

// A stream never pauses: what it holds buffered is taken at once, and
// otherwise one byte is waited for.
bool line_source::read_stream(state& why_not) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + read_chunk_bytes);
    std::streamsize n = in_->readsome(buffer_.data() + had, read_chunk_bytes);
    if (n <= 0 && in_->good() && in_->read(buffer_.data() + had, 1)) n = 1;
    buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) return true;
    if (in_->bad()) {
        error_ = "read: the input stream failed";
        why_not = state::failed;
        return false;
    }
    ended_ = true;
    return true;
}

}  // namespace atom::detail
