// SPDX-License-Identifier: Apache-2.0
#include "server/fleet_requests.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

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

namespace {

// A ticket no verdict will come for: the request could not be held (no
// memory for it), so it fails as etcd's silence would.
constexpr std::uint64_t unheld = ~std::uint64_t{0};

std::uint64_t depend_or_ask(etcd_requests& r, const char* request, std::uint64_t ticket) {
    std::int32_t value = 0;
    const auto wait_for = [&](std::uint64_t association) {
        r.dependents[association].push_back(ticket);
        return ticket;
    };
    if (request[0] == 'S') {
        const std::string text(request + 1);
        if (auto p = r.pending_strings.find(text); p != r.pending_strings.end())
            return wait_for(p->second);
        r.misses.push_back({ticket, false, text, 0});
        return ticket;
    }
    if (request[0] == 'N') {
        read_number(request + 1, value);
        if (auto p = r.pending_values.find(value); p != r.pending_values.end())
            return wait_for(p->second);
        r.misses.push_back({ticket, true, {}, value});
        return ticket;
    }
    // An association memory does not decide: a number (or none: 0 and the
    // byte after the A as the separator) and a string.
    const char* end = read_number(request + 1, value);
    if (end == nullptr) {
        value = 0;
        end = request + 1;
    }
    const std::string text(end + 1);
    if (auto p = r.pending_strings.find(text); p != r.pending_strings.end())
        return wait_for(p->second);
    if (auto p = r.pending_values.find(value); p != r.pending_values.end())
        return wait_for(p->second);
    r.pending_strings.emplace(text, ticket);
    r.pending_values.emplace(value, ticket);
    r.new_pairs.push_back({ticket, false, text, value});
    return ticket;
}

void report_undecided(server_state& s, const char* request) {
    fleet_node& node = *s.fleet;
    ++node.stats.undecided;
    note_report(node.undecided_report, s.monotonic_clock(),
                std::string(request[0] == 'A' ? "fleet: an association" : "fleet: a lookup") +
                    " not answered: etcd did not decide it (" + node.requests.failure + ")");
}

}  // namespace

std::uint64_t hold_for_etcd(server_state& s, const char* request) {
    if (s.fleet == nullptr || memory_decides(*s.atoms, request)) return 0;
    etcd_requests& r = s.fleet->requests;
    const std::uint64_t ticket = r.next_ticket++;
    try {
        r.tickets.emplace(ticket, etcd_verdict::waiting);
        return depend_or_ask(r, request, ticket);
    } catch (const std::bad_alloc&) {
        r.tickets.erase(ticket);
        r.failure = "no memory to hold the request";
        r.decided = true;
        return unheld;
    }
}

etcd_settled settle_held_for_etcd(server_state& s, std::uint64_t& ticket, const char* request,
                                  request_outcome& outcome, char* reply) {
    etcd_requests& r = s.fleet->requests;
    const auto it = r.tickets.find(ticket);
    etcd_verdict verdict = it == r.tickets.end() ? etcd_verdict::failed : it->second;
    if (verdict == etcd_verdict::waiting) return etcd_settled::waiting;
    if (it != r.tickets.end()) r.tickets.erase(it);
    if (verdict == etcd_verdict::again) {
        ticket = hold_for_etcd(s, request);
        if (ticket != 0) return etcd_settled::waiting;
        verdict = etcd_verdict::answer;
    }
    // An association is answered only from a pair memory holds: when memory
    // could not take what etcd decided, the node does not guess either.
    if (verdict == etcd_verdict::failed ||
        (request[0] == 'A' && !memory_decides(*s.atoms, request))) {
        report_undecided(s, request);
        return etcd_settled::failed;
    }
    reply[0] = '\0';
    outcome = handle_request(*s.atoms, request, reply);
    return etcd_settled::answered;
}

void forget_held_for_etcd(server_state& s, std::uint64_t ticket) {
    if (s.fleet != nullptr) s.fleet->requests.tickets.erase(ticket);
}
