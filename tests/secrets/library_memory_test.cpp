// No copy of a password, of the key made from it or of a data key it
// unwrapped stays in the process once a call that takes one has returned:
// not on the heap, not on the stack below the caller's frame, not in the
// emulator. While a drive is attached its own storage (controller memory,
// configuration sectors) may hold them, as a real drive does; once it is
// detached nothing may.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/aes.h"
#include "protection/data_key.h"
#include "support/memory_scan.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

constexpr size_t kPasswordLength = 8;  // kept whole by every family

struct Case {
  emu::Family family;
  bool cipher;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(emu::family_name(info.param.family)) + (info.param.cipher ? "_on" : "_off");
}

// Memory-scan results are not reliable where a sanitizer keeps its own
// copies of freed memory and of stack frames.
bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

class LibraryMemory : public VirtualDriveTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (under_sanitizer()) GTEST_SKIP() << "a sanitizer keeps copies of freed memory";
  }

  // A password made at run time in a buffer of the caller's, and what the
  // scan looks for: its text and its key's last round key.
  void make_password(char (&buffer)[17], const std::string& name) {
    const StackWipe ownCopies;  // the key schedule's work leaves some
    static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    for (size_t i = 0; i < kPasswordLength; ++i) buffer[i] = kAlphabet[pick(device)];
    std::array<uint8_t, kPasswordLength> text{};
    std::memcpy(text.data(), buffer, kPasswordLength);
    secrets_.push_back(mask_and_wipe(name, text));
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), buffer, kPasswordLength);
    AesKeySchedule schedule;
    AesSetupEncryptKey(schedule.words, key, 128);
    std::array<uint8_t, 16> lastRound{};
    std::memcpy(lastRound.data(), schedule.words.data() + 40, lastRound.size());
    secrets_.push_back(mask_and_wipe(name + " key schedule", lastRound));
    secure_wipe(key);
  }

  // The data key the controller holds after a login, in both byte orders.
  void note_loaded_data_key(const std::shared_ptr<emu::VirtualDrive>& drive,
                            const std::string& name) {
    const StackWipe ownCopies;
    auto memory = drive->read_memory(protection::kDataKeyFirstAddress, protection::kDataKeySize);
    ASSERT_EQ(memory.size(), protection::kDataKeySize);
    if (std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0; })) return;
    for (size_t half = 0; half < 2; ++half) {
      std::array<uint8_t, 16> stored{}, reversed{};
      std::copy_n(memory.begin() + static_cast<ptrdiff_t>(16 * half), 16, stored.begin());
      std::reverse_copy(stored.begin(), stored.end(), reversed.begin());
      const std::string which = name + (half == 0 ? " half B" : " half A");
      secrets_.push_back(mask_and_wipe(which + " as loaded", stored));
      secrets_.push_back(mask_and_wipe(which, reversed));
    }
    secure_wipe(memory);
  }

  AddressRanges callers_buffers() const {
    AddressRanges ranges;
    for (const void* field : {static_cast<const void*>(&pw1_), static_cast<const void*>(&pw2_),
                              static_cast<const void*>(&wrong_), static_cast<const void*>(&first_)})
      ranges.emplace_back(reinterpret_cast<uintptr_t>(field),
                          reinterpret_cast<uintptr_t>(field) + sizeof(UFDK_RemovablePartition));
    return ranges;
  }

  // After a call: no copy outside the caller's buffers and the drive's storage.
  void expect_no_copy_after(const std::string& call,
                            const std::shared_ptr<emu::VirtualDrive>& drive) {
    auto spared = callers_buffers();
    if (drive)
      for (const auto span : drive->device_storage())
        spared.emplace_back(reinterpret_cast<uintptr_t>(span.data()),
                            reinterpret_cast<uintptr_t>(span.data() + span.size()));
    const auto hits = scan_writable_memory(secrets_, spared);
    EXPECT_TRUE(hits.empty()) << "after " << call << ":\n" << describe(hits);
  }

  std::vector<MaskedSecret> secrets_;
  // The caller's own buffers (each spared by the scan as one record's room).
  char pw1_[sizeof(UFDK_RemovablePartition)] = {};
  char pw2_[sizeof(UFDK_RemovablePartition)] = {};
  char wrong_[sizeof(UFDK_RemovablePartition)] = {};
  UFDK_RemovablePartition first_{};
};

TEST_P(LibraryMemory, NoCopyOfAPasswordOrKeyOutlivesTheCallsThatTakeOne) {
  if (IsSkipped()) return;
  auto o = options_for(GetParam().family, 65536);
  o.cipher = GetParam().cipher;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(give_private_area('E', 8192));
  auto& pw1 = reinterpret_cast<char(&)[17]>(pw1_);
  auto& pw2 = reinterpret_cast<char(&)[17]>(pw2_);
  auto& wrong = reinterpret_cast<char(&)[17]>(wrong_);
  make_password(pw1, "first password");
  make_password(pw2, "second password");
  make_password(wrong, "wrong password");
  make_password(reinterpret_cast<char(&)[17]>(first_.PasswordText), "division password");

  ASSERT_EQ(UFDK_ChangePassword("", pw1, "a hint", 'E'), 1);
  expect_no_copy_after("UFDK_ChangePassword (set)", drive);
  EXPECT_EQ(UFDK_CheckPassword(pw1, 'E'), 1);
  expect_no_copy_after("UFDK_CheckPassword (right)", drive);
  EXPECT_EQ(UFDK_CheckPassword(wrong, 'E'), 0);
  expect_no_copy_after("UFDK_CheckPassword (wrong)", drive);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', wrong), 0);
  expect_no_copy_after("UFDK_LoginPrivateArea (wrong)", drive);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', pw1), 1);
  note_loaded_data_key(drive, "data key");
  expect_no_copy_after("UFDK_LoginPrivateArea", drive);
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  expect_no_copy_after("UFDK_LogoutPrivateArea", drive);
  ASSERT_EQ(UFDK_ChangePassword(pw1, pw2, "a hint", 'E'), 1);
  expect_no_copy_after("UFDK_ChangePassword (change)", drive);

  uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
  ASSERT_EQ(UFDK_GetRemovableDrivePartitions(&lun0, &lun0Private, &lun1, &lun1Private, 'E'), 1);
  first_.TotalSectors = lun0 + lun1;
  first_.PrivateSectors = (lun0 + lun1) / 4;
  std::strcpy(first_.HintText, "the hint");
  std::strcpy(first_.VolumeLabel, "DIVIDED");
  const UFDK_RemovablePartition second{};
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first_, &second, 'E'), 1);
  expect_no_copy_after("UFDK_SetRemovableDrivePartitions", drive);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', first_.PasswordText), 1);
  note_loaded_data_key(drive, "divided data key");
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  expect_no_copy_after("UFDK_LoginPrivateArea after the division", drive);

  drive.reset();
  ASSERT_EQ(UFDK_DetachDrive('E'), 1);
  attached_.clear();
  expect_no_copy_after("UFDK_DetachDrive", nullptr);
  // The caller's buffers go too: then nothing at all may hold a secret.
  for (char* buffer : {pw1_, pw2_, wrong_})
    secure_wipe({reinterpret_cast<uint8_t*>(buffer), sizeof pw1_});
  secure_wipe_object(first_);
  const auto hits = scan_writable_memory(secrets_);
  EXPECT_TRUE(hits.empty()) << "once the caller wiped its buffers:\n" << describe(hits);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const auto family : {emu::Family::TV7101, emu::Family::TV7122, emu::Family::TV7126,
                            emu::Family::TV7140AA, emu::Family::TV7140AB})
    for (const bool cipher : {false, true}) cases.push_back({family, cipher});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, LibraryMemory, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace ufdk::testing
