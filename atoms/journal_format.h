// SPDX-License-Identifier: Apache-2.0
// The journal's bytes on disk and the one reader of them. No I/O of its own:
// the reader pulls bytes from a source its caller gives (a file, a buffer),
// a chunk at a time, so the server's replay and every atom_journal command
// read a journal the same way, in bounded memory, and never disagree about
// where it is whole, torn or damaged. A journal is a 16-byte header followed
// by one record per association, in the order the associations were made:
//
//   header   8 bytes "ATOMJRNL", u32 format version (1), u32 reserved (0)
//   record   u16 string length, i32 value, the string's bytes,
//            u32 CRC-32C of the length, value and string bytes
//
// All numbers are little-endian. A record costs its string plus 10 bytes.
// Strings never hold a zero byte (requests are zero-terminated), so a record
// whose string holds one was not written by the server.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atoms/protocol.h"

namespace journal {

inline constexpr char magic[8] = {'A', 'T', 'O', 'M', 'J', 'R', 'N', 'L'};
inline constexpr std::uint32_t format_version = 1;
inline constexpr std::size_t header_size = 16;
// Length and value in front of the string, checksum behind it.
inline constexpr std::size_t record_prefix_size = 6;
inline constexpr std::size_t record_overhead = 10;

// The longest request either transport carries is a frame's body; the
// longest string it can associate follows "A" and the one separator byte
// (the number may be left out). Nothing longer reaches the table, so a record
// that claims a longer string was not written by the server, wherever it
// stands in the file.
inline constexpr std::size_t longest_request = std::max(max_frame_body, max_datagram_request);
inline constexpr std::size_t association_request_prefix = 2;
inline constexpr std::size_t max_record_string = longest_request - association_request_prefix;
inline constexpr std::size_t max_record_size = record_overhead + max_record_string;

// The longest single write the server makes to a journal: as long as the
// longest record, holding as many whole records as fit. A server that dies
// leaves at most its last write incomplete, which the reader cuts off as a
// torn tail: bytes other than zeros are torn only within max_torn_tail, so
// the writer must never make a single write longer than that (the tail of a
// longer write cut short would be refused as damage at the next start-up).
// A file system that loses the machine may keep the file's new size but turn
// every write since the last sync into zeros: zeros to the end of the file
// are torn whatever their length, so the number of writes a sync covers is
// not bounded.
inline constexpr std::size_t max_write_size = max_record_size;

// The most bytes a torn tail holds unless they are all zeros: a record cut
// short, or written whole with some of its bytes lost.
inline constexpr std::size_t max_torn_tail = max_record_size;
static_assert(max_write_size <= max_torn_tail, "a write cut short is a torn tail");

// Appended by a server that finds its journal changed under it (truncated,
// overwritten, replaced), so that no later start-up takes the changed file
// for the whole journal: its length field claims more than any record can
// hold, which makes it damage wherever it is.
inline constexpr char changed_mark[16] = {'\xff', '\xff', 'C', 'H', 'A', 'N', 'G', 'E',
                                          'D',    ' ',    'U', 'N', 'D', 'E', 'R', '\n'};

// CRC-32C (Castagnoli, reflected, as in iSCSI and ext4), continued from crc;
// the checksum of a whole text is crc32c(text) with the default start.
std::uint32_t crc32c(const void* bytes, std::size_t length, std::uint32_t crc = 0);

// The header of a new journal.
std::string encode_header();
// Appends the record of one association to out. text holds at most
// max_record_string bytes and no zero byte.
void append_record(std::string& out, std::int32_t value, std::string_view text);

// Why bytes are not a good record (or header).
enum class fault {
    short_header,    // fewer bytes than a header
    foreign_file,    // the header is not a journal's
    newer_version,   // a journal of a format this program does not know
    incomplete,      // a record cut short by the end of the file
    bad_checksum,    // a record whose checksum fails
    oversized,       // a record that claims a string longer than any request
    zero_byte,       // a record whose string holds a zero byte
    marked_changed,  // the mark of a server that found the file changed under it
};

// A text for messages: "bad checksum", "not an atom journal", ...
const char* describe(fault why);

struct journal_record {
    std::int32_t value = 0;
    std::string_view text;     // valid until the reader's next step
    std::uint64_t offset = 0;  // of the record's first byte in the file
};

// Bytes that are not good records. A span at offset 0 is the header's: the
// reader reads nothing behind a header that is not a journal's.
struct damaged_span {
    std::uint64_t offset = 0;
    // Up to the next good record or the end of the file. A reader that does
    // not resynchronise looks no further than max_torn_tail + 1 bytes past
    // the offset, or than the first byte that is not zero when the bytes
    // before it are zeros: finding no record there, it gives that length.
    std::uint64_t length = 0;
    fault why = fault::bad_checksum;  // what is wrong with the first of them
};

enum class step {
    record,       // a good record: reader::record()
    damage,       // bytes that are not good records: reader::span()
    torn_tail,    // the file's last bytes, which a write cut short can leave: reader::span()
    end,          // nothing more to read
    read_failed,  // the source failed: reader::error(), at reader::offset()
};

// Where the reader's bytes come from, in order from the file's first byte:
// copies up to room bytes into `into` and returns how many, 0 at the end of
// the file, or -1 with errno set when reading fails.
using byte_source = std::function<long(char* into, std::size_t room)>;

// A source over bytes in memory, handing out at most piece bytes a call (all
// that fit when 0): for tests, benchmarks and fuzzing.
byte_source memory_source(std::span<const char> bytes, std::size_t piece = 0);

// Reads a journal step by step: the header, then each record, damaged span
// or torn tail in file order. When the bytes at some offset are not a good
// record, the reader looks past them for the next offset where a record
// whose checksum holds starts:
//   - a tail (the bytes from there to the end of the file) is torn when it
//     is no longer than the longest record the server writes and nothing in
//     it could be a record, or when it is all zeros, however long: a writer
//     that died, or a file system that lost the machine during a group
//     commit (several writes, one sync), leaves it;
//   - everything else is damage: in the middle of the file, a tail longer
//     than those, a record that claims more than any request carries, a
//     record with a good checksum whose string holds a zero byte.
// With resynchronise the reader reads on from the next record after damage
// (as atom_journal does); without, it ends there (as start-up does), and
// reads at most max_torn_tail + 1 bytes past the damage to classify it, or
// on through zeros to the first byte that is not one.
// After a damaged header it ends: the file is not a journal it can read.
// The reader never changes the file; cutting and repairing are its callers'
// explicit steps.
class reader {
public:
    static constexpr std::size_t default_chunk = 1 << 20;
    // chunk: bytes asked of the source at a time, and all the memory held;
    // raised to what one record and a torn tail need.
    reader(byte_source source, bool resynchronise, std::size_t chunk = default_chunk);

    step next();

    const journal_record& record() const { return record_; }
    const damaged_span& span() const { return span_; }
    int error() const { return error_; }
    // Offset in the file of the first byte not yet taken by a step.
    std::uint64_t offset() const { return base_ + pos_; }
    // Good records read so far.
    std::uint64_t records() const { return records_; }

private:
    std::size_t fill(std::size_t want);
    std::optional<step> read_header();
    step fault_at(fault why);
    bool record_starts_at(std::size_t at, std::size_t available) const;
    static constexpr std::uint64_t end_offset_of_zeros = ~std::uint64_t{0};
    std::uint64_t zeros_until(std::size_t known);
    step failed();

    byte_source source_;
    bool resynchronise_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;     // of the next byte in buffer_
    std::size_t held_ = 0;    // bytes in buffer_
    std::uint64_t base_ = 0;  // file offset of buffer_[0]
    bool at_end_ = false;     // the source has no more
    bool failed_ = false;
    int error_ = 0;
    bool header_read_ = false;
    bool finished_ = false;
    std::uint64_t records_ = 0;
    journal_record record_;
    damaged_span span_;
};

}  // namespace journal
