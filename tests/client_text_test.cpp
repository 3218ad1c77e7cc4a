// SPDX-License-Identifier: Apache-2.0
// The client's request and reply texts, its line reading for loads and its
// intern candidates: no sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "client/atom_client.h"
#include "client/line_source.h"
#include "client/load_progress.h"
#include "client/pair_loader.h"
#include "client/reply_rules.h"
#include "client/request_text.h"
#include "client/server_nodes.h"
#include "client/text_escaping.h"

using namespace atom;
using namespace atom::detail;

namespace {

// Each is written over what the one before left in the same string, as the
// reply rules reuse their requests' room: nothing of a longer request stays.
TEST(client_requests, are_written_in_the_request_language) {
    // The string starts longer than every request below, so each expectation also shows that a
    // write replaces the whole content rather than appending to it or overwriting only a prefix.
    std::string out = "A2147483647 a string longer than any of those below";
    write_string_lookup(out, "foo bar");
    EXPECT_EQ(out, "Sfoo bar");
    write_string_lookup(out, "");
    EXPECT_EQ(out, "S");
    write_value_lookup(out, -7);
    EXPECT_EQ(out, "N-7");
    write_association(out, 7, "foo");
    EXPECT_EQ(out, "A7 foo");
    // The lowest int32 is spelled -2147483647 - 1 so the expression stays an int; the text's own
    // leading blank follows the separator, which gives two blanks.
    write_association(out, -2147483647 - 1, " x");
    EXPECT_EQ(out, "A-2147483648  x");
    // An empty string still gets its separating blank, so the request ends in "A5 ".
    write_association(out, 5, "");
    EXPECT_EQ(out, "A5 ");
}

// Builds the exact request a string lookup would send, so why_unsendable judges the real bytes and
// not only the text.
std::string string_lookup(std::string_view text) {
    std::string request;
    write_string_lookup(request, text);
    return request;
}

// One case: the text, the limit its request is checked against, and whether it may be sent.
struct sendable_case {
    std::string text;
    std::size_t limit;
    bool sendable;
};

TEST(client_requests, that_the_server_cannot_take_are_refused) {
    // The cases sit on either side of each limit: a 99-byte request passes the datagram limit and
    // 100 bytes fail; 255 bytes pass the frame limit and 256 fail. A zero byte fails whatever the
    // size, and the empty text passes.
    const sendable_case cases[] = {
        {std::string(98, 'x'), max_datagram_request, true},   // "S" + 98 = 99
        {std::string(99, 'x'), max_datagram_request, false},  // 100 bytes
        {std::string(254, 'x'), max_frame_body, true},
        {std::string(255, 'x'), max_frame_body, false},
        {std::string("ab\0cd", 5), max_frame_body, false},
        {std::string(1, '\0'), max_datagram_request, false},
        {"", max_datagram_request, true},
    };
    for (const sendable_case& c : cases) {
        // An empty reason means the request may be sent; here only the emptiness is compared, not
        // the wording.
        const std::string why = why_unsendable(c.text, string_lookup(c.text), c.limit);
        EXPECT_EQ(why.empty(), c.sendable) << c.text.size() << " bytes, limit " << c.limit;
    }
    // The explicit length keeps the embedded zero byte, which a plain literal would cut off; the
    // reason must name it.
    const std::string zero("a\0b", 3);
    EXPECT_NE(why_unsendable(zero, string_lookup(zero), 99).find("zero byte"), std::string::npos);
}

TEST(client_replies, are_read_strictly) {
    // Value replies are "N" and a decimal int32; both ends of the range are read.
    EXPECT_EQ(read_value_reply("N7"), 7);
    EXPECT_EQ(read_value_reply("N-1"), -1);
    EXPECT_EQ(read_value_reply("N-2147483648"), -2147483647 - 1);
    // Each of these must give nullopt and not a partial value: empty, no digits, a plus sign,
    // trailing bytes, a blank, the wrong tag, one past the int32 maximum, and a refusal.
    for (const char* bad : {"", "N", "N+7", "N7x", "N 7", "S7", "N2147483648", "E7 foo"}) {
        EXPECT_EQ(read_value_reply(bad), std::nullopt) << bad;
    }
    // The "S" tag is removed and the rest is the string; a bare "S" gives an empty string, which
    // is distinct from the nullopt of a reply with another tag.
    EXPECT_EQ(read_string_reply("Sfoo bar"), "foo bar");
    EXPECT_EQ(read_string_reply("S"), "");
    EXPECT_EQ(read_string_reply("N7"), std::nullopt);

    // A refusal is "E", the value in force, one blank, then every remaining byte as its string,
    // inner blanks included.
    const std::optional<pair_in_force> pair = read_refusal_reply("E7 foo bar");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->value, 7);
    EXPECT_EQ(pair->text, "foo bar");
    // The result is dereferenced at once, so "E-3 " must parse, with an empty string.
    EXPECT_EQ(read_refusal_reply("E-3 ")->text, "");
    // Without the blank after the value, as in "E7", the refusal is rejected, unlike "E-3 " above.
    for (const char* bad : {"E", "E7", "Ex foo", "E+7 foo", "N7 foo"}) {
        EXPECT_EQ(read_refusal_reply(bad), std::nullopt) << bad;
    }
    // Only the exact one-byte "R" is an alive reply.
    EXPECT_TRUE(is_alive_reply("R"));
    EXPECT_FALSE(is_alive_reply("Rx"));
}

struct line_case {
    std::string line;
    std::optional<std::int32_t> value;  // nullopt: malformed
    std::string text;
};

// A line is an optionally signed int32, exactly one blank or tab, then the string kept verbatim,
// including further blanks and a final carriage return. A leading blank, a missing separator,
// overflow, a zero byte and a pair too long to send are all malformed.
TEST(load_lines, are_a_value_one_separator_and_the_rest) {
    const line_case cases[] = {
        {"7 foo", 7, "foo"},
        {"-7\tfoo bar ", -7, "foo bar "},
        {"+7  two blanks", 7, " two blanks"},
        {"5 ", 5, ""},
        {"2147483647 max", 2147483647, "max"},
        {"7 foo\r", 7, "foo\r"},
        {"", std::nullopt, ""},
        {"7", std::nullopt, ""},
        {"seven foo", std::nullopt, ""},
        {"2147483648 too big", std::nullopt, ""},
        {" 7 leading blank", std::nullopt, ""},
        {std::string("7 a\0b", 5), std::nullopt, ""},
        {"7 " + std::string(251, 'x'), 7, std::string(251, 'x')},  // "A7 " + 251 = 254
        {"7 " + std::string(253, 'x'), std::nullopt, ""},          // 256 bytes
    };
    for (const line_case& c : cases) {
        std::string why;
        // parse_pair_line fills why only when it refuses the line.
        const std::optional<value_string_line> pair = parse_pair_line(c.line, why);
        // ASSERT rather than EXPECT, so a mismatch stops before an empty optional is dereferenced
        // below.
        ASSERT_EQ(pair.has_value(), c.value.has_value()) << c.line << ": " << why;
        if (!pair) {
            // Every refused line must carry a reason for the user.
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(pair->value, *c.value);
        EXPECT_EQ(pair->text, c.text);
    }
}

// For one string, every candidate index gives a positive value that is the same on every call, all
// of them differ (the set reaches max_intern_candidates), and a one-letter change to the string
// moves the first candidate.
TEST(intern_candidates, are_positive_fixed_by_the_string_and_spread) {
    std::set<std::int32_t> seen;
    for (unsigned k = 0; k < max_intern_candidates; ++k) {
        const std::int32_t candidate = intern_candidate("foo", k);
        EXPECT_GT(candidate, 0);
        EXPECT_EQ(candidate, intern_candidate("foo", k));
        seen.insert(candidate);
    }
    EXPECT_EQ(seen.size(), max_intern_candidates);
    EXPECT_NE(intern_candidate("foo", 0), intern_candidate("fop", 0));
}

TEST(load_progress_line, appears_after_a_second_and_is_redrawn_a_few_times_a_second) {
    // The clock is a lambda that returns the captured now, so the test moves time by adding to
    // now; it starts an hour after the epoch.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    load_progress progress([&] { return now; });
    load_summary counts;
    counts.lines = 2000;
    counts.accepted = 1500;
    counts.refused = 500;
    // Nothing is drawn during the first second of a load.
    EXPECT_EQ(progress.update(counts), "");
    now += std::chrono::milliseconds(999);
    EXPECT_EQ(progress.update(counts), "");
    // finish returns nothing when no line was ever drawn.
    EXPECT_EQ(progress.finish(), "");  // a short load leaves no line behind
    now += std::chrono::milliseconds(1);
    // At exactly one second the line appears, led by "\r" so later draws overwrite it; 2000 lines
    // over 1 s gives the rate of 2000 lines/s.
    EXPECT_EQ(progress.update(counts),
              "\r2000 lines read, 1500 accepted, 500 refused (2000 lines/s)");
    now += std::chrono::milliseconds(100);
    // 100 ms after a draw is too soon to redraw, while 250 ms is enough.
    EXPECT_EQ(progress.update(counts), "");
    now += std::chrono::milliseconds(150);
    EXPECT_NE(progress.update(counts), "");
    // Once a line has been drawn, finish ends it with a newline so later output starts on a fresh
    // line.
    EXPECT_EQ(progress.finish(), "\n");
}

TEST(text_escaping, round_trips_every_byte_but_zero_on_one_line) {
    std::string every_byte;
    // Every byte value but zero, so each one must survive the round trip.
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::string texts[] = {"",         "plain text", "a\tb\nc\r\n",     "back\\slash\\",
                                 every_byte, "\\x41",      "caf\xc3\xa9 \x7f"};
    for (const std::string& text : texts) {
        const std::string escaped = atom::escape(text);
        // The escaped text holds no byte below 0x20 and no DEL, so it fits on one line; bytes from
        // 0x80 up may pass through unchanged.
        for (const char c : escaped) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "control byte " << int{byte};
        }
        EXPECT_EQ(atom::unescape(escaped), text) << escaped;
    }
    // Tab becomes \t, a backslash is doubled, 0x01 becomes \x01 in lowercase hex, and the UTF-8
    // bytes of é are kept as they are.
    EXPECT_EQ(atom::escape("a\tb\\c\x01\xc3\xa9"), "a\\tb\\\\c\\x01\xc3\xa9");
}

TEST(text_escaping, refuses_what_escape_cannot_have_written) {
    // A lone final backslash, an unknown letter, a short or non-hex \x, a \x00 and an uppercase X
    // are all refused, each with a reason.
    const char* malformed[] = {"ends in \\", "\\q", "\\x4", "\\xg1", "\\x00", "\\X41"};
    for (const char* text : malformed) {
        std::string why;
        EXPECT_EQ(atom::unescape(text, &why), std::nullopt) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
    // Hex digits are read in either case.
    EXPECT_EQ(atom::unescape("\\x4A\\x4a"), "JJ");
}

}  // namespace

namespace {

// Every line a source gives until it stops, and how it stopped.
std::pair<std::vector<std::string>, line_source::state> drain(line_source& source) {
    std::vector<std::string> lines;
    std::string_view line;
    // At most 100 reads, so a source that never stops cannot hang the test; reaching the cap is
    // reported as state line.
    for (int i = 0; i < 100; ++i) {
        const line_source::state got = source.next(line);
        // Any other state ends the drain and is returned with the lines read so far.
        if (got != line_source::state::line) return {lines, got};
        lines.emplace_back(line);
    }
    return {lines, line_source::state::line};
}

TEST(line_sources, give_lines_as_they_arrive_and_drop_a_final_carriage_return) {
    struct source_case {
        std::string input;
        bool keep_cr;
        std::vector<std::string> lines;
    };
    // A CRLF loses only its last carriage return ("b\r\r\n" gives "b\r") unless keep_cr is set; a
    // final unterminated line is still given at the end; empty input gives no lines and a lone
    // newline gives one empty line.
    const source_case cases[] = {
        {"a\nb\n", false, {"a", "b"}},
        {"a\r\nb\r\r\n\r\n", false, {"a", "b\r", ""}},
        {"a\r\nlast", true, {"a\r", "last"}},
        {"", false, {}},
        {"\n", false, {""}},
    };
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        line_source from_stream(in, c.keep_cr);
        EXPECT_EQ(drain(from_stream), std::make_pair(c.lines, line_source::state::end));

        // The same input then goes through a pipe, written whole before reading, so the descriptor
        // path is checked against the stream path.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ASSERT_EQ(::write(ends[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        line_source from_pipe(ends[0], c.keep_cr);
        // The writer is still open: what has come is given, then it waits.
        const auto [before, waiting] = drain(from_pipe);
        // With the writer open the source reports waiting instead of end, and holds back any
        // unterminated tail such as "last".
        EXPECT_EQ(waiting, line_source::state::waiting);
        ::close(ends[1]);
        std::vector<std::string> all = before;
        // Closing the writer lets the held tail out as a line, followed by end; the two drains
        // together must match the stream's lines.
        const auto [after, ended] = drain(from_pipe);
        all.insert(all.end(), after.begin(), after.end());
        EXPECT_EQ(all, c.lines);
        EXPECT_EQ(ended, line_source::state::end);
        ::close(ends[0]);
    }
}

TEST(line_sources, report_a_read_error) {
    // read on a directory descriptor fails, so next reports failed and the error names the read.
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    line_source source(directory, false);
    std::string_view line;
    EXPECT_EQ(source.next(line), line_source::state::failed);
    EXPECT_NE(source.error().find("read"), std::string::npos) << source.error();
    ::close(directory);
}

TEST(load_lines, escaped_strings_are_unescaped) {
    std::string why;
    // With the third argument true the string part is unescaped; with false the same bad escape is
    // kept as raw text and the line parses.
    const std::optional<value_string_line> pair = parse_pair_line("3 a\\tb\\\\c", why, true);
    ASSERT_TRUE(pair) << why;
    EXPECT_EQ(pair->text, "a\tb\\c");
    EXPECT_FALSE(parse_pair_line("3 a\\q", why, true));
    EXPECT_NE(why.find("not validly escaped"), std::string::npos);
    EXPECT_TRUE(parse_pair_line("3 a\\q", why, false));
}

}  // namespace

namespace {

// The reply rules as pure functions: a question, the replies it meets, and
// the requests and answer they lead to.
struct rules_case {
    const char* what;
    question q;
    // True means a stream with the frame limit, false datagrams with the datagram limit, as set in
    // context below.
    bool ordered;
    std::vector<std::string> replies;  // in order; "E..." ones are refusals on the way
    // A step may send two requests at once, as an association followed by a lookup of its string.
    std::vector<std::string> asked;    // the requests of each step, joined by "|"
    atom_status status;
    std::int32_t value;
    std::string text;
};

TEST(reply_rules, settle_each_question_the_same_way_for_every_caller) {
    // An association's own reply is not among the replies; the step is settled by the lookup
    // behind it or by a refusal. When that lookup answers "N-1", a further step asks "N-1", and
    // its string decides: "Sm" confirms -1, while "S" means nothing was stored. Over datagrams a
    // lost reply leads to asking the value's holder instead.
    const rules_case cases[] = {
        {"accepted",
         association_question(7, "foo"),
         true,
         {"N7"},
         {"A7 foo|Sfoo"},
         atom_status::accepted,
         7,
         "foo"},
        {"refused, value taken",
         association_question(7, "bar"),
         true,
         {"E7 foo", "N-1"},
         {"A7 bar|Sbar"},
         atom_status::refused,
         7,
         "foo"},
        {"refused, string bound",
         association_question(8, "foo"),
         true,
         {"E7 foo", "N7"},
         {"A8 foo|Sfoo"},
         atom_status::refused,
         7,
         "foo"},
        {"not stored",
         association_question(7, "foo"),
         true,
         {"N-1"},
         {"A7 foo|Sfoo"},
         atom_status::not_stored,
         0,
         ""},
        {"-1 confirmed by its holder",
         association_question(-1, "m"),
         true,
         {"N-1", "Sm"},
         {"A-1 m|Sm", "N-1"},
         atom_status::accepted,
         -1,
         "m"},
        {"-1 not stored",
         association_question(-1, "m"),
         true,
         {"N-1", "S"},
         {"A-1 m|Sm", "N-1"},
         atom_status::not_stored,
         0,
         ""},
        {"datagrams: lost, the value's holder asked",
         association_question(7, "foo"),
         false,
         {"N-1", "Sbar"},
         {"A7 foo|Sfoo", "N7"},
         atom_status::refused,
         7,
         "bar"},
        {"datagrams: neither held",
         association_question(7, "foo"),
         false,
         {"N-1", "S", "S"},
         {"A7 foo|Sfoo", "N7", "N-1"},
         atom_status::not_stored,
         0,
         ""},
        {"lookup of -1's string",
         string_question("m"),
         true,
         {"N-1", "Sm"},
         {"Sm", "N-1"},
         atom_status::found,
         -1,
         "m"},
        {"lookup, unknown",
         string_question("x"),
         true,
         {"N-1", "Sm"},
         {"Sx", "N-1"},
         atom_status::not_found,
         0,
         ""},
        {"the empty string's value",
         value_question(5),
         true,
         {"S", "N5"},
         {"N5", "S"},
         atom_status::found,
         5,
         ""},
        {"intern: the first candidate taken",
         intern_question("t"),
         true,
         {"E" + std::to_string(intern_candidate("t", 0)) + " other", "N-1", "N-1"},
         {"A" + std::to_string(intern_candidate("t", 0)) + " t|St",
          "A" + std::to_string(intern_candidate("t", 1)) + " t|St"},
         atom_status::not_stored,
         0,
         ""},
        {"intern: its own value",
         intern_question("t"),
         true,
         {"E9 t", "N9"},
         {"A" + std::to_string(intern_candidate("t", 0)) + " t|St"},
         atom_status::found,
         9,
         "t"},
    };
    for (const rules_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit follows the transport, so the same question can be settled differently over
        // datagrams.
        const reply_context context{c.ordered, c.ordered ? max_frame_body : max_datagram_request};
        question q = c.q;
        // No question here is settled before any reply is read, so begin must return nullopt.
        std::optional<atom_answer> answer = begin(q, context);
        ASSERT_FALSE(answer);
        std::vector<std::string> asked;
        step_requests requests;
        // The first step's requests are recorded before any reply arrives.
        requests_of(q, requests);
        asked.push_back(requests.texts[0] + (requests.count == 2 ? "|" + requests.texts[1] : ""));
        for (const std::string& reply : c.replies) {
            ASSERT_FALSE(answer) << "settled before " << reply;
            // A refusal is set aside by keep_refusal and does not move the question on; the reply
            // after it decides, as in the intern case where "E9 t" and then "N9" give found 9.
            if (is_refusal_for(q, reply)) {
                ASSERT_TRUE(keep_refusal(q, reply));
                continue;
            }
            // A reply either settles the answer or moves the question to its next step, whose
            // requests are recorded next.
            answer = read_reply(q, reply, context);
            if (answer) break;
            requests_of(q, requests);
            asked.push_back(requests.texts[0] +
                            (requests.count == 2 ? "|" + requests.texts[1] : ""));
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(answer->status, c.status) << status_name(answer->status) << answer->error;
        EXPECT_EQ(answer->value, c.value);
        EXPECT_EQ(answer->text, c.text);
    }
}

TEST(reply_rules, a_reply_that_does_not_parse_is_bad_reply_with_its_bytes_escaped) {
    question q = string_question("x");
    const reply_context context{true, max_frame_body};
    ASSERT_FALSE(begin(q, context));
    // The reply starts with an unknown tag and carries a terminal escape sequence.
    const std::optional<atom_answer> answer = read_reply(q, "Q\x1b[2J", context);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, atom_status::bad_reply);
    // The error quotes the reply with ESC shown as \x1b, so printing the message cannot act on a
    // terminal.
    EXPECT_NE(answer->error.find("\"Q\\x1b[2J\""), std::string::npos) << answer->error;
}

TEST(text_escaping, messages_show_utf8_text_and_escape_what_a_terminal_could_act_on) {
    // Valid UTF-8 passes unchanged; C0 controls, DEL, a raw C1 byte and its UTF-8 encoding, a
    // truncated sequence, an encoded surrogate, an overlong form and zero are all shown as \x
    // escapes.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe2\x82\xac \xf0\x9f\x99\x82", "\xe2\x82\xac \xf0\x9f\x99\x82"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"\x9b"
         "1m",
         "\\x9b1m"},
        {"\xc2\x9b"
         "1m",
         "\\xc2\\x9b1m"},
        {"\xc3", "\\xc3"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(atom::escape_printable(text), shown);
        // The zero-byte case is left out of the round trip because unescape refuses "\x00".
        if (text.find('\0') == std::string::npos) {
            EXPECT_EQ(atom::unescape(shown), text);
        }
    }
}

TEST(line_sources, refuse_a_line_too_long_at_once_and_keep_nothing_of_it) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    line_source source(ends[0], false);
    // One byte over the limit, with no newline, so the line is known to be too long before it
    // ends.
    const std::string long_start(max_line_bytes + 1, 'x');
    ASSERT_EQ(::write(ends[1], long_start.data(), long_start.size()),
              static_cast<ssize_t>(long_start.size()));
    std::string_view line;
    // Told before its end has come.
    ASSERT_EQ(source.next(line), line_source::state::too_long);
    // The view holds the first max_line_bytes bytes of the refused line.
    EXPECT_EQ(line.size(), max_line_bytes);
    // Further bytes of that line are dropped as they come; with nothing more to read the source
    // waits.
    EXPECT_EQ(source.next(line), line_source::state::waiting);
    // The newline after 5000 more bytes ends the long line, which yields nothing; then "next", a
    // second over-long line, and an unterminated "last" given once the writer is closed.
    const std::string rest = std::string(5000, 'y') + "\nnext\n" + long_start + "\nlast";
    ASSERT_EQ(::write(ends[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(ends[1]);
    ASSERT_EQ(source.next(line), line_source::state::line);
    EXPECT_EQ(line, "next");
    EXPECT_EQ(source.next(line), line_source::state::too_long);
    ASSERT_EQ(source.next(line), line_source::state::line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(source.next(line), line_source::state::end);
    ::close(ends[0]);
}

// Which failures leave a node, and how often pipelined work opens a new
// connection before replies come again: with one node, a lost connection
// once and a silent one never, as before there were several.
TEST(server_nodes, are_listed_in_order_and_left_only_when_they_fail_to_answer) {
    // Hosts are split only at commas, so "::1" stays whole and a trailing comma leaves an empty
    // last host.
    EXPECT_EQ(split_hosts("127.0.0.11,::1,name"),
              (std::vector<std::string>{"127.0.0.11", "::1", "name"}));
    EXPECT_EQ(split_hosts("a,"), (std::vector<std::string>{"a", ""}));
    server_nodes nodes("a,b");
    EXPECT_EQ(nodes.count(), 2u);
    EXPECT_EQ(nodes.current(), "a");
    // move_to_next wraps around: two moves from "a" among two nodes come back to "a".
    nodes.move_to_next();
    nodes.move_to_next();
    EXPECT_EQ(nodes.current(), "a");

    // Only unreachable and timed_out leave a node; any answer the server gave, even bad_reply or
    // bad_request, keeps it.
    for (const atom_status status :
         {atom_status::found, atom_status::not_found, atom_status::refused, atom_status::not_stored,
          atom_status::bad_reply, atom_status::bad_request}) {
        EXPECT_FALSE(moves_to_next_node(status)) << status_name(status);
    }
    EXPECT_TRUE(moves_to_next_node(atom_status::unreachable));
    EXPECT_TRUE(moves_to_next_node(atom_status::timed_out));

    struct reopen_case {
        transport_result why;
        std::size_t left;
        std::size_t nodes;
        bool reopens;
    };
    // With one node only a lost connection reopens, and only while tries are left; with several
    // nodes a timeout or an unreachable node also reopens while tries are left; none reopens with
    // none left.
    const reopen_case cases[] = {
        {transport_result::lost, 1, 1, true},       {transport_result::lost, 0, 1, false},
        {transport_result::timed_out, 1, 1, false}, {transport_result::unreachable, 1, 1, false},
        {transport_result::timed_out, 1, 3, true},  {transport_result::unreachable, 2, 3, true},
        {transport_result::timed_out, 0, 3, false}, {transport_result::lost, 0, 3, false},
    };
    for (const reopen_case& c : cases) {
        EXPECT_EQ(reopens_after(c.why, c.left, c.nodes), c.reopens)
            << static_cast<int>(c.why) << " " << c.left << " of " << c.nodes;
    }

    server_nodes one("a");
    // With one node the failure text is the bare message; with several, each message is prefixed
    // by its node's name and joined by "; ".
    node_failures alone;
    alone.add(one, "connect: Connection refused");
    EXPECT_EQ(alone.text(), "connect: Connection refused");  // as with one server
    server_nodes two("a,b");
    node_failures each;
    each.add(two, "connect: Connection refused");
    two.move_to_next();
    each.add(two, "read: timed out");
    EXPECT_EQ(each.text(), "a: connect: Connection refused; b: read: timed out");
}

}  // namespace
