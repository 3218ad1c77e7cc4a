// SPDX-License-Identifier: Apache-2.0
#include "bench/bench_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <variant>

#include "atoms/protocol.h"
#include "bench/redis_protocol.h"

namespace {

// Prints the problem and the synopsis, then exits with status 2. Because it never returns, callers
// need no return after it.
[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(
        stderr,
        "atom_bench: %s\n"
        "usage: atom_bench [--transport udp|tcp] [--workload ping|lookup|miss|associate|load]\n"
        "                  [--protocol atom|redis] [--host 127.X.Y.Z] [--port N] [--connections C] "
        "[--depth D]\n"
        "                  [--seconds S] [--warmup S] [--keys K] [--batch B]\n"
        "                  [--first-value V] [--resend-ms M] [--limit S] [--label TEXT]\n"
        "                  [--progress]\n",
        problem.c_str());
    std::exit(2);
}

// A command-line word paired with its enum value. The same tables serve both reading options and
// printing names.
template <class E>
struct named {
    std::string_view name;
    E value;
};

constexpr named<transport_kind> transport_names[] = {
    {"udp", transport_kind::udp},
    {"tcp", transport_kind::tcp},
};
constexpr named<workload_kind> workload_names[] = {
    {"ping", workload_kind::ping}, {"lookup", workload_kind::lookup},
    {"miss", workload_kind::miss}, {"associate", workload_kind::associate},
    {"load", workload_kind::load},
};
constexpr named<protocol_kind> protocol_names[] = {
    {"atom", protocol_kind::atom},
    {"redis", protocol_kind::redis},
};

// A linear search of the table; a value missing from it prints as "?".
template <class E, std::size_t n>
std::string_view name_in(const named<E> (&names)[n], E value) {
    for (const auto& entry : names) {
        if (entry.value == value) return entry.name;
    }
    return "?";
}

// Each option names the field it sets; the field's type says how its value
// is read. A bool field is a flag, which takes no value.
using option_field =
    std::variant<bool options::*, int options::*, std::int64_t options::*, double options::*,
                 std::string options::*, transport_kind options::*, workload_kind options::*,
                 protocol_kind options::*, in_addr options::*>;

struct known_option {
    std::string_view name;
    option_field field;
};

// The command-line option name and the field it sets. A name absent from this table is an unknown
// option.
const known_option known_options[] = {
    {"--transport", &options::transport},
    {"--workload", &options::workload},
    {"--protocol", &options::protocol},
    {"--host", &options::host},
    {"--port", &options::port},
    {"--connections", &options::connections},
    {"--depth", &options::depth},
    {"--seconds", &options::seconds},
    {"--warmup", &options::warmup_seconds},
    {"--keys", &options::keys},
    {"--batch", &options::batch},
    {"--first-value", &options::first_value},
    {"--limit", &options::limit_seconds},
    {"--resend-ms", &options::resend_after_ms},
    {"--label", &options::label},
    {"--progress", &options::progress},
};

const known_option* find_option(std::string_view name) {
    for (const auto& known : known_options) {
        if (known.name == name) return &known;
    }
    return nullptr;
}

// The readers of a value, one per field type; option is the option's name,
// for the message when the value is not one.
template <class T>
void read_value(T& field, const char* text, std::string_view option) {
    // Integers: all of the text, in decimal.
    T value{};
    // from_chars must consume the whole text. "12x" stops at 'x' and is refused, and so is "+5",
    // since from_chars takes no leading '+'.
    const char* end = text + std::strlen(text);
    if (std::from_chars(text, end, value).ptr != end) usage("bad " + std::string(option));
    field = value;
}

void read_value(double& field, const char* text, std::string_view option) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a number of zero or more, so "1.5" and "1e3" pass and "-1" is
    // refused.
    if (end == text || *end != '\0' || value < 0) usage("bad " + std::string(option));
    field = value;
}

void read_value(std::string& field, const char* text, std::string_view) { field = text; }

// Only loopback: the load never leaves the machine (nor the namespace).
void read_value(in_addr& field, const char* text, std::string_view option) {
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        usage(std::string(option) + " must be a loopback address 127.X.Y.Z");
    }
    field = a;
}

template <class E, std::size_t n>
void read_choice(E& field, const named<E> (&names)[n], const char* text, std::string_view option) {
    for (const auto& entry : names) {
        if (entry.name == text) {
            field = entry.value;
            return;
        }
    }
    // substr(2) drops the leading "--" from the option name.
    usage("unknown " + std::string(option.substr(2)));  // "unknown transport"
}

void read_value(transport_kind& field, const char* text, std::string_view option) {
    read_choice(field, transport_names, text, option);
}
void read_value(workload_kind& field, const char* text, std::string_view option) {
    read_choice(field, workload_names, text, option);
}
void read_value(protocol_kind& field, const char* text, std::string_view option) {
    read_choice(field, protocol_names, text, option);
}

}  // namespace

std::string_view name_of(transport_kind t) { return name_in(transport_names, t); }
std::string_view name_of(workload_kind w) { return name_in(workload_names, w); }

options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const known_option* known = find_option(argv[i]);
        // A flag is set without looking at the next argument, so "--progress" may come last.
        if (known != nullptr && std::holds_alternative<bool options::*>(known->field)) {
            o.*std::get<bool options::*>(known->field) = true;
            continue;
        }
        // An unknown name is also taken to carry a value. The word after it is consumed before the
        // unknown option is reported, and an unknown option at the end is reported as lacking its
        // value.
        if (i + 1 >= argc) usage("an option lacks its value");
        const char* value = argv[++i];
        if (known == nullptr) usage("unknown option");
        std::visit(
            [&](auto field) {
                // std::visit instantiates the lambda for every alternative, the bool one included.
                // No read_value takes bool&, so this branch must be discarded for flags.
                if constexpr (!std::is_same_v<decltype(field), bool options::*>) {
                    read_value(o.*field, value, known->name);
                }
            },
            known->field);
    }
    // The checks run after every option is read, so the order of options on the command line does
    // not change the result.
    if (o.connections < 1 || o.connections > 1000) usage("--connections must be 1..1000");
    if (o.depth < 1 || o.depth > 64) usage("--depth must be 1..64");
    if (o.keys < 1 || o.keys > 2000000000) usage("--keys must be 1..2000000000");
    if (o.protocol == protocol_kind::redis && o.transport != transport_kind::tcp) {
        usage("the redis protocol runs over tcp only");
    }
    // A batch of 0 means no --batch was given: 16 for UDP, 128 for TCP. An explicit value goes
    // through the 1..200 check below.
    if (o.batch == 0) o.batch = o.transport == transport_kind::udp ? 16 : 128;
    // A load request over UDP is that many datagrams at once: more would
    // overrun the server's receive buffer and be lost.
    if (o.batch < 1 || o.batch > 200) usage("--batch must be 1..200");
    // With no --port, redis uses its own default port whatever the transport. atom picks its
    // datagram or stream port by transport.
    if (o.port == 0) {
        if (o.protocol == protocol_kind::redis)
            o.port = redis_protocol::default_port;
        else
            o.port = o.transport == transport_kind::udp ? datagram_port : stream_port;
    }
    return o;
}
