// SPDX-License-Identifier: Apache-2.0
#include "atoms/journal_format.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace journal {

namespace {

constexpr std::uint32_t castagnoli_reflected = 0x82f63b78;

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero
// bytes, so eight bytes cost eight lookups and no per-bit work. Replaying a
// large journal checks every byte once; one table per byte was the slow part.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
    crc_tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? castagnoli_reflected : 0);
        t[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
    return t;
}

constexpr crc_tables tables = make_tables();

std::uint32_t load_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t load_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void store_u32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    out.append(bytes, 4);
}

}  // namespace

std::uint32_t crc32c(const void* bytes, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    crc = ~crc;
    while (length >= 8) {
        const std::uint32_t low = load_u32(p) ^ crc;
        const std::uint32_t high = load_u32(p + 4);
        crc = tables[7][low & 0xff] ^ tables[6][(low >> 8) & 0xff] ^ tables[5][(low >> 16) & 0xff] ^
              tables[4][low >> 24] ^ tables[3][high & 0xff] ^ tables[2][(high >> 8) & 0xff] ^
              tables[1][(high >> 16) & 0xff] ^ tables[0][high >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) crc = (crc >> 8) ^ tables[0][(crc ^ *p++) & 0xff];
    return ~crc;
}

std::string encode_header() {
    std::string h(magic, sizeof magic);
    store_u32(h, format_version);
    store_u32(h, 0);  // reserved
    return h;
}

void append_record(std::string& out, std::int32_t value, std::string_view text) {
    const std::size_t start = out.size();
    const auto length = static_cast<std::uint16_t>(text.size());
    const char prefix[record_prefix_size] = {
        static_cast<char>(length),
        static_cast<char>(length >> 8),
        static_cast<char>(value),
        static_cast<char>(static_cast<std::uint32_t>(value) >> 8),
        static_cast<char>(static_cast<std::uint32_t>(value) >> 16),
        static_cast<char>(static_cast<std::uint32_t>(value) >> 24)};
    out.append(prefix, sizeof prefix);
    out.append(text);
    store_u32(out, crc32c(out.data() + start, out.size() - start));
}

byte_source memory_source(std::span<const char> bytes, std::size_t piece) {
    return [bytes, piece, at = std::size_t{0}](char* into, std::size_t room) mutable -> long {
        std::size_t n = std::min(room, bytes.size() - at);
        if (piece != 0) n = std::min(n, piece);
        std::memcpy(into, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    };
}

const char* describe(fault why) {
    switch (why) {
        case fault::short_header:
            return "shorter than a journal's header";
        case fault::foreign_file:
            return "not an atom journal";
        case fault::newer_version:
            return "a newer journal format";
        case fault::incomplete:
            return "a record cut short";
        case fault::bad_checksum:
            return "bad checksum";
        case fault::oversized:
            return "a record longer than any request";
        case fault::zero_byte:
            return "impossible record (a zero byte in its string)";
        case fault::marked_changed:
            return "the mark of a server that found the file changed under it";
    }
    return "unknown fault";
}

reader::reader(byte_source source, bool resynchronise, std::size_t chunk)
    : source_(std::move(source)),
      resynchronise_(resynchronise),
      buffer_(std::max({chunk, max_record_size, max_torn_tail + 1, header_size})) {}

// Makes want bytes from pos_ on available when the file has them, moving
// what is left to the front of the buffer first when they would not fit.
// Returns how many are available (fewer only at the end of the file or after
// a failed read).
std::size_t reader::fill(std::size_t want) {
    while (held_ - pos_ < want && !at_end_ && !failed_) {
        if (buffer_.size() - pos_ < want) {
            std::memmove(buffer_.data(), buffer_.data() + pos_, held_ - pos_);
            base_ += pos_;
            held_ -= pos_;
            pos_ = 0;
        }
        const long n = source_(buffer_.data() + held_, buffer_.size() - held_);
        if (n < 0) {
            failed_ = true;
            error_ = errno;
        } else if (n == 0) {
            at_end_ = true;
        } else {
            held_ += static_cast<std::size_t>(n);
        }
    }
    return held_ - pos_;
}

step reader::failed() {
    finished_ = true;
    return step::read_failed;
}

// Nothing when the header is good (the reader goes on to the first record),
// otherwise the step that ends the reading.
std::optional<step> reader::read_header() {
    header_read_ = true;
    const std::size_t available = fill(header_size);
    if (available < header_size && failed_) return failed();
    span_ = damaged_span{0, std::min(available, header_size), fault::short_header};
    if (available < header_size) {
        finished_ = true;
        return step::damage;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    const std::uint32_t version = load_u32(p + sizeof magic);
    const std::uint32_t reserved = load_u32(p + sizeof magic + 4);
    if (std::memcmp(p, changed_mark, sizeof changed_mark) == 0) {
        // A journal truncated to nothing under its server, which then marked it.
        span_.why = fault::marked_changed;
    } else if (std::memcmp(p, magic, sizeof magic) != 0) {
        span_.why = fault::foreign_file;
    } else if (version > format_version) {
        span_.why = fault::newer_version;
    } else if (version != format_version || reserved != 0) {
        span_.why = fault::foreign_file;
    } else {
        pos_ += header_size;
        return std::nullopt;
    }
    finished_ = true;
    return step::damage;
}

step reader::next() {
    if (finished_) return step::end;
    if (!header_read_) {
        if (const std::optional<step> refused = read_header()) return *refused;
    }
    const std::size_t available = fill(record_prefix_size);
    if (available < record_prefix_size && failed_) return failed();
    if (available == 0) {
        finished_ = true;
        return step::end;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    // The length is checked as soon as its two bytes are there: a claim no
    // request can make is damage, whatever follows it.
    if (available >= 2 && load_u16(p) > max_record_string) {
        const bool mark = available >= sizeof changed_mark &&
                          std::memcmp(p, changed_mark, sizeof changed_mark) == 0;
        return fault_at(mark ? fault::marked_changed : fault::oversized);
    }
    if (available < record_prefix_size) return fault_at(fault::incomplete);
    const std::size_t length = load_u16(p);
    const std::size_t size = record_overhead + length;
    if (fill(size) < size) {
        if (failed_) return failed();
        return fault_at(fault::incomplete);
    }
    p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    if (crc32c(p, record_prefix_size + length) != load_u32(p + record_prefix_size + length)) {
        return fault_at(fault::bad_checksum);
    }
    const char* text = buffer_.data() + pos_ + record_prefix_size;
    if (std::memchr(text, '\0', length) != nullptr) return fault_at(fault::zero_byte);
    record_.value = static_cast<std::int32_t>(load_u32(p + 2));
    record_.text = std::string_view(text, length);
    record_.offset = offset();
    pos_ += size;
    ++records_;
    return step::record;
}

// Whether a record the server could have written, checksum and all, starts
// at buffer_[at], of which available bytes are in the buffer.
bool reader::record_starts_at(std::size_t at, std::size_t available) const {
    if (available < record_overhead) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
    const std::size_t length = load_u16(p);
    if (length > max_record_string || record_overhead + length > available) return false;
    return crc32c(p, record_prefix_size + length) == load_u32(p + record_prefix_size + length);
}

// The bytes at pos_ are not a good record. A writer appends whole records,
// in writes no longer than the longest record, so a writer that died can
// leave only the last record short (or, when the machine went down, its
// bytes lost to zeros, or never written). Such a tail is short and nothing
// in it makes sense; anything else changed after it was written, or was
// never the server's. Zeros are the exception to "short": a group commit
// makes several writes before its one sync, and a file system that keeps the
// new size but not the data leaves all of them as zeros, so zeros from here
// to the end of the file are torn whatever their length.
step reader::fault_at(fault why) {
    span_ = damaged_span{offset(), 0, why};
    const std::size_t available = fill(max_torn_tail + 1);
    if (failed_ && available <= max_torn_tail) return failed();
    const bool short_tail = at_end_ && available <= max_torn_tail;
    // The nearest record start within the first max_torn_tail + 1 bytes,
    // however many more are in hand: a reading that does not read on must
    // end the same way whatever the size of its chunks.
    const std::size_t look = std::min(available, max_torn_tail + 1);
    for (std::size_t skip = 1; skip < look; ++skip) {
        if (!record_starts_at(pos_ + skip, available - skip)) continue;
        span_.length = skip;
        pos_ += skip;
        if (!resynchronise_) finished_ = true;
        return step::damage;
    }
    const bool cut_short = why == fault::incomplete || why == fault::bad_checksum;
    if (short_tail) {
        span_.length = available;
        pos_ += available;
        finished_ = true;
        return cut_short ? step::torn_tail : step::damage;
    }
    // Where the bytes stop being zeros: the end of the file when they never do.
    // Bytes that are all zeros are always a record cut short or one with a bad
    // checksum (a zero length and value, and the checksum of six zero bytes is
    // not zero), never an oversized, impossible or marked one: why has nothing
    // to decide here.
    const std::uint64_t nonzero = zeros_until(available);
    if (failed_) return failed();
    if (nonzero == end_offset_of_zeros) {
        span_.length = offset() - span_.offset;
        finished_ = true;
        return step::torn_tail;
    }
    if (!resynchronise_) {
        // What was looked at: the first max_torn_tail + 1 bytes, or the
        // zeros and the byte that ended them.
        span_.length = std::max<std::uint64_t>(max_torn_tail + 1, nonzero + 1 - span_.offset);
        finished_ = true;
        return step::damage;
    }
    // A long stretch: step through it a byte at a time up to the next record
    // or the end of the file. pos_ may already be past its start (zeros
    // stepped over above), and never past a record start.
    for (;;) {
        const std::size_t left = fill(max_record_size);
        if (failed_ && left < max_record_size) return failed();
        if (left == 0) {
            finished_ = true;
            break;
        }
        if (offset() > span_.offset && record_starts_at(pos_, left)) break;
        ++pos_;
    }
    span_.length = offset() - span_.offset;
    return step::damage;
}

// The file offset of the first byte from pos_ on that is not zero, of which
// the first `known` bytes are in hand; end_offset_of_zeros when every byte
// to the end of the file is zero (or the source failed: failed_ says so).
// Steps pos_ over the zeros it reads: to the end of the file when they reach
// it, otherwise to a point no record start lies beyond (a record may begin
// with zeros: an empty string bound to 0 begins with six, and a record's ten
// bytes are never all zeros), so that the caller can read on from pos_.
std::uint64_t reader::zeros_until(std::size_t known) {
    auto zero_run = [this](std::size_t from, std::size_t to) {
        const char* start = buffer_.data() + pos_;
        return static_cast<std::size_t>(
            std::find_if(start + from, start + to, [](char c) { return c != 0; }) - start);
    };
    std::size_t zeros = zero_run(0, known);
    while (zeros == known) {
        // Only the last few zeros could begin a record: the rest need not
        // stay in the buffer.
        if (zeros > record_overhead) {
            pos_ += zeros - record_overhead;
            zeros = record_overhead;
        }
        known = fill(zeros + 1);
        if (known <= zeros) {
            if (!failed_) pos_ += zeros;
            return end_offset_of_zeros;
        }
        zeros = zero_run(zeros, known);
    }
    return offset() + zeros;
}

}  // namespace journal
