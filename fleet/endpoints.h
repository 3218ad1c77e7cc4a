// SPDX-License-Identifier: Apache-2.0
// The etcd endpoints a fleet node is given: "host:port" separated by commas,
// an IPv6 address in brackets ("[::1]:2379"). Each becomes a gRPC target of
// its own, so the link can move to any endpoint that answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fleet {

// The endpoints in the order given, or an empty list with error saying what
// is wrong with the text (an empty item, a missing or bad port, an unclosed
// bracket).
std::vector<std::string> parse_endpoints(std::string_view text, std::string& error);

}  // namespace fleet
