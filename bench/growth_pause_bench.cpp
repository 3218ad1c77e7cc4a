// SPDX-License-Identifier: Apache-2.0
// growth_pause_bench: how long any single operation waits while the atom
// table grows, in process, without sockets. It associates `atom:0` ..
// `atom:N-1` (default 10,000,000) with 0 .. N-1 one at a time, timing each
// association, and after every 16th one times a lookup of an atom made
// earlier; every 65,536 atoms it reads the process's resident size. It
// prints the longest waits and where they happened, the operations that
// took over 100 µs and over 1 ms (by the wall clock, and by the thread's
// own CPU time, which other programs on the machine do not lengthen), the resident bytes per atom
// at 1,000,000 and 8,000,000 atoms and at the end, and the worst bytes per atom seen from 1,000,000
// atoms on (the worst point of a growth). Figures only; nothing is checked but that every
// association is accepted and every lookup finds its atom.
//
//   growth_pause_bench [N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "atoms/atom_table.h"
#include "bench/resident_memory.h"

namespace {

using bench_clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "growth_pause_bench: %s\n", what);
    std::exit(1);
}

// The atom's string in a buffer of the caller's, so that the benchmark's own
// memory does not grow with the table.
std::string_view atom_string(std::size_t i, char (&buffer)[32]) {
    const int n = std::snprintf(buffer, sizeof buffer, "atom:%zu", i);
    return {buffer, static_cast<std::size_t>(n)};
}

struct wait_record {
    double longest_us = 0;
    std::size_t at_atoms = 0;
    std::uint64_t over_100us = 0;
    std::uint64_t over_1ms = 0;

    void add(double us, std::size_t atoms) {
        if (us > longest_us) {
            longest_us = us;
            at_atoms = atoms;
        }
        if (us > 100) ++over_100us;
        if (us > 1000) ++over_1ms;
    }
};

double microseconds(bench_clock::time_point from, bench_clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The thread's own time, the kernel's work for it (page faults) included:
// on a shared machine the wall clock also counts the time other programs
// had the core, which no table can help.
double thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

constexpr std::size_t lookup_every = 16;
constexpr std::size_t resident_every = 65536;
constexpr std::size_t worst_from = 1000000;

}  // namespace

int main(int argc, char** argv) {
    const long asked = argc > 1 ? std::atol(argv[1]) : 10000000;
    if (asked < 1) fail("the count must be positive");
    const auto n = static_cast<std::size_t>(asked);

    const long before = resident_bytes();
    wait_record associations;
    wait_record lookups;
    wait_record association_cpu;
    double at_1m = 0;
    double at_8m = 0;
    double worst = 0;
    std::size_t worst_at = 0;
    std::uint64_t picked = 88172645463325252ULL;  // xorshift state for the lookups
    char buffer[32];
    char other[32];
    atom_table table;
    const auto started = bench_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view text = atom_string(i, buffer);
        const double c0 = thread_cpu_us();
        const auto t0 = bench_clock::now();
        const association_outcome outcome =
            table.associate(static_cast<std::int32_t>(i), text).outcome;
        const auto t1 = bench_clock::now();
        const double c1 = thread_cpu_us();
        if (outcome != association_outcome::accepted) fail("an association was refused");
        associations.add(microseconds(t0, t1), i + 1);
        association_cpu.add(c1 - c0, i + 1);
        if ((i + 1) % lookup_every == 0) {
            picked ^= picked << 13;
            picked ^= picked >> 7;
            picked ^= picked << 17;
            const std::size_t j = picked % (i + 1);
            const std::string_view key = atom_string(j, other);
            const auto t2 = bench_clock::now();
            const auto found = table.string_to_atom(key);
            const auto t3 = bench_clock::now();
            if (found != static_cast<std::int32_t>(j)) fail("a string did not read back");
            lookups.add(microseconds(t2, t3), i + 1);
        }
        const std::size_t atoms = i + 1;
        if (atoms % resident_every == 0 || atoms == 1000000 || atoms == 8000000 || atoms == n) {
            const double per_atom =
                static_cast<double>(resident_bytes() - before) / static_cast<double>(atoms);
            if (atoms == 1000000) at_1m = per_atom;
            if (atoms == 8000000) at_8m = per_atom;
            if (atoms >= worst_from && per_atom > worst) {
                worst = per_atom;
                worst_at = atoms;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(bench_clock::now() - started).count();
    const double at_end = static_cast<double>(resident_bytes() - before) / static_cast<double>(n);

    std::printf(
        "growth_pause atoms=%zu seconds=%.2f longest_associate_us=%.1f at_atoms=%zu "
        "associates_over_100us=%" PRIu64 " associates_over_1ms=%" PRIu64
        " longest_lookup_us=%.1f lookup_at_atoms=%zu lookups_over_100us=%" PRIu64
        " lookups_over_1ms=%" PRIu64 "\n",
        n, seconds, associations.longest_us, associations.at_atoms, associations.over_100us,
        associations.over_1ms, lookups.longest_us, lookups.at_atoms, lookups.over_100us,
        lookups.over_1ms);
    std::printf(
        "growth_pause_cpu atoms=%zu longest_associate_cpu_us=%.1f at_atoms=%zu "
        "associates_over_100us_cpu=%" PRIu64 " associates_over_1ms_cpu=%" PRIu64 "\n",
        n, association_cpu.longest_us, association_cpu.at_atoms, association_cpu.over_100us,
        association_cpu.over_1ms);
    std::printf(
        "growth_memory atoms=%zu bytes_per_atom_at_1m=%.1f bytes_per_atom_at_8m=%.1f "
        "bytes_per_atom_at_end=%.1f worst_bytes_per_atom_from_1m=%.1f worst_at_atoms=%zu\n",
        n, at_1m, at_8m, at_end, worst, worst_at);
}
