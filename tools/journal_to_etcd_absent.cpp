// SPDX-License-Identifier: Apache-2.0
// atom_journal built without the fleet mode (no gRPC++ or etcd's .proto
// files at the configure) still knows the command, and says why it cannot.
#include <cstdio>

#include "tools/journal_to_etcd.h"

int journal_to_etcd(int, char**) {
    std::fprintf(stderr,
                 "atom_journal: to-etcd: this atom_journal was built without the fleet mode "
                 "(gRPC++ and etcd's .proto files were missing)\n");
    return 2;
}
