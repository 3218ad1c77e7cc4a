// SPDX-License-Identifier: Apache-2.0
#include "client/request_text.h"

#include <charconv>
#include <limits>

namespace atom::detail {

namespace {

// Writes the letter, the number when there is one (followed by a blank in an
// association) and the text over out.
void write_request(std::string& out, char letter, const std::int32_t* number,
                   std::string_view text) {
    // out is cleared rather than replaced, so the caller's buffer keeps its room from one request
    // to the next. For example, value 7 with text "abc" for 'A' becomes "A7 abc", and value -12
    // for 'N' becomes "N-12".
    out.clear();
    out.push_back(letter);
    if (number != nullptr) {
        char digits[12];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, *number);
        (void)error;  // twelve characters hold every 32-bit value and its sign
        out.append(digits, end);
        // Only an association needs a blank between number and text. A value lookup passes an
        // empty text, so its request ends right after the digits.
        if (letter == 'A') out.push_back(' ');
    }
    out.append(text);
}

}  // namespace

void write_string_lookup(std::string& out, std::string_view text) {
    write_request(out, 'S', nullptr, text);
}

void write_value_lookup(std::string& out, std::int32_t value) {
    write_request(out, 'N', &value, {});
}

void write_association(std::string& out, std::int32_t value, std::string_view text) {
    write_request(out, 'A', &value, text);
}

std::string why_unsendable(std::string_view text, std::string_view request, std::size_t limit) {
    if (text.find('\0') != std::string_view::npos) {
        return "the string holds a zero byte, which the server takes as its end";
    }
    if (request.size() > limit) {
        return "the request would be " + std::to_string(request.size()) +
               " bytes long; this transport carries at most " + std::to_string(limit);
    }
    return {};
}

std::optional<std::int32_t> parse_value(std::string_view digits) {
    // from_chars takes no '+', which a value written by hand may carry.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    std::int32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars must consume every byte. "12x" stops early and is refused, a value beyond 32 bits
    // comes back as out of range, and an empty input is refused as well.
    if (error != std::errc() || stop != end || digits.empty()) return std::nullopt;
    return value;
}

std::optional<std::int32_t> read_value_reply(std::string_view reply) {
    if (reply.empty() || reply[0] != 'N') return std::nullopt;
    reply.remove_prefix(1);
    // Replies are strict. parse_value would accept "N+5", so a '+' is refused here before it gets
    // there.
    if (!reply.empty() && reply[0] == '+') return std::nullopt;
    return parse_value(reply);
}

std::optional<std::string> read_string_reply(std::string_view reply) {
    if (reply.empty() || reply[0] != 'S') return std::nullopt;
    // Everything after the 'S' is the string, so "S" alone reads as the empty string.
    return std::string(reply.substr(1));
}

std::optional<pair_in_force> read_refusal_reply(std::string_view reply) {
    if (reply.empty() || reply[0] != 'E') return std::nullopt;
    // The first blank ends the number and the rest, blanks included, is the string: "E4 a b" gives
    // 4 and "a b". A refusal with no blank does not parse.
    const std::size_t blank = reply.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view number = reply.substr(1, blank - 1);
    if (!number.empty() && number[0] == '+') return std::nullopt;
    const std::optional<std::int32_t> value = parse_value(number);
    if (!value) return std::nullopt;
    return pair_in_force{*value, std::string(reply.substr(blank + 1))};
}

bool is_alive_reply(std::string_view reply) { return reply == "R"; }

}  // namespace atom::detail
