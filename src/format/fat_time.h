// Directory timestamps: FAT date in the high 16 bits, FAT time in the low 16.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace ufdk::format {

uint32_t fat_time_stamp(const platform::LocalTime& time);
// The stamp of the platform's local time now.
uint32_t GetFatTimeStamp();

}  // namespace ufdk::format
