// SPDX-License-Identifier: Apache-2.0
// Journals for tests: a new one where a server is to start, journals of
// given pairs, and a table of damaged journals with what the server and
// `atom_journal check` must make of each. Header only; link the atoms
// library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "atoms/journal_format.h"
#include "tests/support/file_bytes.h"

using pair_list = std::vector<std::pair<std::int32_t, std::string>>;

inline std::string journal_of(const pair_list& pairs) {
    std::string bytes = journal::encode_header();
    for (const auto& [value, text] : pairs) journal::append_record(bytes, value, text);
    return bytes;
}

// What `atom_journal init` makes: the server never makes a journal itself.
inline void make_new_journal(const std::string& path) {
    write_file(path, journal::encode_header());
}

// 100 pairs, "pair 0" = 0 .. "pair 99" = 99; record i starts at
// header_size + sum of the sizes before it.
inline pair_list hundred_pairs() {
    pair_list pairs;
    for (int i = 0; i < 100; ++i) pairs.emplace_back(i, "pair " + std::to_string(i));
    return pairs;
}

inline std::uint64_t offset_of_record(const pair_list& pairs, std::size_t index) {
    std::uint64_t at = journal::header_size;
    for (std::size_t i = 0; i < index; ++i) at += journal::record_overhead + pairs[i].second.size();
    return at;
}

enum class server_verdict {
    starts,     // every byte is good: the server starts on the file as it is
    cuts_tail,  // torn: the tail is kept in PATH.torn-OFFSET, cut off, the server starts
    refuses,    // exit 1, the file untouched
};

struct damaged_journal {
    const char* name;
    std::string bytes;
    server_verdict server;
    std::uint64_t offset;  // the cut, or where the refusal says the fault is
    std::size_t pairs;     // loaded when the server starts
    int check_status;      // of atom_journal check
    // Good bytes whose pairs the table refuses: the reader finds no fault.
    bool breaks_one_to_one = false;
};

inline std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// The cases of damage a journal can meet, from disks, file systems, people
// and programs, and what each must lead to.
inline std::vector<damaged_journal> damaged_journals() {
    const pair_list pairs = hundred_pairs();
    const std::string whole = journal_of(pairs);
    const std::uint64_t end = whole.size();
    const std::uint64_t at_50 = offset_of_record(pairs, 50);
    const std::uint64_t at_99 = offset_of_record(pairs, 99);
    std::vector<damaged_journal> cases;
    cases.push_back({"whole", whole, server_verdict::starts, end, 100, 0});
    cases.push_back({"header_only", journal::encode_header(), server_verdict::starts, 16, 0, 0});
    {
        // A length that claims about 16 KiB, in the last 64 KiB of the file.
        std::string b = whole;
        b[at_50 + 1] = 0x40;
        cases.push_back({"length_claims_16k_mid_file", b, server_verdict::refuses, at_50, 0, 1});
    }
    {
        // A length one too long: the record reads as a bad checksum, and
        // good records follow it.
        std::string b = whole;
        ++b[at_50];
        cases.push_back({"length_off_by_one_mid_file", b, server_verdict::refuses, at_50, 0, 1});
    }
    {
        std::string b = whole;
        b[at_50 + 8] ^= 0x20;
        cases.push_back({"bad_checksum_mid_file", b, server_verdict::refuses, at_50, 0, 1});
    }
    {
        std::string b = whole;
        for (int i = 0; i < 4096; ++i) b += static_cast<char>('a' + i % 26);
        cases.push_back({"4k_garbage_appended", b, server_verdict::refuses, end, 0, 1});
    }
    cases.push_back({"second_journal_appended", whole + journal_of({{500, "five hundred"}}),
                     server_verdict::refuses, end, 0, 1});
    cases.push_back({"records_after_zeros", whole + zeros(40) + journal_of({{500, "x"}}).substr(16),
                     server_verdict::refuses, end, 0, 1});
    // A file system that kept a file's new size but not its last bytes: a
    // group commit's writes (whole records, at most max_write_size bytes each,
    // one sync for all) all lost to zeros, however many there were.
    const std::pair<const char*, std::size_t> zero_tails[] = {
        {"zero_tail_1", 1},
        {"zero_tail_6", 6},
        {"zero_tail_10", 10},
        {"zero_tail_14", 14},
        {"zero_tail_of_a_whole_write", journal::max_write_size},
        {"zero_tail_264", journal::max_write_size + 1},
        {"zero_tail_600", 600},
        {"zero_tail_2000", 2000},
        {"zero_tail_4k", 4096},
        {"zero_tail_64k", 65536}};
    for (const auto& [name, n] : zero_tails) {
        cases.push_back({name, whole + zeros(n), server_verdict::cuts_tail, end, 100, 1});
    }
    // Zeros with anything else after them are not a lost write at the end.
    const std::pair<const char*, std::size_t> zeros_then_a_byte[] = {
        {"zeros_264_then_a_byte", journal::max_write_size + 1},
        {"zeros_4k_then_a_byte", 4096},
        {"zeros_64k_then_a_byte", 65536}};
    for (const auto& [name, n] : zeros_then_a_byte) {
        cases.push_back(
            {name, whole + zeros(n) + std::string(1, '\x01'), server_verdict::refuses, end, 0, 1});
    }
    cases.push_back({"records_after_5000_zeros",
                     whole + zeros(5000) + journal_of({{500, "x"}}).substr(16),
                     server_verdict::refuses, end, 0, 1});
    // A record with the empty string bound to 0 begins with six zeros.
    cases.push_back({"zeros_then_a_record_that_begins_with_zeros",
                     whole + zeros(1000) + journal_of({{0, ""}}).substr(16),
                     server_verdict::refuses, end, 0, 1});
    cases.push_back({"a_record_cut_short_then_zeros",
                     whole + journal_of({{500, "five hundred"}}).substr(16, 9) + zeros(1000),
                     server_verdict::refuses, end, 0, 1});
    cases.push_back({"last_record_all_zeros", whole.substr(0, at_99) + zeros(end - at_99),
                     server_verdict::cuts_tail, at_99, 99, 1});
    {
        std::string b = whole;
        b[end - 3] ^= 1;  // the file system lost some of the last write's bytes
        cases.push_back({"last_record_bad_checksum", b, server_verdict::cuts_tail, at_99, 99, 1});
    }
    cases.push_back({"last_record_cut_short", whole.substr(0, end - 4), server_verdict::cuts_tail,
                     at_99, 99, 1});
    {
        std::string b = whole;
        journal::append_record(b, 100, std::string(journal::max_record_string + 1, 'L'));
        cases.push_back(
            {"string_longer_than_any_request_at_end", b, server_verdict::refuses, end, 0, 1});
    }
    {
        pair_list p = pairs;
        p.insert(p.begin() + 50, {1000, std::string(journal::max_record_string + 1, 'L')});
        cases.push_back({"string_longer_than_any_request_mid_file", journal_of(p),
                         server_verdict::refuses, at_50, 0, 1});
    }
    {
        std::string b = whole;
        journal::append_record(b, 100, std::string("zero\0byte", 9));
        cases.push_back({"zero_byte_in_a_string_at_end", b, server_verdict::refuses, end, 0, 1});
    }
    {
        pair_list p = pairs;
        p.emplace_back(7, "another string for seven");
        cases.push_back(
            {"value_taken_twice", journal_of(p), server_verdict::refuses, end, 0, 1, true});
        p.back() = {1000, "pair 7"};
        cases.push_back(
            {"string_taken_twice", journal_of(p), server_verdict::refuses, end, 0, 1, true});
        p.back() = {7, "pair 7"};
        cases.push_back(
            {"same_pair_twice", journal_of(p), server_verdict::starts, end + 16, 100, 0});
    }
    cases.push_back({"changed_mark_at_end",
                     whole + std::string(journal::changed_mark, sizeof journal::changed_mark),
                     server_verdict::refuses, end, 0, 1});
    cases.push_back({"empty_file", "", server_verdict::refuses, 0, 0, 1});
    cases.push_back({"header_cut_short", whole.substr(0, 11), server_verdict::refuses, 0, 0, 1});
    cases.push_back({"foreign_file", "#!/bin/sh\necho hello\n", server_verdict::refuses, 0, 0, 1});
    {
        std::string b = whole;
        b[8] = 2;
        cases.push_back({"newer_version", b, server_verdict::refuses, 0, 0, 1});
    }
    return cases;
}
