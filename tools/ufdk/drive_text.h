// Text that comes from a drive (names, serials, labels, hints, trace lines)
// is never written to a terminal as it is: a drive could hold escape
// sequences that rewrite the operator's screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ufdk::tool {

// The text with every control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 written as \xHH; the rest as it is.
std::string shown(std::string_view text);

// Why a name cannot go into the hidden store: one that would have to be
// shown escaped (a control character, or bytes that are not UTF-8); nullopt
// when it can.
std::optional<std::string> stored_name_problem(std::string_view name);

}  // namespace ufdk::tool
