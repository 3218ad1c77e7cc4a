// SPDX-License-Identifier: Apache-2.0
#include "atoms/request_handler.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using record = _send_get_atom_msg;

// A decimal number as the request language reads it: leading white space, an
// optional sign, digits. Its low 32 bits, taken as signed, are the value.
// Returns where the number ends, or nullptr when there are no digits.
const char* read_number(const char* text, std::int32_t& value) {
    char* end = nullptr;
    const int saved_errno = errno;
    const long long number = std::strtoll(text, &end, 10);
    errno = saved_errno;  // an out-of-range number still yields its low bits
    if (end == text) return nullptr;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    return end;
}

void format_reply(char* reply, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replies are cut to 99 characters, as every formatted reply is.
void format_reply(char* reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reply, max_formatted_reply + 1, format, args);
    va_end(args);
}

void reply_with_string_of(const record* found, char* reply) {
    // "S" and up to 99 characters of the string: the one reply that may use
    // all 100 characters.
    reply[0] = 'S';
    const std::size_t length = found == nullptr ? 0 : ::strnlen(found->string, max_reply_string);
    if (length > 0) std::memcpy(reply + 1, found->string, length);
    reply[1 + length] = '\0';
}

void reply_with_pair_in_force(const record& in_force, char* reply) {
    format_reply(reply, "E%d %s", in_force.value, in_force.string);
}

request_outcome do_string_to_atom(const atom_table& table, const char* text, char* reply) {
    request_outcome o{request_kind::string_to_atom, request_result::missing};
    if (const std::optional<std::int32_t> value = table.string_to_atom(text)) {
        o.result = request_result::found;
        o.pair = *value;
    }
    format_reply(reply, "N%d", o.result == request_result::found ? o.pair : -1);
    return o;
}

request_outcome do_atom_to_string(const atom_table& table, const char* text, char* reply) {
    request_outcome o{request_kind::atom_to_string};
    if (read_number(text, o.asked) == nullptr) return o;
    const record* found = table.atom_to_string(o.asked);
    o.result = found == nullptr ? request_result::missing : request_result::found;
    o.pair = o.asked;
    reply_with_string_of(found, reply);
    return o;
}

request_outcome do_associate(atom_table& table, const char* request, char* reply) {
    request_outcome o{request_kind::associate};
    const char* text = request + 1;
    const char* end = read_number(text, o.asked);
    if (end == nullptr) {
        o.asked = 0;
        end = text;
    }
    // The string starts one byte past the number, whatever that byte is. With
    // nothing there the request is malformed: the string would start beyond
    // the terminator.
    if (*end == '\0') return o;
    // Requests are at most a frame's body long.
    o.text_at = static_cast<std::uint8_t>(end + 1 - request);
    // An accepted pair gets no reply, and nor does one the table could not
    // store: there is no reply that says so, and an "E" would name a pair
    // that is not in force. A client that looks the string up sees it absent.
    const association_result result = table.associate(o.asked, end + 1);
    switch (result.outcome) {
        case association_outcome::accepted:
            o.result = result.made ? request_result::made : request_result::already_there;
            o.pair = o.asked;
            return o;
        case association_outcome::not_stored:
            o.result = request_result::not_stored;
            o.reason = result.reason;
            return o;
        case association_outcome::refused:
            break;
    }
    const record* conflict = result.in_force;
    // The string is looked for first: a refusal by value means it was free.
    o.result =
        conflict->value == o.asked ? request_result::refused_value : request_result::refused_string;
    o.pair = conflict->value;
    reply_with_pair_in_force(*conflict, reply);
    return o;
}

}  // namespace

request_outcome handle_request(atom_table& table, const char* request, char* reply) {
    switch (request[0]) {
        case 'S':
            return do_string_to_atom(table, request + 1, reply);
        case 'N':
            return do_atom_to_string(table, request + 1, reply);
        case 'A':
            return do_associate(table, request, reply);
        case 'P':
            reply[0] = 'R';
            reply[1] = '\0';
            return {request_kind::ping, request_result::answered};
        default:
            return {kind_of_request(request[0])};
    }
}

bool rests_on_pair(const request_outcome& outcome) {
    switch (outcome.result) {
        case request_result::found:
        case request_result::made:
        case request_result::already_there:
        case request_result::refused_string:
        case request_result::refused_value:
            return true;
        default:
            return false;
    }
}

void reconsider_outcome(const atom_table& table, request_outcome& outcome, const char* reason,
                        char* reply) {
    reply[0] = '\0';
    switch (outcome.result) {
        case request_result::found:
            outcome.result = request_result::missing;
            if (outcome.kind == request_kind::string_to_atom) {
                format_reply(reply, "N%d", -1);
            } else {
                reply_with_string_of(nullptr, reply);
            }
            return;
        case request_result::refused_string:
            // The string is free again; the value may still be held by a
            // pair that stays, and that one is then the pair in force.
            if (const record* holder = table.atom_to_string(outcome.asked)) {
                outcome.result = request_result::refused_value;
                outcome.pair = holder->value;
                reply_with_pair_in_force(*holder, reply);
                return;
            }
            break;
        case request_result::made:
        case request_result::already_there:
        case request_result::refused_value:
            // A refusal by value found the string free, and the value's
            // holder is gone with every pair made after it: the request
            // asked for a new pair that cannot be kept.
            break;
        default:
            return;
    }
    outcome.result = request_result::not_stored;
    outcome.reason = reason;
}
