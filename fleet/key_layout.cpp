// SPDX-License-Identifier: Apache-2.0
#include "fleet/key_layout.h"

#include <charconv>

namespace fleet {

std::string key_layout::string_key(std::string_view text) const {
    std::string key = prefix_;
    key += "s/";
    key += text;
    return key;
}

std::string key_layout::value_key(std::int32_t value) const {
    return prefix_ + "v/" + std::to_string(value);
}

// The first key after every key that starts with "PREFIXs/": the last byte
// of the range's start raised by one ('/' + 1 is '0').
std::string key_layout::strings_end() const {
    std::string end = strings_begin();
    end.back() = static_cast<char>(end.back() + 1);
    return end;
}

std::optional<atom_pair> key_layout::pair_of_string_key(std::string_view key,
                                                        std::string_view content) const {
    const std::string begin = strings_begin();
    if (key.substr(0, begin.size()) != begin) return std::nullopt;
    const auto value = parse_value(content);
    if (!value) return std::nullopt;
    return atom_pair{std::string(key.substr(begin.size())), *value};
}

std::optional<std::int32_t> parse_value(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || (digits.front() == '0' && text.size() > 1)) return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

decision decide(const atom_pair& asked, const holdings& held) {
    using kind = decision::kind;
    if (held.value_of_string) {
        const auto value = parse_value(*held.value_of_string);
        if (!value) return {kind::inconsistent, {}};
        if (*value != asked.value) return {kind::string_taken, {asked.text, *value}};
        // The string has the asked value: the pair is there only if the value
        // names the string back.
        if (held.string_of_value == asked.text) return {kind::accepted, asked};
        return {kind::inconsistent, {}};
    }
    if (held.string_of_value) {
        if (*held.string_of_value == asked.text) return {kind::inconsistent, {}};
        return {kind::value_taken, {*held.string_of_value, asked.value}};
    }
    return {kind::free, {}};
}

}  // namespace fleet
