// SPDX-License-Identifier: Apache-2.0
#include "client/atom_client.h"

#include "atoms/protocol.h"
#include "client/exchange.h"
#include "client/reply_rules.h"
#include "client/transport.h"

namespace atom {

using namespace detail;

const char* status_name(atom_status status) {
    switch (status) {
        case atom_status::found:
            return "found";
        case atom_status::not_found:
            return "not found";
        case atom_status::ambiguous:
            return "absent or bound to -1, which the server's replies cannot tell";
        case atom_status::accepted:
            return "accepted";
        case atom_status::refused:
            return "refused";
        case atom_status::not_stored:
            return "not stored by the server";
        case atom_status::alive:
            return "alive";
        case atom_status::unreachable:
            return "server unreachable";
        case atom_status::timed_out:
            return "timed out";
        case atom_status::bad_reply:
            return "unreadable reply";
        case atom_status::bad_request:
            return "request refused before sending";
    }
    return "unknown";
}

atom_client::atom_client(client_options options)
    : options_(std::move(options)),
      transport_(options_.transport == transport_kind::tcp ? make_tcp_transport(options_)
                                                           : make_udp_transport(options_)) {}

static_assert(default_udp_port == datagram_port && default_tcp_port == stream_port,
              "the public header names the server's ports");
static_assert(max_returned_string == max_reply_string);

atom_client::~atom_client() = default;
atom_client::atom_client(atom_client&&) noexcept = default;
atom_client& atom_client::operator=(atom_client&&) noexcept = default;

// A connection that ended may mean a restarted server, which may have
// forgotten the pairs the cache holds (it keeps them only with a journal)
// and may bind their values anew; so every pair learnt before is dropped.
void atom_client::forget_if_reconnected() {
    transport_->check_connection();
    forget_if_connection_ended();
}

// After a call: the call itself may have found its connection lost and
// reopened it, and has just used the connection, so no look is needed.
void atom_client::forget_if_connection_ended() {
    const std::size_t ended = transport_->connections_ended();
    if (ended == connections_seen_) return;
    connections_seen_ = ended;
    value_of_.clear();
    string_of_.clear();
}

std::size_t atom_client::requests_sent() const { return transport_->requests_sent(); }

void atom_client::remember(std::int32_t value, std::string_view text) {
    if (!options_.cache) return;
    forget_if_connection_ended();
    value_of_.emplace(std::string(text), value);
    string_of_.emplace(value, std::string(text));
}

atom_answer atom_client::ping() {
    question q = ping_question();
    return run_call(*transport_, options_, q);
}

// string_to_atom and intern: questions whose answer is the string's value,
// which the cache may hold already.
atom_answer atom_client::value_of(question q) {
    if (std::optional<atom_answer> refused = begin(q, context_of(*transport_))) return *refused;
    if (options_.cache) forget_if_reconnected();
    if (const auto cached = value_of_.find(q.text); cached != value_of_.end()) {
        return atom_answer{atom_status::found, cached->second, q.text, {}, false};
    }
    const std::string text = q.text;
    atom_answer answer = run_call(*transport_, options_, q);
    // found is said only of a pair the replies show whole: a long string
    // that may be -1's is ambiguous instead, or settled by intern's refusal.
    if (answer.status == atom_status::found) remember(answer.value, text);
    return answer;
}

atom_answer atom_client::string_to_atom(std::string_view text) {
    return value_of(string_question(text));
}

atom_answer atom_client::atom_to_string(std::int32_t value) {
    if (options_.cache) forget_if_reconnected();
    if (const auto cached = string_of_.find(value); cached != string_of_.end()) {
        return atom_answer{atom_status::found, value, cached->second, {}, false};
    }
    question q = value_question(value);
    atom_answer answer = run_call(*transport_, options_, q);
    if (answer.status == atom_status::found && !answer.truncated) remember(value, answer.text);
    return answer;
}

atom_answer atom_client::associate(std::int32_t value, std::string_view text) {
    question q = association_question(value, text);
    if (std::optional<atom_answer> refused = begin(q, context_of(*transport_))) return *refused;
    if (options_.cache) forget_if_reconnected();
    if (const auto cached = value_of_.find(q.text); cached != value_of_.end()) {
        const atom_status status =
            cached->second == value ? atom_status::accepted : atom_status::refused;
        return atom_answer{status, cached->second, std::string(text), {}, false};
    }
    if (const auto cached = string_of_.find(value); cached != string_of_.end()) {
        // The string differs, or the lookup above would have found it.
        return atom_answer{atom_status::refused, value, cached->second, {}, false};
    }
    atom_answer answer = run_call(*transport_, options_, q);
    if ((answer.status == atom_status::accepted || answer.status == atom_status::refused) &&
        !answer.truncated) {
        remember(answer.value, answer.text);
    }
    return answer;
}

atom_answer atom_client::intern(std::string_view text) { return value_of(intern_question(text)); }

}  // namespace atom
