// A per-test image directory and small CDB builders for driving a
// VirtualDrive directly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::emu::test {

using Cdb = std::array<uint8_t, 10>;
using Bytes = std::vector<uint8_t>;

// Bytes not given stay zero. The head may hold at most 10 bytes, as the copy does not check the
// length.
inline Cdb cdb(std::initializer_list<uint8_t> head) {
  Cdb c{};
  std::copy(head.begin(), head.end(), c.begin());
  return c;
}
// Works on its own copy and returns it, so calls can be nested as in capacity_in_cdb. The four
// bytes must fit in the CDB, so the offset may be 6 at most.
inline Cdb with_be32(Cdb c, size_t at, uint32_t v) {
  ufdk::store_be32(c, at, v);
  return c;
}
inline Cdb with_be16(Cdb c, size_t at, uint16_t v) {
  ufdk::store_be16(c, at, v);
  return c;
}
// Common shape of the block transfers: opcode, subcode, big-endian address in bytes 2 to 5, count
// in byte 8. vendor_read(5000, 128) gives D8 07 00 00 13 88 00 00 80 00. Byte 7 stays zero, so one
// command can ask for 255 blocks at most.
inline Cdb counted(uint8_t op, uint8_t sub, uint32_t address, uint8_t count) {
  Cdb c = with_be32(cdb({op, sub}), 2, address);
  c[8] = count;
  return c;
}

inline Cdb fw_version() {
  return cdb({0xCA});
}
// The index goes in byte 5, the low byte of the place where block transfers carry their address.
inline Cdb read_ublock(uint8_t index) {
  return cdb({0xD4, 0, 0, 0, 0, index});
}
inline Cdb write_ublock(uint8_t index) {
  return cdb({0xD3, 0, 0, 0, 0, index});
}
inline Cdb read_memory(uint16_t address) {
  return with_be16(cdb({0xC0}), 2, address);
}
// The command carries its one data byte in the CDB itself, so it is sent without a data phase.
inline Cdb write_memory(uint16_t address, uint8_t value) {
  Cdb c = with_be16(cdb({0xC1}), 2, address);
  c[4] = value;
  return c;
}
// Shares opcode 0xD8 with vendor_write and many control commands. Injected faults aimed at one of
// them must therefore name the subcode too.
inline Cdb vendor_read(uint32_t lba, uint8_t count) {
  return counted(0xD8, 0x07, lba, count);
}
inline Cdb vendor_write(uint32_t lba, uint8_t count) {
  return counted(0xD8, 0x08, lba, count);
}
inline Cdb read10(uint32_t lba, uint8_t count) {
  return counted(0x28, 0, lba, count);
}
inline Cdb write10(uint32_t lba, uint8_t count) {
  return counted(0x2A, 0, lba, count);
}
inline Cdb read_abs(uint32_t sector, uint8_t count) {
  return counted(0xC4, 0, sector, count);
}
// Byte 6 lies between the address and the count, so setting it disturbs neither.
inline Cdb write_abs(uint32_t sector, uint8_t count) {
  Cdb c = counted(0xC3, 0, sector, count);
  c[6] = 0x07;
  return c;
}
inline Cdb read_header(uint32_t page) {
  return with_be32(cdb({0xCE}), 2, page);
}
// The 16-bit block number sits in bytes 4 and 5, where a big-endian 32-bit number starting at byte
// 2 would have its low half.
inline Cdb erase_abs(uint16_t block) {
  return with_be16(cdb({0xC5}), 4, block);
}
inline Cdb lun_status() {
  return cdb({0xD8, 0x02});
}
inline Cdb switch_area() {
  return cdb({0xD8, 0x04});
}
// Byte 2 must be 0x20. With 0x00 the command still succeeds but the stored block is not loaded.
inline Cdb reload() {
  return cdb({0xD8, 0x10, 0x20});
}
inline Cdb replug() {
  return cdb({0xD8, 0x0F});
}
inline Cdb write_protect(uint8_t on) {
  return cdb({0xD8, 0x0D, on});
}
inline Cdb read_capacity() {
  return cdb({0x25});
}
// The two sizes fill the CDB to its last byte: 40000 and 20000 give D8 0A 00 00 9C 40 00 00 4E 20.
inline Cdb capacity_in_cdb(uint32_t publicSectors, uint32_t privateSectors) {
  return with_be32(with_be32(cdb({0xD8, 0x0A}), 2, publicSectors), 6, privateSectors);
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& ch : name) {
      // Names of parameterized tests contain slashes, which would otherwise act as directory
      // separators in the path built below.
      if (ch == '/') ch = '_';
    }
    // The process number keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("ufdk-emu-" + std::to_string(::getpid()) + "-" + name);
    // A run that crashed may have left a directory of this name, and creating a drive over an
    // existing image fails.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Runs after the test body has ended, when the drives held in its local variables are already
  // released.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path image(const std::string& name = "drive.img") const { return dir_ / name; }

  // Returns null after recording the failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers have to check the result before using it.
  std::shared_ptr<VirtualDrive> make(const CreateOptions& options,
                                     const std::string& name = "drive.img") {
    std::string error;
    auto drive = VirtualDrive::create(image(name), options, &error);
    EXPECT_TRUE(drive) << error;
    return drive;
  }

  static CreateOptions options(Family family, uint32_t totalSectors = 65536) {
    CreateOptions o;
    o.family = family;
    o.totalSectors = totalSectors;
    return o;
  }

  // Data from the device, or nothing when the command failed.
  static std::optional<Bytes> in(VirtualDrive& d, const Cdb& c, size_t length, uint8_t lun = 0) {
    // A length of 0 still yields a present, empty result on success, so an empty transfer can be
    // told from a failed one.
    Bytes data(length);
    if (!d.execute(lun, c, DataDirection::In, data).ok) return std::nullopt;
    return data;
  }
  // The data is taken by value because execute gets a writable buffer. The caller's copy stays as
  // it was and can serve as the expected value later.
  static bool out(VirtualDrive& d, const Cdb& c, Bytes data, uint8_t lun = 0) {
    return d.execute(lun, c, DataDirection::Out, data).ok;
  }
  static bool none(VirtualDrive& d, const Cdb& c, uint8_t lun = 0) {
    return d.execute(lun, c, DataDirection::None, {}).ok;
  }
  // Looks into controller memory through the object, without sending a command.
  static uint32_t memory_be32(VirtualDrive& d, uint16_t address) {
    return ufdk::load_be32(d.read_memory(address, 4), 0);
  }
  static uint16_t memory_be16(VirtualDrive& d, uint16_t address) {
    return ufdk::load_be16(d.read_memory(address, 2), 0);
  }
  // Visible capacity as the library computes it: last LBA + 1, 0 on failure.
  static uint32_t visible_capacity(VirtualDrive& d, uint8_t lun = 0) {
    const auto data = in(d, read_capacity(), 8, lun);
    // An area of 63488 sectors answers with last LBA 63487. An empty area has no last LBA, so the
    // command fails and the result is 0.
    return data ? ufdk::load_be32(*data, 0) + 1 : 0;
  }
  static Bytes pattern(size_t sectors, uint8_t seed) {
    Bytes b(sectors * 512);
    // The term i / 512 makes neighbouring sectors differ: 512 * 7 = 3584 is a multiple of 256, so
    // without it every sector would repeat the first. As it is, sector n starts with seed + n, and
    // swapped or shifted sectors show up.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return b;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace ufdk::emu::test
