// The private format of a cipher-engine drive under every AES engine: what
// the flash holds is, sector by sector, OpenSSL's stored form of what the
// same formatter writes into a plain area (zero sectors included, which the
// library enciphers once per call), and it deciphers to a volume fsck.fat
// accepts. Also how UFDK_CIPHER_ENGINE names an engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "cipher/forced_path.h"
#include "controller/memory_map.h"
#include "format/aligned_format.h"
#include "format/fat_tools.h"
#include "format/fixed_layout.h"
#include "format/fixed_writers.h"
#include "format/lun_area.h"
#include "format/memory_area.h"
#include "protection/password.h"
#include "support/openssl_reference.h"
#include "support/private_area.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"

namespace ufdk::testing {
namespace {

constexpr uint32_t kHidden = 4096;
constexpr uint32_t kArea = 8388608;  // 4 GiB: FATs of many zero chunks
constexpr uint32_t kStamp = 0x5A214C00;

std::vector<uint8_t> pair_swapped(std::vector<uint8_t> bytes) {
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) std::swap(bytes[k], bytes[k + 1]);
  return bytes;
}

// Both passes of a format, with a fixed time stamp.
void format_both_passes(format::AreaWriter& area, uint32_t unit) {
  ASSERT_EQ(format::_UFD_DoFormat(area, "PRIV", 0, 0, kArea, unit), 0u);
  ASSERT_EQ(format::SetupVolume(area, 0, "PRIV", kArea, 0, kStamp), 0u);
}

// Every sector the formatter wrote, in order.
std::set<uint32_t> written(const MemoryArea& plain) {
  std::set<uint32_t> sectors;
  for (const auto& t : plain.writes)
    for (uint32_t i = 0; i < t.count; ++i) sectors.insert(t.sector + i);
  return sectors;
}

class PrivateFormatEngines : public VirtualDriveTest,
                             public ::testing::WithParamInterface<AesPath> {};

TEST_P(PrivateFormatEngines, StoresOpenSslsFormOfThePlainVolumeWhichFsckAccepts) {
  UFDK_FORCE_AES_PATH(GetParam());
  auto o = options_for(emu::Family::TV7122, kHidden + 40000 + kArea);
  o.hiddenSectors = kHidden;
  o.cipher = true;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(give_private_area('E', kArea));
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(protection::CheckPassword(handle, "", 0));
  const uint32_t unit = format::read_allocation_unit(handle);
  format::LunArea area(handle, 0, true);
  format_both_passes(area, unit);
  MemoryArea plain;
  format_both_passes(plain, unit);

  const auto memory =
      drive->read_memory(static_cast<uint16_t>(controller::memory_map::kDataKey.page +
                                               controller::memory_map::kDataKey.offset),
                         32);
  const std::span<const uint8_t, 32> key(memory.data(), 32);
  const auto sectors = written(plain);
  ASSERT_GT(sectors.size(), 3 * format::kWriteChunkSectors);
  const uint32_t start = kHidden + 40000;  // TV7122: behind the public area
  const uint32_t extent = *sectors.rbegin() + 1;
  const auto flash = drive->read_flash(start, extent);
  const auto zero = openssl_stored_form(std::vector<uint8_t>(512, 0), key);
  std::vector<uint8_t> expected(flash.size(), 0);
  std::vector<uint8_t> volume(flash.size(), 0);
  size_t wrong = 0;
  for (const uint32_t s : sectors) {
    const auto p = plain.at(s);
    const bool isZero = std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; });
    const auto stored = isZero ? zero : openssl_stored_form(p, key);
    const auto at = flash.begin() + static_cast<std::ptrdiff_t>(size_t{s} * 512);
    if (!std::equal(stored.begin(), stored.end(), at)) ++wrong;
    const std::vector<uint8_t> got(at, at + 512);
    const auto deciphered = pair_swapped(openssl_aes_ecb(key, pair_swapped(got), false));
    std::copy(deciphered.begin(), deciphered.end(),
              volume.begin() + static_cast<std::ptrdiff_t>(size_t{s} * 512));
  }
  EXPECT_EQ(wrong, 0u) << "sectors whose stored form is not OpenSSL's";

  const auto tools = FatTools::find();
  if (!tools) GTEST_SKIP() << "fsck.fat or mtools not installed";
  const auto image = temp_.file("deciphered.img");
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(volume.data()),
              static_cast<std::streamsize>(volume.size()));
  }
  std::filesystem::resize_file(image, uint64_t{kArea} * 512);
  // The second pass's volume starts at the fixed partition start.
  const auto run = tools->fsck(image, uint64_t{format::kFixedPartitionStart} * 512,
                               kArea - format::kFixedPartitionStart);
  EXPECT_TRUE(FatTools::clean(run)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, PrivateFormatEngines, ::testing::ValuesIn(kAllAesPaths),
                         [](const auto& p) { return path_label(p.param); });

// The variable's names; one the machine lacks, or no engine at all, leaves
// the engine as it was and says so.
TEST(CipherEngineSetting, NamesEachEngineAndRefusesWithALine) {
  const ForcedAesPath restore(AesPath::kPortable);
  for (const auto& [name, path] :
       {std::pair{"portable", AesPath::kPortable}, std::pair{"aesni", AesPath::kAesNi},
        std::pair{"vaes256", AesPath::kVaes256}, std::pair{"vaes512", AesPath::kVaes512}}) {
    const AesPath before = aes_active_path();
    TraceCapture trace;
    const AesPath now = aes_apply_engine_setting(name);
    if (aes_path_available(path)) {
      EXPECT_EQ(now, path) << name;
      EXPECT_TRUE(trace.lines().empty()) << name;
    } else {
      EXPECT_EQ(now, before) << name;
      EXPECT_TRUE(trace.contains(std::string("UFDK_CIPHER_ENGINE: ") + aes_path_name(path) +
                                 " is not available on this machine, " + aes_path_name(before) +
                                 " stays\n"));
    }
    EXPECT_EQ(aes_active_path(), now);
  }
  for (const char* bad : {"", "AESNI", "vaes", "portable "}) {
    const AesPath before = aes_active_path();
    TraceCapture trace;
    EXPECT_EQ(aes_apply_engine_setting(bad), before) << '"' << bad << '"';
    EXPECT_TRUE(trace.contains(std::string("UFDK_CIPHER_ENGINE: unknown engine \"") + bad +
                               "\" (portable, aesni, vaes256, vaes512), " + aes_path_name(before) +
                               " stays\n"));
  }
}

}  // namespace
}  // namespace ufdk::testing
