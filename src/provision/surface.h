// The surface check of a drive's data areas: it writes sectors that each carry
// their own address and a seeded pattern over the public and private area of
// every data LUN, reads them back and compares, so that flash which wraps
// (fake capacity), loses writes or cannot be read fails before anything is
// put on it. The areas' previous content is lost: the formats follow.
//
// Private parts go through the library's private-area access, writes and reads
// alike; on a cipher-engine TV7122 the flash holds them enciphered and the
// comparison is of the plain patterns that path gives back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ufdk::provision {

enum class SurfaceMode { None, Sample, Full };

struct SurfaceOutcome {
  bool passed = false;
  std::string reason;  // empty when passed
  uint64_t sectorsChecked = 0;
};

// None touches nothing and passes. Sample covers at least 256 places spread
// evenly over each area (a power-of-two spacing, so a flash that wraps at a
// power-of-two size, as fake drives do, meets a place it already wrote), and
// the first and last MiB; Full covers every sector in 1 MiB pieces.
//
// Reasons, with area sector numbers and the area named as "LUN i public area"
// or "LUN i private area":
//   "<area> holds only N MiB of M MiB"      the flash wraps (TOO_SMALL)
//   "<area>: sectors A-B unreadable"        the first range that fails to read (IO_ERROR)
//   "<area>: sectors A-B changed"           the first range read back wrong (IO_ERROR)
//   "<area>: sectors A-B unwritable"        a write the drive refused (IO_ERROR)
//   "cancelled"                             progress returned false (CANCELLED)
// and the refusals before any write: "drive not opened", "configuration block
// unreadable", "write protected", "public area out of reach while the private
// area is shown", "<area> larger than the flash", "no data area".
// A wrap is told before bad ranges: the sectors past it read back as others.
//
// progress(doneBytes, totalBytes) is called as it goes (bytes written plus
// bytes read, from 0 to the total); returning false cancels.
SurfaceOutcome CheckSurface(char letter, SurfaceMode mode, uint64_t seed,
                            const std::function<bool(uint64_t, uint64_t)>& progress);

}  // namespace ufdk::provision
