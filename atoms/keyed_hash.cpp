// SPDX-License-Identifier: Apache-2.0
#include "atoms/keyed_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>

namespace {

// The four 64-bit state words of SipHash; round() is one SipRound of adds, rotations and xors.
struct sip_state {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One round per message word: the "1" of SipHash-1-3.
    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

// Reads count bytes (at most 8) as a little-endian number, so the result is the same on any byte
// order. For a tail shorter than 8 bytes, the high bytes stay zero.
std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return word;
}

// The finaliser of MurmurHash3: every input bit moves about half the output.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

hash_key random_hash_key() {
    hash_key key;
    std::uint64_t words[2];
    // GRND_NONBLOCK: early in boot the pool may not be ready, and the server
    // must not wait for it; the fallback below is good enough then.
    if (::getrandom(words, sizeof words, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof words)) {
        key.k0 = words[0];
        key.k1 = words[1];
        return key;
    }
    // Reached when getrandom fails or returns fewer than 16 bytes. The clock, the stack address of
    // key and the process id are mixed, and k1 is derived from k0.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    key.k0 = mix64(now ^ reinterpret_cast<std::uintptr_t>(&key));
    key.k1 = mix64(key.k0 ^ static_cast<std::uint64_t>(::getpid()));
    return key;
}

std::uint64_t hash_string(const hash_key& key, std::string_view text) {
    sip_state s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // whole rounds the size down to a multiple of 8: for 13 bytes, one full word covers bytes 0 to
    // 7 and the last 5 are left over.
    const std::size_t whole = text.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        // memcpy reads the word in native order, so on big-endian machines it is rebuilt byte by
        // byte to keep the hash the same everywhere.
        if constexpr (std::endian::native == std::endian::big)
            word = little_endian_word(bytes + i, 8);
        s.absorb(word);
    }
    // The last word carries the remaining 0 to 7 bytes and the length's low byte at the top. For
    // 13 bytes, bytes 8 to 12 fill the low 5 bytes and 13 goes in the top byte.
    s.absorb(little_endian_word(bytes + whole, text.size() - whole) |
             (std::uint64_t{text.size() & 0xff} << 56));
    // Finalisation xors 0xff into v2 and runs three rounds, the "3" of SipHash-1-3, before folding
    // the four words into one.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t hash_value(const hash_key& key, std::int32_t value) {
    // The value is widened through uint32, so a negative value is not sign-extended: -1 becomes
    // 0x00000000ffffffff before it is xored with k0 and mixed.
    return mix64(static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) ^ key.k0);
}
