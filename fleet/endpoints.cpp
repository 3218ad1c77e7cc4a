// SPDX-License-Identifier: Apache-2.0
#include "fleet/endpoints.h"

#include <charconv>

namespace fleet {

namespace {

// from_chars into unsigned refuses a sign. Leftover characters fail the end check, so "80x" stops
// at x and is refused. "0" is refused by value > 0, and "70000" by the upper bound.
bool valid_port(std::string_view port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return !port.empty() && ec == std::errc{} && end == port.data() + port.size() && value > 0 &&
           value <= 65535;
}

// "host:port" or "[v6]:port"; false with the reason otherwise.
bool valid_endpoint(std::string_view item, std::string& error) {
    std::string_view host;
    std::string_view port;
    // For "[::1]:2379" the bracket closes at index 4 and a colon follows, so host is "::1" and
    // port is "2379".
    if (!item.empty() && item.front() == '[') {
        const auto close = item.find(']');
        if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != ':') {
            error = "an IPv6 address in brackets needs \"]:PORT\" after it";
            return false;
        }
        // The host is whatever lies between the brackets, so "[]:80" yields an empty host and is
        // refused below as "missing host".
        host = item.substr(1, close - 1);
        port = item.substr(close + 2);
    } else {
        // The last colon splits host from port. A colon still left in the host means an
        // unbracketed IPv6 address, as in "::1:2379".
        const auto colon = item.rfind(':');
        if (colon == std::string_view::npos) {
            error = "missing \":PORT\"";
            return false;
        }
        host = item.substr(0, colon);
        port = item.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            error = "an IPv6 address goes in brackets";
            return false;
        }
    }
    if (host.empty()) {
        error = "missing host";
        return false;
    }
    if (!valid_port(port)) {
        error = "bad port";
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> parse_endpoints(std::string_view text, std::string& error) {
    std::vector<std::string> endpoints;
    for (;;) {
        // With no comma left, the rest of the text is the last item. An empty text, "a:1,,b:2" or
        // a trailing comma all give an empty item, which fails as missing ":PORT". The first bad
        // item ends the parse, and its quoted text is put before the reason.
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (!valid_endpoint(item, error)) {
            std::string why = "\"";
            why.append(item);
            why.append("\": ");
            why.append(error);
            error = std::move(why);
            return {};
        }
        endpoints.emplace_back(item);
        if (comma == std::string_view::npos) return endpoints;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace fleet
