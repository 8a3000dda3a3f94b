// The cipher engine's key records (TV7122, and the TV7126 with its engine
// on): the factory records open with the empty password, a change rewraps
// the same data key under the new password, and the check loads that key
// into controller memory. Held against OpenSSL's AES and MD5.
#include <gtest/gtest.h>

#include "protected_drive.h"
#include "protection/password.h"
#include "support/openssl_reference.h"
#include "support/trace_capture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

constexpr char kSerial[] = "SN-CIPHER-42";
const std::string k40 = "The hint is forty characters long, look.";

// Key record 0 of sector 2: wrapped halves A and B, hint, check block.
constexpr size_t kRecord = 3;
constexpr size_t kWrappedA = kRecord, kWrappedB = kRecord + 16, kKeyHint = kRecord + 32,
                 kCheck = kRecord + 64;

std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& from, size_t at, size_t n) {
  return {from.begin() + static_cast<std::ptrdiff_t>(at),
          from.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

std::vector<uint8_t> password_key(const std::string& password) {
  std::vector<uint8_t> key(16, 0);
  std::copy_n(password.begin(), std::min<size_t>(password.size(), 16), key.begin());
  return key;
}

std::vector<uint8_t> unwrap(const std::vector<uint8_t>& keys, size_t at,
                            const std::string& password) {
  return openssl_aes_ecb(password_key(password), bytes_at(keys, at, 16), false);
}

std::vector<uint8_t> serial_digest() {
  const auto d =
      openssl_md5(std::span(reinterpret_cast<const uint8_t*>(kSerial), sizeof kSerial - 1));
  return {d.begin(), d.end()};
}

class CipherEngine : public ProtectedDrive {
 protected:
  void make_cipher(emu::Family family = emu::Family::TV7122) {
    auto o = options_for(family, kTotalSectors);
    o.hiddenSectors = kHiddenSectors;
    o.cipher = true;
    o.serial = kSerial;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    ASSERT_TRUE(give_private_area('E', kPrivateSectors));
  }
  // The data key in controller memory, as the check loaded it: half B
  // reversed at 0x8010, half A reversed at 0x8020.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> loaded_halves() const {
    auto memory = drive_->read_memory(0x8010, 32);
    std::vector<uint8_t> a(memory.rbegin(), memory.rbegin() + 16);
    std::vector<uint8_t> b(memory.rbegin() + 16, memory.rend());
    return {a, b};
  }
};

TEST_F(CipherEngine, FactoryRecordsOpenWithTheEmptyPasswordAndTheCheckLoadsTheDataKey) {
  make_cipher();
  const auto keys = key_sector();
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(keys[1], 0);
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);
  EXPECT_EQ(unwrap(keys, kCheck, ""), serial_digest());

  auto handle = transport::OpenUsb('E');
  EXPECT_FALSE(protection::CheckPassword(handle, "not it", 0));
  EXPECT_EQ(drive_->read_memory(0x01DB, 1)[0], 0);
  ASSERT_TRUE(protection::CheckPassword(handle, "", 0));
  const auto [a, b] = loaded_halves();
  EXPECT_EQ(a, unwrap(keys, kWrappedA, ""));
  EXPECT_EQ(b, unwrap(keys, kWrappedB, ""));
  EXPECT_EQ(drive_->read_memory(0x01DB, 1)[0], 0x10);
}

TEST_F(CipherEngine, ChangeRewrapsTheSameDataKeyUnderTheNewPassword) {
  make_cipher();
  const auto factory = key_sector();
  const std::string password = "correct horse";
  ASSERT_EQ(UFDK_ChangePassword("", password.c_str(), k40.c_str(), 'E'), 1);

  const auto keys = key_sector();
  EXPECT_EQ(keys[0], 0x05);  // the device keeps the marker once a password is given
  EXPECT_EQ(keys[1], 0xFA);
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 1);
  EXPECT_EQ(unwrap(keys, kCheck, password), serial_digest());
  EXPECT_EQ(unwrap(keys, kWrappedA, password), unwrap(factory, kWrappedA, ""));
  EXPECT_EQ(unwrap(keys, kWrappedB, password), unwrap(factory, kWrappedB, ""));
  EXPECT_EQ(text_at(keys, kKeyHint, 32), k40.substr(0, 32));
  char hint[64] = {};
  ASSERT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 1);
  EXPECT_EQ(std::string(hint), k40.substr(0, 32));

  TraceCapture trace;
  EXPECT_EQ(UFDK_CheckPassword("", 'E'), 0);
  EXPECT_TRUE(trace.contains("UFDK_CheckPassword: Wrong password\n"));
  EXPECT_EQ(UFDK_CheckPassword(password.c_str(), 'E'), 1);
  EXPECT_EQ(loaded_halves().first, unwrap(factory, kWrappedA, ""));

  // A new hint alone leaves the check block as it was.
  ASSERT_EQ(UFDK_ChangePassword(password.c_str(), password.c_str(), "short", 'E'), 1);
  EXPECT_EQ(bytes_at(key_sector(), kCheck, 16), bytes_at(keys, kCheck, 16));
  EXPECT_EQ(text_at(key_sector(), kKeyHint, 6), std::string("short\0", 6));
}

TEST_F(CipherEngine, TheLastAttemptWipesTheHiddenAreaAndForgetsThePrivateKey) {
  make_cipher();
  ASSERT_EQ(UFDK_ChangePassword("", "pw", "", 'E'), 1);
  const std::vector<uint8_t> data(size_t{kPrivateSectors} * 512, 0x5A);
  drive_->write_flash(private_start(), data);
  drive_->write_flash(hidden_start(), std::vector<uint8_t>(size_t{kHiddenSectors} * 512, 0x11));
  set_tries_left(1);
  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_RETRY_LIMIT});
  EXPECT_TRUE(all_bytes(drive_->read_flash(hidden_start(), kHiddenSectors), 0xFF));
  // The stored form stays, under a key nobody holds: the password opens nothing.
  EXPECT_EQ(drive_->read_flash(private_start(), kPrivateSectors), data);
  EXPECT_EQ(unwrap(key_sector(), kCheck, ""), serial_digest()) << "the record opens with the empty password only";
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);
  EXPECT_EQ(UFDK_CheckPassword("pw", 'E'), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', "pw"), 0);
}

// A TV7126 checks against its key records while its engine is on, but keeps
// the password-set test and the hint in its password record: a change
// writes both, so they agree.
TEST_F(CipherEngine, Tv7126WithTheEngineKeepsRecordAndKeySectorInStep) {
  make_cipher(emu::Family::TV7126);
  ASSERT_EQ(UFDK_ChangePassword("", "seven26", "its hint", 'E'), 1);
  EXPECT_EQ(text_at(sector0(), 129, 8), std::string("seven26\0", 8));
  EXPECT_EQ(unwrap(key_sector(), kCheck, "seven26"), serial_digest());
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 1);
  EXPECT_EQ(UFDK_CheckPassword("seven26", 'E'), 1);
  EXPECT_EQ(UFDK_CheckPassword("", 'E'), 0);
  char hint[40] = {};
  ASSERT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 1);
  EXPECT_STREQ(hint, "its hint");
}

}  // namespace
}  // namespace ufdk::testing
