// SPDX-License-Identifier: Apache-2.0
// load_pairs: "VALUE STRING" lines over one TCP connection, pipelined by the
// driver of pipeline.h. Each line becomes an association question, "A value
// string" then "S string", so that a pair is counted accepted only once the
// server has shown it; the lines not loaded are reported as they are settled,
// in line order, never held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/atom_types.h"

namespace atom::detail {

// A line's pair, or nullopt with the reason in why: no separator, a value
// that is not a decimal 32-bit number, a string not validly escaped (when
// escaped), or a pair that cannot be associated over TCP.
std::optional<value_string_line> parse_pair_line(std::string_view line, std::string& why,
                                                 bool escaped = false);

}  // namespace atom::detail
