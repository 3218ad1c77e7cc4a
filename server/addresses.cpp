// SPDX-License-Identifier: Apache-2.0
#include "server/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

socket_address any_ipv4_address(std::uint16_t port) {
    socket_address a;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
    return a;
}

// Numeric flags make getaddrinfo fail at once on a name instead of asking a name service; only the
// first result is used. Empty text is refused before the call.
bool parse_numeric_address(const char* text, std::uint16_t port, socket_address& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (text[0] == '\0' || ::getaddrinfo(text, service.c_str(), &hints, &found) != 0) return false;
    // Only an IPv4 or IPv6 result that fits storage is taken; on false, out is left as it was.
    const bool usable = found->ai_addrlen <= sizeof out.storage &&
                        (found->ai_family == AF_INET || found->ai_family == AF_INET6);
    if (usable) {
        out = socket_address{};
        std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
        out.length = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return usable;
}

bool parse_address_and_port(const char* text, socket_address& out) {
    // The last colon separates the port, so "[::1]:9100" splits into host "[::1]" and port "9100".
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return false;
    std::string host(text, static_cast<std::size_t>(colon - text));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets, or its last group reads as the port
    }
    const char* port_text = colon + 1;
    // strtoul alone would accept " 80", "+80" or "-1" (the last wrapping to a huge value), so the
    // port must begin with a digit.
    if (*port_text < '0' || *port_text > '9') return false;
    char* end = nullptr;
    const unsigned long port = std::strtoul(port_text, &end, 10);
    // The port must run to the end of the text, so "80x" fails, and 0 and anything above 65535 are
    // refused.
    if (*end != '\0' || port == 0 || port > 65535) return false;
    return parse_numeric_address(host.c_str(), static_cast<std::uint16_t>(port), out);
}

// An address of any other family comes back unchanged.
socket_address with_port(const socket_address& a, std::uint16_t port) {
    socket_address b = a;
    if (b.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&b.storage)->sin_port = htons(port);
    } else if (b.family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&b.storage)->sin6_port = htons(port);
    }
    return b;
}

socket_address reachable_address(const socket_address& a) {
    socket_address b = a;
    if (b.family() == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&b.storage);
        if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (b.family() == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&b.storage);
        if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
    }
    return b;
}
