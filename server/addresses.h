// SPDX-License-Identifier: Apache-2.0
// Socket addresses as the command line gives them: a numeric IPv4 or IPv6
// address for -bind, an ADDRESS:PORT for -metrics. Numeric only, so that
// start-up never waits on a name service, and what is served is exactly what
// the operator wrote.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct socket_address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Every local IPv4 address at port: where the server listens unless -bind
// says otherwise.
socket_address any_ipv4_address(std::uint16_t port);

// A numeric IPv4 address ("127.0.0.2") or IPv6 address ("::1",
// "fe80::1%eth0"), with port. False when text is neither.
bool parse_numeric_address(const char* text, std::uint16_t port, socket_address& out);

// "ADDRESS:PORT", an IPv6 address in brackets ("[::1]:9100"); the port from
// 1 to 65535. False when text is not one.
bool parse_address_and_port(const char* text, socket_address& out);

// The same address at another port.
socket_address with_port(const socket_address& a, std::uint16_t port);

// Where a local client reaches a server bound to a: a itself, or loopback of
// a's family when a is the wildcard address.
socket_address reachable_address(const socket_address& a);
