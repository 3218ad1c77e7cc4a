// SPDX-License-Identifier: Apache-2.0
#include "bench/atom_protocol.h"

namespace atom_protocol {

void write_request(const request_shape& r, std::string& t, text_sink& out) {
    // key_text appends to the same buffer t that each case builds its request in, which is why
    // every case clears t before its first append.
    auto key_text = [&](std::string_view prefix, std::int64_t n) {
        t.append(prefix);
        append_number(t, n);
    };
    switch (r.workload) {
        case workload_kind::ping:
            t.clear();
            t.append("P");
            out.put(t);
            break;
        case workload_kind::lookup:
        case workload_kind::miss:
            t.clear();
            t.append("S");
            // A lookup asks for the string of present_key and r.key; a miss asks for the
            // absent_key string, whose expected reply is "N-1".
            key_text(r.workload == workload_kind::lookup ? present_key : absent_key, r.key);
            out.put(t);
            break;
        case workload_kind::associate:
            t.clear();
            t.append("A");
            append_number(t, r.key);
            t.push_back(' ');
            // The request is "A", the number, a blank and the new_key string. The lookup after it
            // asks for that same string, so its answer must carry r.key.
            key_text(new_key, r.key);
            out.put(t);
            t.clear();
            t.append("S");
            key_text(new_key, r.key);
            out.put(t);
            break;
        case workload_kind::load:
            // Keys run from r.key to r.key + count - 1. For example, key 5 and count 3 send A5, A6
            // and A7, then a lookup of key 7. With a count of 0 no "A" is sent, and the lookup
            // asks for key r.key - 1.
            for (std::int64_t k = r.key; k < r.key + r.count; ++k) {
                t.clear();
                t.append("A");
                append_number(t, k);
                t.push_back(' ');
                key_text(present_key, k);
                out.put(t);
            }
            t.clear();
            t.append("S");
            key_text(present_key, r.key + r.count - 1);
            out.put(t);
            break;
    }
}

void append_frame(std::string& out, std::string_view text) {
    // The length byte is the text's size cut to 8 bits, so a text must be at most 255 bytes for
    // the frame to describe it.
    out.push_back(static_cast<char>(static_cast<unsigned char>(text.size())));
    out.append(text);
}

std::size_t take_frame(std::string_view bytes, std::string_view& reply) {
    if (bytes.empty()) return 0;
    // The byte is read as unsigned so that lengths 128..255 are not negative. For example,
    // "\x02NX" gives reply "NX" and returns 3, while "\x05ab" returns 0 and leaves reply as it
    // was.
    const std::size_t length = static_cast<unsigned char>(bytes[0]);
    if (bytes.size() < 1 + length) return 0;
    reply = bytes.substr(1, length);
    return 1 + length;
}

bool is_refusal(std::string_view reply) { return !reply.empty() && reply[0] == 'E'; }

bool is_expected_reply(const request_shape& r, std::string_view reply) {
    // A lookup's answer: "N" and the value.
    auto value_is = [&](std::int64_t n) {
        // A reply of "N" alone is refused, because the number after the "N" must be present and
        // match n.
        return reply.size() > 1 && reply[0] == 'N' && number_is(reply.substr(1), n);
    };
    switch (r.workload) {
        case workload_kind::ping:
            return reply == "R";
        case workload_kind::lookup:
        case workload_kind::associate:
            return value_is(r.key);
        case workload_kind::miss:
            return reply == "N-1";
        case workload_kind::load:
            return value_is(r.key + r.count - 1);
    }
    // Reached only when workload holds a value outside the enum.
    return false;
}

}  // namespace atom_protocol
