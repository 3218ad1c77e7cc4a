// SPDX-License-Identifier: Apache-2.0
#include "server/fleet_requests.h"

#include <cerrno>
#include <cstdlib>

#include "server/fleet_stage.h"

namespace {

// A number as the request language reads it (handle_request's rule): white
// space, a sign, digits; the low 32 bits. nullptr when there are no digits.
const char* read_number(const char* text, std::int32_t& value) {
    char* end = nullptr;
    const int saved_errno = errno;
    const long long number = std::strtoll(text, &end, 10);
    errno = saved_errno;
    if (end == text) return nullptr;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    return end;
}

bool association_decided(const atom_table& table, const char* text) {
    std::int32_t value = 0;
    const char* end = read_number(text, value);
    if (end == nullptr) {
        value = 0;
        end = text;
    }
    if (*end == '\0') return true;  // malformed: ignored, whatever the table holds
    return table.string_to_atom(end + 1).has_value() || table.atom_to_string(value) != nullptr;
}

}  // namespace

bool memory_decides(const atom_table& table, const char* request) {
    switch (request[0]) {
        case 'S':
            return table.string_to_atom(request + 1).has_value();
        case 'N': {
            std::int32_t value = 0;
            if (read_number(request + 1, value) == nullptr) return true;  // no reply
            return table.atom_to_string(value) != nullptr;
        }
        case 'A':
            return association_decided(table, request + 1);
        default:
            return true;
    }
}

bool taken_for_etcd(server_state& s, const char* request) {
    if (s.fleet == nullptr || memory_decides(*s.atoms, request)) return false;
    ++s.fleet->stats.undecided;
    note_report(s.fleet->undecided_report, s.monotonic_clock(),
                request[0] == 'A'
                    ? "fleet: an association of a new pair not answered: only etcd can decide "
                      "it, and this node does not send associations to etcd yet"
                    : "fleet: a lookup that missed in memory not answered: only etcd can decide "
                      "it, and this node does not ask etcd about misses yet");
    return true;
}
