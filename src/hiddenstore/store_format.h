// The store's maintenance operations, on which every file operation is built:
// opening and creating a store, looking a name up, reading an entry, marking
// it deleted and erasing its data, and compaction. Results are 0 or a result
// code (common/result_codes.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "hiddenstore/directory_walk.h"
#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::hiddenstore {

// Reads sector 0 and decodes the header: 0, or 62 (unreadable) / 63 (no store).
// `sector0`, when given, receives the sector's bytes.
uint32_t OpenHiddenStore(HiddenArea& area, HiddenStoreHeader& header,
                         std::vector<uint8_t>* sector0 = nullptr);
// The same for an operation that writes: the header also learns how much of
// the data region lies inside the hidden area as it is now.
uint32_t OpenHiddenStoreForUpdate(HiddenArea& area, HiddenStoreHeader& header,
                                  std::vector<uint8_t>* sector0 = nullptr);

// Creates an empty store of storeSectors sectors (0 or more than the hidden
// area: the whole hidden area). 0, 33 or 34.
uint32_t InitHiddenStore(HiddenArea& area, uint32_t storeSectors);

inline constexpr int64_t kEntryNotFound = -1;
inline constexpr int64_t kEntryLookupFailed = -2;

// Slot index of the name's first live entry among the counted slots; -1 when
// there is none; -2 when a directory read failed.
int64_t FindHiddenEntry(HiddenArea& area, const HiddenStoreHeader& header, std::string_view name);

// Every counted live entry of a name, from one walk of the directory.
struct NameCopies {
  std::vector<SlotGroup> copies;  // in directory order; the first is the one reads find
  uint32_t deletedSlots = 0;      // slots of counted deleted entries
  bool readFailed = false;
};
NameCopies FindEveryHiddenEntry(HiddenArea& area, const HiddenStoreHeader& header,
                                std::string_view name);

// Size and StartSector of the entry at slot i (either output may be null).
// 0; 33 (outputs given set to 0); 36 for a negative index.
uint32_t ReadHiddenEntry(HiddenArea& area, int64_t i, uint32_t* size, uint32_t* start);

enum class EraseMode { Deletion, Replacement };

// Marks the entry at slot i deleted, lowers UsedSectors (in header and in
// sector 0) by sectors, and overwrites its data with 0xFF, posting progress
// to window when one is given. 0, 22, 33, 34 or 36.
uint32_t EraseHiddenEntry(HiddenArea& area, int64_t i, HiddenStoreHeader& header, uint32_t sectors,
                          uint32_t start, MessageSink* window, EraseMode mode);

// Removes every deleted entry and closes the gaps their data left, keeping the
// order of the rest. Writes the new directory together with the new counters
// (also updated in header). false on any failure; a power cut at any sector
// leaves either a sound store or notes that RecoverHiddenStore finishes.
bool RearrangeHidden(HiddenArea& area, HiddenStoreHeader& header);

// Finishes what an interrupted compaction noted (a file moved over its own
// start, a directory rewrite) and reads the header again. 0, 33 or 34.
// `recovered`, when given, tells whether there was anything to finish.
uint32_t RecoverHiddenStore(HiddenArea& area, HiddenStoreHeader& header, bool* recovered = nullptr);

// Opens the store for an operation: bounded by the hidden area as it is now,
// with an interrupted compaction finished first. 0 or 33, 34, 62, 63.
// `sector0` receives sector 0 as the store was opened and `recovered` whether
// a compaction had to be finished (sector 0 is then stale).
uint32_t PrepareHiddenStore(HiddenArea& area, HiddenStoreHeader& header,
                            std::vector<uint8_t>* sector0 = nullptr, bool* recovered = nullptr);

}  // namespace ufdk::hiddenstore
