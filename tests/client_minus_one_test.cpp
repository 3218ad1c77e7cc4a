// SPDX-License-Identifier: Apache-2.0
// The value -1 and strings longer than a reply carries, through the library
// and the tool, over both transports, one call and pipelined. "S" answers
// "N-1" both for an absent string and for -1's, and "N-1" answers 99 bytes
// of -1's string; so a string of 99 bytes or more that shares them cannot be
// told by lookups. No answer may claim what the server does not hold: each
// case starts its own server, binds -1 to the string asked (present) or to
// another string with the same first 99 bytes (absent), runs one call, and
// then compares the answer with what the server holds.
#include <gtest/gtest.h>

#include <sstream>

#include "client/atom_client.h"
#include "client/reply_rules.h"
#include "client/request_text.h"
#include "client/tcp_connection.h"
#include "tests/support/server_process.h"
#include "tests/support/tool_runs.h"

using namespace atom;
using namespace atom::detail;

namespace {

enum class call { get, intern, set_five };
enum class way { library_udp, library_tcp, pipelined, tool_udp, tool_tcp, tool_pipelined };

// What a call said, in the library's words whichever way it went.
struct said {
    atom_status status = atom_status::bad_request;
    std::int32_t value = 0;
};

// The string asked: 99 'p's then 'Y's, or fewer 'p's.
std::string asked_string(std::size_t length) {
    std::string text(std::min<std::size_t>(length, 99), 'p');
    text.resize(length, 'Y');
    return text;
}

// Another string with the same first 99 bytes: -1's in the absent cases.
const std::string other_string = std::string(99, 'p') + std::string(150, 'X');

// The longest string an association can bind to -1 ("A-1 " and the string
// in a 255-byte frame): longer ones are -1's in no table.
constexpr std::size_t longest_minus_one_string = 251;

client_options options_for(transport_kind kind) {
    client_options options;
    options.transport = kind;
    options.cache = false;
    options.timeout = 2s;
    return options;
}

// The value the server holds for text, knowing who holds -1: a lookup's
// "N-1" means -1's string or absent, and -1's string is known.
std::optional<std::int32_t> held(const std::string& text, bool present) {
    tcp_connection connection("127.0.0.1", default_tcp_port);
    const deadline until = client_clock::now() + 2s;
    std::string frame;
    std::string request;
    write_string_lookup(request, text);
    append_frame(frame, request);
    std::string reply;
    if (connection.open(until) != transport_result::ok ||
        connection.write_all(frame, until) != transport_result::ok ||
        connection.read_frame(reply, until) != transport_result::ok) {
        ADD_FAILURE() << "the server did not answer the lookup";
        return std::nullopt;
    }
    const std::optional<std::int32_t> value = read_value_reply(reply);
    if (!value) ADD_FAILURE() << "unreadable reply " << reply;
    if (!value || (*value == -1 && !present)) return std::nullopt;
    return value;
}

said from_answer(const atom_answer& a) { return {a.status, a.value}; }

said by_library(call c, transport_kind kind, const std::string& text) {
    atom_client client(options_for(kind));
    switch (c) {
        case call::get:
            return from_answer(client.string_to_atom(text));
        case call::intern:
            return from_answer(client.intern(text));
        case call::set_five:
            break;
    }
    return from_answer(client.associate(5, text));
}

said pipelined(call c, const std::string& text) {
    const client_options options = options_for(transport_kind::tcp);
    said result;
    if (c == call::set_five) {
        std::istringstream in("5 " + text + "\n");
        load_callbacks callbacks;
        callbacks.on_issue = [&](const load_issue& issue) {
            result.status = issue.what == load_issue::kind::refused      ? atom_status::refused
                            : issue.what == load_issue::kind::not_stored ? atom_status::not_stored
                                                                         : atom_status::bad_request;
            result.value = issue.in_force.value;
        };
        const load_summary summary = load_pairs(options, in, callbacks);
        EXPECT_EQ(summary.status, atom_status::accepted) << summary.error;
        if (summary.accepted == 1) result = {atom_status::accepted, 5};
        return result;
    }
    std::istringstream in(text + "\n");
    const batch_summary summary =
        lookup_batch(options, c == call::get ? lookup_kind::string_to_atom : lookup_kind::intern,
                     in, [&](std::string_view, const atom_answer& a) {
                         result = from_answer(a);
                         return true;
                     });
    EXPECT_EQ(summary.status, atom_status::found) << summary.error;
    EXPECT_EQ(summary.keys, 1u);
    return result;
}

// The tool's exit status and output, read back as the library's words.
said by_tool(call c, way w, const std::string& text) {
    std::vector<std::string> args{"--timeout", "2"};
    std::string input;
    const bool batch = w == way::tool_pipelined;
    if (!batch) args.push_back(w == way::tool_udp ? "--udp" : "--tcp");
    args.push_back(c == call::get ? "get" : c == call::intern ? "intern" : batch ? "load" : "set");
    if (batch) {
        input = (c == call::set_five ? "5 " : "") + text + "\n";
    } else {
        if (c == call::set_five) args.push_back("5");
        args.push_back("--");
        args.push_back(text);
    }
    const command_result r = run_tool(args, input);
    said result;
    switch (r.status) {
        case 0:
            result.status = c == call::set_five ? atom_status::accepted : atom_status::found;
            break;
        case 1:
            // A load says 1 also for a line that cannot be sent.
            result.status = c != call::set_five ? atom_status::not_found
                            : r.err.find(" 1 malformed") != std::string::npos
                                ? atom_status::bad_request
                                : atom_status::refused;
            break;
        case 5:
            result.status = atom_status::not_stored;
            break;
        case 6:
            result.status = atom_status::ambiguous;
            break;
        default:
            result.status = atom_status::bad_request;
            break;
    }
    if (result.status == atom_status::found) {
        const std::string number = r.out.substr(0, r.out.find_first_of("\t\n"));
        result.value = parse_value(number).value_or(0);
    }
    if (result.status == atom_status::accepted) result.value = 5;
    if (result.status == atom_status::refused) {
        EXPECT_NE(r.err.find("in force: -1 "), std::string::npos) << r.err;
        result.value = -1;
    }
    return result;
}

said run_call(call c, way w, const std::string& text) {
    switch (w) {
        case way::library_udp:
            return by_library(c, transport_kind::udp, text);
        case way::library_tcp:
            return by_library(c, transport_kind::tcp, text);
        case way::pipelined:
            return pipelined(c, text);
        case way::tool_udp:
        case way::tool_tcp:
        case way::tool_pipelined:
            break;
    }
    return by_tool(c, w, text);
}

// What each call must say. Over UDP a lookup carries 98 bytes of string, an
// association of 5 fewer; over TCP 254 and 252. Only a lookup over TCP of a
// string of 99 bytes or more meets the doubt.
said expected(call c, way w, std::size_t length, bool present) {
    const bool udp = w == way::library_udp || w == way::tool_udp;
    const std::string text = asked_string(length);
    const std::int32_t candidate = intern_candidate(text, 0);
    const bool candidate_fits =
        why_not_associable(candidate, text, udp ? max_datagram_request : max_frame_body).empty();
    const bool lookup_fits = length + 1 <= (udp ? max_datagram_request : max_frame_body);
    switch (c) {
        case call::get:
            if (!lookup_fits) return {atom_status::bad_request, 0};
            if (length >= max_returned_string) return {atom_status::ambiguous, 0};
            return present ? said{atom_status::found, -1} : said{atom_status::not_found, 0};
        case call::intern:
            if (!lookup_fits) return {atom_status::bad_request, 0};
            // Over UDP the 98-byte string, too long for a value, is looked
            // up; over TCP the association settles it where it fits.
            if (udp) {
                return present ? said{atom_status::found, -1} : said{atom_status::bad_request, 0};
            }
            if (!candidate_fits) return {atom_status::bad_request, 0};
            return {atom_status::found, present ? -1 : candidate};
        case call::set_five:
            break;
    }
    if (!why_not_associable(5, text, udp ? max_datagram_request : max_frame_body).empty()) {
        return {atom_status::bad_request, 0};
    }
    return present ? said{atom_status::refused, -1} : said{atom_status::accepted, 5};
}

std::string name_of(call c) {
    return c == call::get ? "get" : c == call::intern ? "intern" : "set 5";
}

struct minus_one_test : testing::TestWithParam<call> {};

INSTANTIATE_TEST_SUITE_P(each_call, minus_one_test,
                         testing::Values(call::get, call::intern, call::set_five),
                         [](const auto& param_info) {
                             return param_info.param == call::get      ? "get"
                                    : param_info.param == call::intern ? "intern"
                                                                       : "set_five";
                         });

// One case on a server of its own: -1 bound, the call, and the table after.
void check_case(call c, way w, std::size_t length, bool present) {
    const std::string text = asked_string(length);
    SCOPED_TRACE(name_of(c) + " of " + std::to_string(length) + " bytes, " +
                 (present ? "-1's" : "absent") + ", way " + std::to_string(static_cast<int>(w)));
    server_process server(launch_options{.args = {"-no_fork", "-quiet"}});
    ASSERT_TRUE(server.wait_until_serving());
    ASSERT_EQ(atom_client(options_for(transport_kind::tcp))
                  .associate(-1, present ? text : other_string)
                  .status,
              atom_status::accepted);
    const said answer = run_call(c, w, text);
    const said want = expected(c, w, length, present);
    EXPECT_EQ(answer.status, want.status) << status_name(answer.status);
    EXPECT_EQ(answer.value, want.value);
    const std::optional<std::int32_t> now = held(text, present);
    switch (answer.status) {
        case atom_status::found:
        case atom_status::accepted:
        case atom_status::refused:
            EXPECT_EQ(now, std::optional<std::int32_t>(answer.value));
            return;
        case atom_status::not_found:
            EXPECT_EQ(now, std::nullopt);
            return;
        default:  // claims nothing, and changed nothing
            EXPECT_EQ(now, present ? std::optional<std::int32_t>(-1) : std::nullopt);
            return;
    }
}

TEST_P(minus_one_test, no_answer_claims_what_the_server_does_not_hold) {
    const std::size_t lengths[] = {98, 99, 100, 180, 243, 244, 251, 252, 253};
    const way ways[] = {way::library_udp, way::library_tcp, way::pipelined,
                        way::tool_udp,    way::tool_tcp,    way::tool_pipelined};
    for (const std::size_t length : lengths) {
        for (const bool present : {false, true}) {
            if (present && length > longest_minus_one_string) continue;
            for (const way w : ways) check_case(GetParam(), w, length, present);
        }
    }
}

}  // namespace
