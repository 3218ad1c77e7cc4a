// SPDX-License-Identifier: Apache-2.0
// The journal's bytes and their one reader (atoms/journal_format), and the
// journal file's replay, cutting, refusals and watch over its path
// (server/journal), in process, on files under /tmp.
#include "server/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "atoms/journal_format.h"
#include "atoms/request_handler.h"
#include "server/journal_commit.h"
#include "tests/support/journal_files.h"

namespace {

// An association as the server makes it with a journal: into the table,
// staged, and committed on its own; taken back when the commit fails.
association_outcome associate_kept(atom_table& table, journal_commit& commit, std::int32_t value,
                                   const std::string& text) {
    // A pair the table does not newly make (refused, or already present) is returned before
    // staging, so it never reaches the journal. The keeps_new_pairs test relies on this: repeating
    // 1,"one" writes no second record.
    const association_result r = table.associate(value, text);
    if (!r.made) return r.outcome;
    // A non-null return from stage is treated as a refusal. The table entry made just above is
    // undone so that table and file keep the same pairs.
    if (commit.stage(value, text) != nullptr) {
        table.undo_association(value);
        return association_outcome::not_stored;
    }
    // Nothing is undone here after a failed commit. Yet the journal_moved cases expect the table
    // to lack the pair afterwards, with "b" looked up as nullopt.
    return commit.commit().kept ? association_outcome::accepted : association_outcome::not_stored;
}

using journal::step;

// These pairs cover a positive value, a negative one, and the largest int32. Their strings include
// a tab, a newline and a backslash, and one string is empty.
const pair_list three = {{1, "one"}, {-7, std::string("tab\there\nnew\\line")}, {2147483647, ""}};

// One step of a reading, as plain values that can be compared.
struct seen_step {
    // The step the reader returned. For spans, value stays 0 and text stays empty.
    step kind;
    std::uint64_t offset;
    std::uint64_t length;  // of a span; of the record's string
    std::int32_t value;
    std::string text;
    // Defaulted equality compares every field, so whole vectors of steps can be compared in one
    // EXPECT_EQ.
    bool operator==(const seen_step&) const = default;
};

// Lets gtest print a step in failure messages. The text is left out, so strings with control
// characters do not garble the output.
std::ostream& operator<<(std::ostream& out, const seen_step& s) {
    return out << "{" << static_cast<int>(s.kind) << " at " << s.offset << " length " << s.length
               << " value " << s.value << "}";
}

// Drives a reader over bytes held in memory. `chunk` is passed as the reader's buffer size and
// `piece` to memory_source, so callers can vary how the bytes arrive.
std::vector<seen_step> read_all(const std::string& bytes, bool resynchronise,
                                std::size_t chunk = journal::reader::default_chunk,
                                std::size_t piece = 0) {
    journal::reader reader(journal::memory_source(bytes, piece), resynchronise, chunk);
    std::vector<seen_step> steps;
    // A reading takes at most a step a byte, and one to end.
    for (std::size_t i = 0; i <= bytes.size() + 1; ++i) {
        const step kind = reader.next();
        if (kind == step::record) {
            const journal::journal_record& r = reader.record();
            // A record's length is its string's size, not its size on disk; the tiling test adds
            // record_overhead back.
            steps.push_back({kind, r.offset, r.text.size(), r.value, std::string(r.text)});
        } else {
            // Any non-record step is a span, read from reader.span().
            steps.push_back({kind, reader.span().offset, reader.span().length, 0, ""});
            // torn_tail and end are the last step a reading can give, so nothing is read after
            // them.
            if (kind == step::torn_tail || kind == step::end) break;
        }
        // Without resynchronising, damage stops the reading. With it, the loop goes on to the next
        // record the reader finds.
        if (kind == step::damage && !resynchronise) break;
    }
    return steps;
}

// Keeps only damage and torn-tail spans, so a test can compare just the faults of a long reading.
std::vector<seen_step> without_records(const std::vector<seen_step>& steps) {
    std::vector<seen_step> faults;
    for (const seen_step& s : steps)
        if (s.kind != step::record && s.kind != step::end) faults.push_back(s);
    return faults;
}

TEST(journal_format, crc32c_matches_the_known_check_value) {
    // 0xe3069283 is the published CRC-32C check value for "123456789". An empty input gives 0.
    EXPECT_EQ(journal::crc32c("123456789", 9), 0xe3069283u);
    EXPECT_EQ(journal::crc32c("", 0), 0u);
    // Pieces continue one another, whatever their lengths.
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over";
    // The third argument seeds the CRC with that of the first `cut` bytes. Every split is tried,
    // including cut 0 (seed 0) and cut at the full length, where the second piece is empty.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(journal::crc32c(text.data() + cut, text.size() - cut,
                                  journal::crc32c(text.data(), cut)),
                  journal::crc32c(text.data(), text.size()))
            << cut;
    }
    // Zeros are never a record, which the zero-tail rule counts on.
    EXPECT_NE(
        journal::crc32c(zeros(journal::record_prefix_size).data(), journal::record_prefix_size),
        0u);
}

TEST(journal_format, records_cost_ten_bytes_beyond_their_string_and_read_back) {
    // journal_of builds a header followed by one record per pair.
    const std::string bytes = journal_of(three);
    std::size_t strings = 0;
    for (const auto& p : three) strings += p.second.size();
    // The strings total 3 + 17 + 0 = 20 bytes. With the ten-byte overhead the test's name gives,
    // the expected size is header_size + 20 + 30.
    EXPECT_EQ(bytes.size(), journal::header_size + strings + 3 * journal::record_overhead);
    const std::vector<seen_step> steps = read_all(bytes, false);
    // Three records and the end, with no fault steps in between.
    ASSERT_EQ(steps.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(steps[i].kind, step::record);
        EXPECT_EQ(steps[i].value, three[i].first);
        EXPECT_EQ(steps[i].text, three[i].second);
    }
    EXPECT_EQ(steps[3].kind, step::end);
}

// The longest string a record may hold is the longest a request can
// associate; the server must be able to keep every such pair, and a record
// one byte longer was never written by it.
TEST(journal_format, the_longest_association_a_frame_carries_fits_a_record) {
    // "A " plus max_frame_body − 2 copies of 'x' makes a request exactly max_frame_body bytes
    // long, the largest a frame carries.
    const std::string request = "A " + std::string(max_frame_body - 2, 'x');
    ASSERT_EQ(request.size(), max_frame_body);
    atom_table table;
    char reply[reply_buffer_size] = {};
    const request_outcome o = handle_request(table, request.c_str(), reply);
    ASSERT_EQ(o.result, request_result::made);
    // text_at is an offset into the request where the associated string begins.
    const char* text = request.c_str() + o.text_at;
    std::string kept;
    journal::append_record(kept, o.asked, text);
    // The longest string a request can carry yields a record of exactly max_record_size, so the
    // reader's upper bound is met and not exceeded.
    EXPECT_EQ(kept.size(), journal::max_record_size);
    journal_file unopened;
    journal_commit commit(unopened, table);
    // A null return is what associate_kept treats as staged, so the server can keep this largest
    // pair.
    EXPECT_EQ(commit.stage(o.asked, text), nullptr);
}

// Each damaged journal, read as start-up reads it: it ends where the server
// stops, torn where the server cuts, damaged where it refuses. Breaks of the
// one-to-one rule are good bytes: the table refuses them, not the reader.
class reader_verdicts : public testing::TestWithParam<damaged_journal> {};

TEST_P(reader_verdicts, match_what_the_server_does) {
    // Each case from the support file carries its bytes, the server's verdict, a fault offset, a
    // pair count and whether it breaks the one-to-one rule.
    const damaged_journal& c = GetParam();
    const std::vector<seen_step> steps = read_all(c.bytes, false);
    ASSERT_FALSE(steps.empty());
    const seen_step& last = steps.back();
    switch (c.server) {
        case server_verdict::starts:
            EXPECT_EQ(last.kind, step::end) << last;
            break;
        case server_verdict::cuts_tail:
            EXPECT_EQ(last.kind, step::torn_tail) << last;
            // The torn span must start at the case's offset and run to the last byte of the file.
            EXPECT_EQ(last.offset, c.offset);
            EXPECT_EQ(last.offset + last.length, c.bytes.size());
            // Every step before the torn tail is a record, so the step count less one is the
            // number of pairs loaded.
            EXPECT_EQ(steps.size() - 1, c.pairs);
            break;
        case server_verdict::refuses:
            // These bytes read as good records, so the reading ends normally; the table is what
            // refuses them.
            if (c.breaks_one_to_one) {
                EXPECT_EQ(last.kind, step::end) << last;
                break;
            }
            EXPECT_EQ(last.kind, step::damage) << last;
            EXPECT_EQ(last.offset, c.offset);
            break;
    }
}

// However the bytes arrive, in whatever pieces and through the smallest
// buffer, a reading takes the same steps.
TEST_P(reader_verdicts, do_not_depend_on_how_the_bytes_arrive) {
    const damaged_journal& c = GetParam();
    // Both modes are checked, because resynchronising changes the steps that follow damage.
    for (const bool resynchronise : {false, true}) {
        const std::vector<seen_step> whole = read_all(c.bytes, resynchronise);
        // A chunk of 1 is the smallest reader buffer. Pieces of 1, 7 and 300 bytes each split the
        // input differently from the whole-string reading they are compared against.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
            EXPECT_EQ(read_all(c.bytes, resynchronise, 1, piece), whole)
                << "piece " << piece << " resynchronise " << resynchronise;
        }
    }
}

// Read on past damage, the steps tile the file: every byte is in exactly one
// record or span, in order.
TEST_P(reader_verdicts, account_for_every_byte_when_reading_on) {
    const damaged_journal& c = GetParam();
    const std::vector<seen_step> steps = read_all(c.bytes, true);
    // Damage at offset 0 means the header itself is rejected, so no records start at header_size
    // and there is nothing to tile.
    if (!steps.empty() && steps.front().kind == step::damage && steps.front().offset == 0) return;
    std::uint64_t at = journal::header_size;
    for (const seen_step& s : steps) {
        if (s.kind == step::end) break;
        EXPECT_EQ(s.offset, at);
        // A record takes record_overhead plus its string on disk; a span takes its stated length.
        // So record 1,"one" advances `at` by record_overhead + 3.
        at += s.kind == step::record ? journal::record_overhead + s.length : s.length;
    }
    // Reaching exactly the file's size shows that no byte was skipped or counted twice.
    EXPECT_EQ(at, c.bytes.size());
}

// Each instance is named after its case, so a failure names the damaged journal.
INSTANTIATE_TEST_SUITE_P(cases, reader_verdicts, testing::ValuesIn(damaged_journals()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(journal_reader, a_torn_last_record_is_found_at_every_offset) {
    // Two whole records come first, then a third is appended. Every proper prefix that reaches
    // into the third is read.
    const std::string two = journal_of({three[0], three[1]});
    std::string whole = two;
    journal::append_record(whole, 99, "the last one");
    // The cut starts one byte into the third record and stops one byte short of its end: a cut at
    // two.size() would be a clean end, and one at whole.size() a full record.
    for (std::size_t cut = two.size() + 1; cut < whole.size(); ++cut) {
        const std::vector<seen_step> steps = read_all(whole.substr(0, cut), false);
        ASSERT_EQ(steps.size(), 3u) << cut;
        ASSERT_EQ(steps[2].kind, step::torn_tail) << cut;
        ASSERT_EQ(steps[2].offset, two.size()) << cut;
        // For example, a cut four bytes into the third record gives a torn tail of length 4 at
        // two.size().
        ASSERT_EQ(steps[2].length, cut - two.size()) << cut;
    }
}

// Reading on past damage finds every record before and after it.
TEST(journal_reader, reads_on_at_the_next_record_after_damage) {
    const pair_list pairs = hundred_pairs();
    const std::string whole = journal_of(pairs);
    const std::uint64_t at_50 = offset_of_record(pairs, 50);
    const std::uint64_t at_51 = offset_of_record(pairs, 51);
    struct case_ {
        const char* name;
        std::string bytes;
        seen_step damage;
        std::size_t records;
    };
    std::string length_claim = whole;
    // One byte just past record 50's start is overwritten. The expected damage then covers exactly
    // record 50, up to record 51, leaving 99 records.
    length_claim[at_50 + 1] = 0x40;
    const std::string garbage(5000, '\x01');
    // 5000 bytes of 0x01 go in before record 51. The damage span starts at at_51 and is exactly
    // the garbage's length; all 100 records are still found.
    const std::string inserted = whole.substr(0, at_51) + garbage + whole.substr(at_51);
    for (const case_& c :
         {case_{"length claim", length_claim, {step::damage, at_50, at_51 - at_50, 0, ""}, 99},
          case_{"garbage between records",
                inserted,
                {step::damage, at_51, garbage.size(), 0, ""},
                100}}) {
        const std::vector<seen_step> steps = read_all(c.bytes, true);
        EXPECT_EQ(without_records(steps), std::vector<seen_step>{c.damage}) << c.name;
        // Adds 2 for the one damage step and the end.
        EXPECT_EQ(steps.size(), c.records + 2) << c.name;  // and the damage and the end
    }
}

// The journal file ------------------------------------------------------

std::string temp_path() {
    char path[] = "/tmp/journal_test_XXXXXX";
    // mkstemp replaces the X's and creates the file. It is closed at once, so the path names an
    // empty regular file, and tests that need no file unlink it.
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return path;
}

struct opened {
    bool ok;
    std::string err;
};

opened open_journal(journal_file& j, const std::string& path, atom_table& table) {
    // Captures stderr so each test can compare the exact message open_and_replay prints.
    testing::internal::CaptureStderr();
    const bool ok = j.open_and_replay(path.c_str(), false, table);
    return {ok, testing::internal::GetCapturedStderr()};
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(journal_file, keeps_new_pairs_and_replays_them) {
    const std::string path = temp_path();
    // make_new_journal comes from the support files; the server itself never creates a journal.
    make_new_journal(path);
    {
        atom_table table;
        journal_file j;
        ASSERT_TRUE(open_journal(j, path, table).ok);
        journal_commit commit(j, table);
        for (const auto& [value, text] : three) {
            EXPECT_EQ(associate_kept(table, commit, value, text), association_outcome::accepted);
        }
        // The same pair again and refused pairs write nothing.
        EXPECT_EQ(associate_kept(table, commit, 1, "one"), association_outcome::accepted);
        // "one" already belongs to 1, so the one-to-one rule refuses it.
        EXPECT_EQ(associate_kept(table, commit, 2, "one"), association_outcome::refused);
        EXPECT_EQ(read_file(path), journal_of(three));
    }
    atom_table table;
    journal_file j;
    const opened o = open_journal(j, path, table);
    ASSERT_TRUE(o.ok) << o.err;
    // A clean replay prints nothing.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(j.records_loaded(), 3u);
    for (const auto& [value, text] : three) EXPECT_EQ(table.string_to_atom(text), value);
    ::unlink(path.c_str());
}

// The server's code on each damaged journal: what it loads, what it says,
// and what it leaves on disk.
class journal_file_verdicts : public testing::TestWithParam<damaged_journal> {};

TEST_P(journal_file_verdicts, load_cut_or_refuse_and_keep_every_byte) {
    const damaged_journal& c = GetParam();
    const std::string path = temp_path();
    // The torn tail is kept beside the journal, under a name carrying its offset.
    const std::string torn = path + ".torn-" + std::to_string(c.offset);
    write_file(path, c.bytes);
    atom_table table;
    journal_file j;
    const opened o = open_journal(j, path, table);
    switch (c.server) {
        case server_verdict::starts:
            EXPECT_TRUE(o.ok) << o.err;
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(read_file(path), c.bytes);
            EXPECT_EQ(table.size(), c.pairs);
            break;
        case server_verdict::cuts_tail:
            EXPECT_TRUE(o.ok) << o.err;
            // The byte count in the message is the tail's length, bytes.size() − offset.
            EXPECT_EQ(o.err, "journal " + path + ": torn tail: " +
                                 std::to_string(c.bytes.size() - c.offset) + " bytes at offset " +
                                 std::to_string(c.offset) + " cut off and kept in " + torn + "\n");
            // The journal is cut back to the offset, and every cut byte is in the torn file.
            EXPECT_EQ(read_file(path), c.bytes.substr(0, c.offset));
            EXPECT_EQ(read_file(torn), c.bytes.substr(c.offset));
            EXPECT_EQ(table.size(), c.pairs);
            EXPECT_EQ(j.records_loaded(), c.pairs);
            break;
        case server_verdict::refuses:
            EXPECT_FALSE(o.ok);
            // rfind at position 0 returning 0 checks that the message starts with the path prefix.
            EXPECT_EQ(o.err.rfind("journal " + path + ": ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find("at offset " + std::to_string(c.offset)), std::string::npos)
                << o.err;
            // Damage after a header names the remedy.
            if (c.offset > 0) {
                EXPECT_NE(o.err.find("atom_journal "), std::string::npos) << o.err;
            }
            // A refusal leaves the journal byte for byte as it was and writes no torn file.
            EXPECT_EQ(read_file(path), c.bytes);
            EXPECT_FALSE(exists(torn));
            break;
    }
    ::unlink(path.c_str());
    ::unlink(torn.c_str());
}

INSTANTIATE_TEST_SUITE_P(cases, journal_file_verdicts, testing::ValuesIn(damaged_journals()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(journal_file, a_tail_torn_twice_at_one_offset_is_kept_twice) {
    const std::string path = temp_path();
    const std::string good = journal_of(three);
    // Both tails are torn at the same offset, the end of the good records, so they compete for one
    // name.
    const std::string torn = path + ".torn-" + std::to_string(good.size());
    // Two writes of the same record cut short at different lengths.
    const std::string record = good.substr(journal::header_size, 14);
    // Each round writes the good bytes plus a shorter or longer tail and opens the file, which
    // cuts the tail off again.
    for (const std::string& tail : {record.substr(0, 5), record.substr(0, 9)}) {
        write_file(path, good + tail);
        atom_table table;
        journal_file j;
        ASSERT_TRUE(open_journal(j, path, table).ok);
    }
    EXPECT_EQ(read_file(torn), record.substr(0, 5));
    // The name was taken by the first tail, so the second is kept with ".2" appended rather than
    // overwriting it.
    EXPECT_EQ(read_file(torn + ".2"), record.substr(0, 9));
    EXPECT_EQ(read_file(path), good);
    for (const std::string& p : {path, torn, torn + ".2"}) ::unlink(p.c_str());
}

TEST(journal_file, a_missing_journal_is_refused_and_not_made) {
    const std::string path = temp_path();
    ::unlink(path.c_str());
    atom_table table;
    journal_file j;
    const opened o = open_journal(j, path, table);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "journal " + path +
                         ": no such file; the server never makes one: \"atom_journal init " + path +
                         "\" makes a new journal\n");
    // Refusing does not leave an empty file behind.
    EXPECT_FALSE(exists(path));
}

TEST(journal_file, a_second_opener_is_refused_while_the_first_holds_it) {
    const std::string path = temp_path();
    make_new_journal(path);
    atom_table first_table;
    journal_file first;
    // `first` lives to the end of the test and holds the journal throughout.
    ASSERT_TRUE(open_journal(first, path, first_table).ok);
    atom_table second_table;
    journal_file second;
    const opened o = open_journal(second, path, second_table);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "journal " + path + ": in use by another server (locked)\n");
    ::unlink(path.c_str());
}

TEST(journal_file, what_is_not_a_regular_file_is_refused_at_once) {
    const std::string fifo = temp_path();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A directory, a character device and a FIFO: none is a regular file. The FIFO case also shows
    // that opening does not wait on a writer.
    for (const std::string& path : {std::string("/tmp"), std::string("/dev/zero"), fifo}) {
        atom_table table;
        journal_file j;
        const opened o = open_journal(j, path, table);
        EXPECT_FALSE(o.ok) << path;
        // Only the prefix is checked, since the reason differs from path to path.
        EXPECT_EQ(o.err.rfind("journal " + path + ": ", 0), 0u) << o.err;
    }
    ::unlink(fifo.c_str());
}

// What an operator (or a log rotation) may do to the file under a running
// server, and what the next association must find.
struct operator_case {
    const char* name;
    // Done to the journal at path; `other` is a spare name beside it.
    void (*act)(const std::string& path, const std::string& other);
    const char* failure;  // after "journal PATH: "
    bool marked;          // the file at the path afterwards ends with the mark
    // Undone, the associations work again.
    void (*undo)(const std::string& path, const std::string& other);
};

void rename_to(const std::string& from, const std::string& to) {
    // An ASSERT in a void helper returns only from the helper, but still fails the test.
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
}

// Each failure text is compared whole with j.failure() after its "journal PATH: " prefix.
const operator_case operator_cases[] = {
    {"rm", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); },
     "removed while in use", false, nullptr},
    {"mv", [](const std::string& p, const std::string& o) { rename_to(p, o); },
     "moved away while in use (No such file or directory)", false,
     [](const std::string& p, const std::string& o) { rename_to(o, p); }},
    {"replaced_by_a_copy",
     [](const std::string& p, const std::string& o) {
         write_file(o, read_file(p));
         rename_to(o, p);
     },
     "replaced by another file while in use", false, nullptr},
    {"replaced_by_an_older_copy",
     [](const std::string& p, const std::string& o) {
         // This copy holds only the header, so it is shorter than what the server wrote. Unlike
         // the full copy above, it is expected to end with the mark.
         write_file(o, read_file(p).substr(0, journal::header_size));
         rename_to(o, p);
     },
     "replaced by another file while in use", true, nullptr},
    {"truncated",
     [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
     "changed while in use: the server wrote 27 bytes and found 0 (marked, so that no server "
     "starts on it unawares)",
     true, nullptr},
    {"copied_over",
     [](const std::string& p, const std::string&) { write_file(p, journal::encode_header()); },
     "changed while in use: the server wrote 27 bytes and found 16 (marked, so that no server "
     "starts on it unawares)",
     true, nullptr},
};

class journal_moved : public testing::TestWithParam<operator_case> {};

TEST_P(journal_moved, refuses_the_next_association) {
    const operator_case& c = GetParam();
    const std::string path = temp_path();
    const std::string other = path + ".other";
    make_new_journal(path);
    atom_table table;
    journal_file j;
    ASSERT_TRUE(open_journal(j, path, table).ok);
    journal_commit commit(j, table);
    // One pair is committed before the file is disturbed, so the file holds more than its header.
    ASSERT_EQ(associate_kept(table, commit, 1, "a"), association_outcome::accepted);
    c.act(path, other);
    // The first association after the change fails, and the failure is recorded on the
    // journal_file.
    EXPECT_EQ(associate_kept(table, commit, 2, "b"), association_outcome::not_stored);
    EXPECT_EQ(std::string(j.failure()), "journal " + path + ": " + c.failure);
    // Once failed, associations stay not_stored, even though nothing changes in between.
    EXPECT_EQ(associate_kept(table, commit, 3, "c"), association_outcome::not_stored);
    EXPECT_EQ(table.string_to_atom("a"), 1);             // lookups go on
    EXPECT_EQ(table.string_to_atom("b"), std::nullopt);  // taken back
    const std::string now = read_file(path);
    // The mark is the whole changed_mark array, sizeof bytes long.
    const std::string mark(journal::changed_mark, sizeof journal::changed_mark);
    // The file ends with the mark exactly in the cases flagged as marked.
    EXPECT_EQ(now.size() >= mark.size() && now.substr(now.size() - mark.size()) == mark, c.marked)
        << "marked once, at the end";
    if (c.marked) {
        // The first occurrence is at the end, so the mark was written only once although two
        // associations failed.
        EXPECT_EQ(now.find(mark), now.size() - mark.size());
    }
    // Only "mv" has an undo. Once the file is renamed back, associations are kept again, and the
    // file holds 1,"a" and 4,"d" but neither "b" nor "c".
    if (c.undo != nullptr) {
        c.undo(path, other);
        EXPECT_EQ(associate_kept(table, commit, 4, "d"), association_outcome::accepted);
        EXPECT_EQ(read_file(path), journal_of({{1, "a"}, {4, "d"}}));
    }
    ::unlink(path.c_str());
    ::unlink(other.c_str());
}

INSTANTIATE_TEST_SUITE_P(cases, journal_moved, testing::ValuesIn(operator_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
