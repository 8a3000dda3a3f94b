// The other drive letter of a device: letters belong to one device when
// their controllers report the same serial number.
#pragma once

namespace ufdk::discovery {

// The related letter; the given letter when there is none; 0 when the
// letter's volume cannot be opened. Runs a whole disk scan.
char GetRelatedLetter(char letter);

}  // namespace ufdk::discovery
