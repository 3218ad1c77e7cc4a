// SPDX-License-Identifier: Apache-2.0
// Fuzzes the journal reader and its replay into a fresh table. The input's
// first byte chooses how the rest becomes a journal: taken as it is, behind a
// good header, or read as (length byte, value, string) triples made into
// records with good checksums, so that replay's one-to-one checks are reached
// past the checksums (with zeros or garbage behind now and then). Whatever
// the bytes, the reader must not crash, must never accept a record whose
// checksum fails, whose string holds a zero byte or is longer than a request
// can carry; read on past damage its steps must tile the file, a torn tail
// must be the last step and short enough; the table filled must stay
// one-to-one; and the same bytes handed over in small pieces must give the
// same steps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "atoms/atom_table.h"
#include "atoms/journal_format.h"

namespace {

void fuzz_check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "journal_reader_fuzz: %s\n", what);
    std::abort();
}

std::uint32_t stored_checksum(const char* record_end) {
    const auto* p = reinterpret_cast<const unsigned char*>(record_end - 4);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string journal_from(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t mode = data[0] % 3;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    if (mode == 0) return std::string(rest, length);
    std::string bytes = journal::encode_header();
    if (mode == 1) return bytes + std::string(rest, length);
    std::size_t at = 0;
    while (at + 5 <= length) {
        const std::size_t n = static_cast<std::uint8_t>(rest[at]) % 16;
        std::int32_t value = 0;
        std::memcpy(&value, rest + at + 1, 4);
        value %= 8;  // few values, so that they clash
        at += 5;
        const std::size_t take = n < length - at ? n : length - at;
        journal::append_record(bytes, value, std::string_view(rest + at, take));
        at += take;
    }
    // A torn tail, zeros or a stray byte now and then: the input's length
    // says which.
    if (length % 5 == 1 && bytes.size() > journal::header_size) bytes.pop_back();
    if (length % 7 == 2) bytes.append(length % 300, '\0');
    if (length % 11 == 3) bytes.insert(bytes.size() / 2, 1, static_cast<char>(length));
    return bytes;
}

struct replay {
    atom_table table;
    std::map<std::string, std::int32_t> by_string;
    std::map<std::int32_t, std::string> by_value;

    explicit replay(const std::string& file) : file_(file) {}

    bool accept(const journal::journal_record& r) {
        const char* start = file_.data() + r.offset;
        const std::size_t size = journal::record_overhead + r.text.size();
        fuzz_check(r.offset + size <= file_.size(), "a record beyond the end of the file");
        fuzz_check(
            std::memcmp(r.text.data(), start + journal::record_prefix_size, r.text.size()) == 0,
            "a record's string is not the bytes at its offset");
        fuzz_check(journal::crc32c(start, size - 4) == stored_checksum(start + size),
                   "a record whose checksum fails was accepted");
        fuzz_check(std::memchr(r.text.data(), '\0', r.text.size()) == nullptr,
                   "a string with a zero byte was accepted");
        const std::string text(r.text);
        const association_result result = table.associate(r.value, text);
        if (result.outcome != association_outcome::accepted) {
            const auto s = by_string.find(text);
            const auto v = by_value.find(r.value);
            fuzz_check((s != by_string.end() && s->second != r.value) ||
                           (v != by_value.end() && v->second != text),
                       "a pair refused that breaks nothing");
            return false;  // as the server does: the start-up stops
        }
        const auto s = by_string.find(text);
        fuzz_check(s == by_string.end() || s->second == r.value, "a string loaded twice");
        const auto v = by_value.find(r.value);
        fuzz_check(v == by_value.end() || v->second == text, "a value loaded twice");
        by_string[text] = r.value;
        by_value[r.value] = text;
        return true;
    }

    void check_one_to_one() const {
        fuzz_check(table.size() == by_string.size() && by_string.size() == by_value.size(),
                   "the table is not one-to-one");
        for (const auto& [text, value] : by_string) {
            fuzz_check(table.string_to_atom(text) == value, "a loaded pair does not read back");
            const _send_get_atom_msg* m = table.atom_to_string(value);
            fuzz_check(m != nullptr && text == m->string, "a loaded value does not read back");
        }
    }

private:
    const std::string& file_;
};

struct step_seen {
    journal::step kind;
    std::uint64_t offset;
    std::uint64_t length;
    std::int32_t value;
    bool operator==(const step_seen&) const = default;
};

// Every step of a reading, each record given to accept (which may stop it).
template <class Accept>
std::vector<step_seen> read_steps(const std::string& file, bool resynchronise, std::size_t piece,
                                  Accept&& accept) {
    journal::reader reader(journal::memory_source(file, piece), resynchronise, 1);
    std::vector<step_seen> steps;
    for (std::size_t i = 0; i <= file.size() + 1; ++i) {
        const journal::step kind = reader.next();
        if (kind == journal::step::record) {
            const journal::journal_record& r = reader.record();
            steps.push_back({kind, r.offset, r.text.size(), r.value});
            if (!accept(r)) break;
            continue;
        }
        steps.push_back({kind, reader.span().offset, reader.span().length, 0});
        if (kind == journal::step::end) break;
    }
    fuzz_check(!steps.empty() && (steps.back().kind == journal::step::end ||
                                  steps.back().kind == journal::step::record),
               "a reading that did not end");
    return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string file = journal_from(data, size);
    const std::size_t piece = 1 + data[size - 1] % 64;
    auto everything = [](const journal::journal_record&) { return true; };

    // Read on past damage: records and spans tile the file.
    const std::vector<step_seen> all = read_steps(file, true, 0, everything);
    std::uint64_t at = journal::header_size;
    bool header_refused = false;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const step_seen& s = all[i];
        if (s.kind == journal::step::damage && s.offset == 0) {
            header_refused = true;
            break;
        }
        fuzz_check(s.offset == at, "a step that does not start where the last one ended");
        if (s.kind == journal::step::record) {
            fuzz_check(s.length <= journal::max_record_string, "a record longer than a request");
            at += journal::record_overhead + s.length;
        } else {
            fuzz_check(s.length > 0, "an empty span");
            at += s.length;
        }
        if (s.kind == journal::step::torn_tail) {
            fuzz_check(i + 2 == all.size(), "a torn tail that is not the last step");
            fuzz_check(s.length <= journal::max_torn_tail ||
                           file.find_first_not_of('\0', s.offset) == std::string::npos,
                       "a torn tail longer than any write and not all zeros");
        }
    }
    if (!header_refused) fuzz_check(at == file.size(), "steps that do not reach the end");
    fuzz_check(read_steps(file, true, piece, everything) == all,
               "read in pieces differs from read whole");

    // As start-up reads: the same steps up to the first fault, in any pieces,
    // and the records into a table that stays one-to-one.
    replay whole(file);
    const std::vector<step_seen> first = read_steps(
        file, false, 0, [&](const journal::journal_record& r) { return whole.accept(r); });
    whole.check_one_to_one();
    replay pieces(file);
    fuzz_check(
        read_steps(file, false, piece,
                   [&](const journal::journal_record& r) { return pieces.accept(r); }) == first,
        "start-up's reading in pieces differs from read whole");
    for (std::size_t i = 0; i < first.size() && i < all.size(); ++i) {
        fuzz_check(first[i].kind == all[i].kind && first[i].offset == all[i].offset,
                   "start-up and atom_journal disagree about a fault");
        if (first[i].kind != journal::step::record) break;
    }
    return 0;
}
