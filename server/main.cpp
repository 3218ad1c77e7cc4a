// SPDX-License-Identifier: Apache-2.0
// atom_server: serves one in-memory table of atoms over UDP port 4444 and
// TCP port 4445.
#include <fcntl.h>

#include <cerrno>

#include "server/start_up.h"

namespace {

// Shared libraries open descriptors of their own before main runs (gRPC's
// keeps an eventfd), and one opened while a standard descriptor is closed
// takes its place: messages written to standard output would then go into
// the library's descriptor. Run before any library's initialiser (an
// executable's .preinit_array comes first), this puts /dev/null where a
// standard descriptor is closed; start_server checks again, and reports
// what could not be done here, where nothing can be reported yet.
void open_null_on_closed_standard_descriptors() {
    for (int d = 0; d <= 2; ++d) {
        if (::fcntl(d, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR) == -1) return;
    }
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const preinit_standard_descriptors)() =
    open_null_on_closed_standard_descriptors;

}  // namespace

int main(int argc, char** argv) { return start_server(argc, argv); }
