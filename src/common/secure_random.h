// Bytes from the operating system's secure random source, for keys that must
// be guessed by nobody (a new private area's data key).
#pragma once

#include <cstdint>
#include <span>

namespace ufdk {

// Fills all of `out`; false (and `out` zeroed) when the source cannot give
// them: a key made of anything else would not be secret.
bool fill_secure_random(std::span<uint8_t> out);

}  // namespace ufdk
