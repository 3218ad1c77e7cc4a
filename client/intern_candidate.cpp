// SPDX-License-Identifier: Apache-2.0
// intern's candidates: the values every client tries, in the same order, for
// a string that has none yet.
#include "client/atom_client.h"

namespace atom {

std::int32_t intern_candidate(std::string_view text, unsigned k) {
    // FNV-1a over the string, then a 32-bit mix of it with the round, so
    // that candidates spread over the whole positive range: runs of values
    // taken by bulk loads (1, 2, 3, ...) cost no more than scattered ones.
    std::uint32_t h = 2166136261u;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    std::uint32_t x = h + k * 0x9e3779b9u;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    const std::uint32_t positive = x & 0x7fffffffu;
    return static_cast<std::int32_t>(positive == 0 ? 1 : positive);
}

}  // namespace atom
