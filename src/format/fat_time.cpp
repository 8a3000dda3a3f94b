#include "format/fat_time.h"

#include <algorithm>

namespace ufdk::format {

uint32_t fat_time_stamp(const platform::LocalTime& time) {
  // A FAT date counts years 1980..2107 in 7 bits; a clock outside them is
  // pinned to the nearest year rather than wrapped into another field.
  const uint32_t year = std::clamp<uint32_t>(time.year, 1980, 2107) - 1980;
  return (year << 25) | (uint32_t{time.month} << 21) | (uint32_t{time.day} << 16) |
         (uint32_t{time.hour} << 11) | (uint32_t{time.minute} << 5) | (uint32_t{time.second} / 2);
}

uint32_t GetFatTimeStamp() {
  return fat_time_stamp(platform::system().local_time());
}

}  // namespace ufdk::format
