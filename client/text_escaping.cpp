// SPDX-License-Identifier: Apache-2.0
#include "client/text_escaping.h"

namespace atom {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::nullopt_t fail(std::string* why, const char* reason) {
    if (why != nullptr) *why = reason;
    return std::nullopt;
}

// Writes \x and two lowercase hex digits, high nibble first: byte 0x7f becomes "\x7f".
void append_hex(std::string& escaped, unsigned char byte) {
    escaped += "\\x";
    escaped += hex_digits[byte >> 4];
    escaped += hex_digits[byte & 0xf];
}

// The four named escapes come first. Any other byte below 0x20, and 0x7f, becomes \xHH. Every
// other byte is copied as it is.
void append_escaped(std::string& escaped, char c) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            // The unsigned value is tested, so bytes from 0x80 on (negative as char) are copied
            // unchanged here.
            if (byte < 0x20 || byte == 0x7f) {
                append_hex(escaped, byte);
            } else {
                escaped += c;
            }
    }
}

// The length of the printable UTF-8 character text begins with, or 0 when
// its first byte does not begin one: a continuation byte, an overlong or
// cut sequence, a surrogate, beyond U+10FFFF, or a C1 control.
std::size_t printable_utf8_length(std::string_view text) {
    // text must not be empty, since at(0) is read at once; escape_printable only calls this with i
    // inside the text. Lead bytes 0xc0, 0xc1, 0xf5 and up, and continuation bytes 0x80 to 0xbf,
    // all reach the final else and give 0.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    // Some lead bytes narrow the range of the second byte: 0xe0 and 0xf0 raise low to refuse
    // overlong forms, 0xed lowers high to refuse surrogates, and 0xf4 lowers high to stop beyond
    // U+10FFFF.
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        if (lead == 0xc2) low = 0xa0;  // U+0080 to U+009F are the C1 controls
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off by the end of the text is refused before
    // any byte past it would be read.
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

std::string escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) append_escaped(escaped, c);
    return escaped;
}

std::string escape_printable(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // The index moves by the length of each accepted character. For the bytes c2 85, the second
    // byte is below 0xa0, so this gives \xc2. The next pass finds 0x85, a continuation byte, and
    // gives \x85.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            append_escaped(escaped, text[i++]);
            continue;
        }
        const std::size_t length = printable_utf8_length(text.substr(i));
        if (length == 0) {
            append_hex(escaped, byte);
            ++i;
            continue;
        }
        // A valid printable sequence is copied whole and unescaped, so unescape reads it back as
        // the same bytes.
        escaped.append(text.substr(i, length));
        i += length;
    }
    return escaped;
}

std::optional<std::string> unescape(std::string_view escaped, std::string* why) {
    std::string text;
    text.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            text += escaped[i];
            continue;
        }
        // ++i steps onto the character after the backslash. Reaching the end here means nothing
        // follows it.
        if (++i == escaped.size()) return fail(why, "a backslash ends the text");
        switch (escaped[i]) {
            case '\\':
                text += '\\';
                break;
            case 't':
                text += '\t';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 'x': {
                // Each digit is read only if it lies inside the text, and is -1 otherwise. For
                // "\x4A", high is 4 and low is 10, which gives byte 74.
                const int high = i + 1 < escaped.size() ? hex_value(escaped[i + 1]) : -1;
                const int low = i + 2 < escaped.size() ? hex_value(escaped[i + 2]) : -1;
                if (high < 0 || low < 0) return fail(why, "\\x is not followed by two hex digits");
                if (high == 0 && low == 0) return fail(why, "\\x00 stands for a zero byte");
                text += static_cast<char>(high * 16 + low);
                // Skips the two digits here; the loop's ++i then moves past the last one.
                i += 2;
                break;
            }
            default:
                return fail(why, "an unknown escape");
        }
    }
    return text;
}

}  // namespace atom
