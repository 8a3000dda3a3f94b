// What the store needs of a drive's hidden area: sector reads and writes, its
// size, and the write-protect switch. The device adapter maps these onto the
// controller operations; tests put an in-memory area behind them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ufdk::hiddenstore {

class HiddenArea {
 public:
  virtual ~HiddenArea() = default;

  // Size of the hidden area in sectors; 0 when it cannot be told.
  virtual uint32_t capacity() = 0;
  // count sectors from firstSector; buffer holds at least count * 512 bytes.
  virtual bool read(uint32_t firstSector, uint32_t count, std::span<uint8_t> buffer) = 0;
  virtual bool write(uint32_t firstSector, uint32_t count, std::span<const uint8_t> buffer) = 0;
  // Flushes the drive's write cache: every write before is on the flash.
  // An area without a cache has nothing to flush.
  virtual bool synchronize() { return true; }
  virtual bool write_protected() = 0;
  // Switches protection off the way the store's writers do (mode 1, LUN 0).
  virtual void lift_write_protection() = 0;
  // The drive this area belongs to, naming what the store keeps of it from
  // one operation to the next; empty: nothing is kept.
  virtual std::string drive_key() const { return {}; }
};

// Where an operation's progress messages go; operations take a null sink when
// the caller gave no window.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace ufdk::hiddenstore
