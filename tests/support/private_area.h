// Helpers for tests of passwords and the private area on virtual drives: a
// private area carved out of the data LUN, configuration sectors edited
// through the library, and shell commands for the external FAT tools.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "common/process_state.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "transport/commands.h"
#include "transport/open_usb.h"

namespace ufdk::testing {

using BlockEdit = std::function<void(const controller::UBlockSector&)>;

// Reads configuration sector `index` of the drive at `letter`, lets `edit`
// change it and writes it back.
inline bool edit_ublock(char letter, uint8_t index, const BlockEdit& edit) {
  auto handle = transport::OpenUsb(letter);
  if (!handle) return false;
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, index)) return false;
  edit(controller::UBlockSector(block, FWVersion()));
  return controller::WriteUBlock(handle, block, index);
}

// Gives the data LUN shown at `letter` a private area of `privateSectors` at
// the end of its public area, and makes the controller reload its block.
inline bool give_private_area(char letter, uint32_t privateSectors) {
  auto handle = transport::OpenUsb(letter);
  if (!handle) return false;
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, 0)) return false;
  const controller::UBlockSector s(block, FWVersion());
  if (const auto record = s.data_lun_record(0)) {
    record->set_public_size(record->public_size() - privateSectors);
    record->set_private_size(privateSectors);
  } else {
    const uint32_t publicSectors = s.public_size() - privateSectors;
    s.set_public_size(publicSectors);
    s.set_private_start(publicSectors);
    s.set_private_size(privateSectors);
  }
  if (!controller::WriteUBlock(handle, block, 0)) return false;
  return transport::ReloadUBlock(handle);
}

// Standard output of a shell command.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> chunk{};
  while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace ufdk::testing
