// SPDX-License-Identifier: Apache-2.0
// The journal's costs in process: how fast a start-up replays a journal of
// N records into an empty table (read, checksums, table inserts), and the
// bytes each record takes. Prints figures; asserts nothing.
//   journal_replay_bench [DIRECTORY [N ...]]   default: the current directory, 1000000 10000000
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "atoms/journal_format.h"
#include "server/journal.h"

namespace {

// Strings like the benchmark's keys: "atom:" and the number.
std::string key_of(long i) { return "atom:" + std::to_string(i); }

// Writes records i -> "atom:i" for i from 0 to records-1 after the header, and totals the key
// lengths in string_bytes so main can split the file into key bytes and everything else. It
// returns the state of the final flush: a path that cannot be opened also comes out false, because
// the stream's failed state carries through to the flush.
bool write_journal(const std::string& path, long records, std::size_t& string_bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk = journal::encode_header();
    string_bytes = 0;
    for (long i = 0; i < records; ++i) {
        const std::string key = key_of(i);
        string_bytes += key.size();
        journal::append_record(chunk, static_cast<std::int32_t>(i), key);
        // The buffer is written out each time it passes 1 << 20 = 1,048,576 bytes, so memory stays
        // bounded even for 10,000,000 records.
        if (chunk.size() > (1 << 20)) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    // Writes the remainder; for small counts this is the header and every record.
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    std::vector<long> sizes;
    // Each argument after the directory is a record count, and atol turns text that is not a
    // number into 0.
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {1000000, 10000000};
    for (const long n : sizes) {
        const std::string path = dir + "/journal_replay_bench." + std::to_string(n);
        std::size_t string_bytes = 0;
        if (!write_journal(path, n, string_bytes)) {
            std::fprintf(stderr, "journal_replay_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Checksums alone, over the file in memory: the reader's share.
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            // The whole file is read before the clock starts, so the scan times decoding and
            // checksums and not disk reads.
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const auto scan_start = std::chrono::steady_clock::now();
        journal::reader reader(journal::memory_source(bytes), false);
        // Loops until next() returns anything other than a record; records() then gives how many
        // were read.
        while (reader.next() == journal::step::record) {
        }
        const std::uint64_t scanned = reader.records();
        const double scan_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - scan_start).count();
        // Asks to release the in-memory copy before the replay so that it is not held while the
        // table fills.
        bytes.clear();
        bytes.shrink_to_fit();

        atom_table table;
        journal_file journal;
        const auto start = std::chrono::steady_clock::now();
        // A failed replay exits with status 1 before unlink, so the file stays in the directory.
        if (!journal.open_and_replay(path.c_str(), false, table)) return 1;
        const double replay_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Worked example with N=1,000,000, keys "atom:0".."atom:999999" totalling 10,888,890
        // bytes, and a file of 20,000,016 bytes: bytes_per_record=(20,000,016-16)/1e6=20.00 and
        // overhead_per_record=(20,000,000-10,888,890)/1e6=9.11. ok is 1 only when the scan read
        // exactly n records.
        std::printf(
            "journal replay records=%ld seconds=%.3f records_per_s=%.0f scan_only_per_s=%.0f "
            "file_bytes=%lld bytes_per_record=%.2f overhead_per_record=%.2f table=%zu ok=%d\n",
            n, replay_s, static_cast<double>(n) / replay_s, static_cast<double>(scanned) / scan_s,
            static_cast<long long>(st.st_size),
            static_cast<double>(st.st_size - 16) / static_cast<double>(n),
            static_cast<double>(static_cast<std::size_t>(st.st_size) - 16 - string_bytes) /
                static_cast<double>(n),
            table.size(), scanned == static_cast<std::uint64_t>(n));
        ::unlink(path.c_str());
    }
    return 0;
}
