// SPDX-License-Identifier: Apache-2.0
// Whole files as byte strings, for tests that make, damage and compare files.
// Header only, so that unit tests use it without the server-starting support.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A new, empty journal: its 16-byte header ("ATOMJRNL", format 1, reserved
// 0, little-endian), for the client's tests, which do not link the journal's
// format; the server starts on it as on one atom_journal init made.
inline void write_empty_journal(const std::string& path) {
    write_file(path, std::string("ATOMJRNL\x01\x00\x00\x00\x00\x00\x00\x00", 16));
}
