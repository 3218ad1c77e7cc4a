// SPDX-License-Identifier: Apache-2.0
// How the table lies in etcd, so that an operator can read it with etcdctl:
// each pair is two keys under a prefix (by default "atoms/"),
//   PREFIXs/<the string's bytes>     -> the value in decimal ("-17")
//   PREFIXv/<the value in decimal>   -> the string's bytes
// put together in one transaction only when neither key exists, so the
// two directions always agree. What a pair's two keys say decides it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fleet {

struct atom_pair {
    std::string text;
    std::int32_t value = 0;
    bool operator==(const atom_pair&) const = default;
};

class key_layout {
public:
    explicit key_layout(std::string prefix) : prefix_(std::move(prefix)) {}

    std::string string_key(std::string_view text) const;  // PREFIXs/TEXT
    std::string value_key(std::int32_t value) const;      // PREFIXv/VALUE
    // Every string key: the range [strings_begin, strings_end).
    std::string strings_begin() const { return prefix_ + "s/"; }
    std::string strings_end() const;

    // The pair a string key and its content name, or nothing when the key is
    // not a string key under the prefix or the content not a value.
    std::optional<atom_pair> pair_of_string_key(std::string_view key,
                                                std::string_view content) const;

private:
    std::string prefix_;
};

// A value written in decimal as the layout writes it ("-17", never "+17",
// "017" or " 17"), or nothing.
std::optional<std::int32_t> parse_value(std::string_view text);

// What etcd holds for an asked pair's two keys, read at one revision.
struct holdings {
    std::optional<std::string> value_of_string;  // content of PREFIXs/TEXT
    std::optional<std::string> string_of_value;  // content of PREFIXv/VALUE
};

// What those keys decide for the asked pair: it is there (accepted); the
// string is bound to another value, or the value to another string (the pair
// in force is named); neither key exists (free: not decided yet); or the keys
// do not follow the layout (one without the other, a bad number), which is
// never taken for an answer.
struct decision {
    enum class kind { accepted, string_taken, value_taken, free, inconsistent };
    kind what = kind::free;
    atom_pair in_force;  // for string_taken and value_taken
};
decision decide(const atom_pair& asked, const holdings& held);

}  // namespace fleet
