// Injected faults, handle counting and one controller per image.
#include <set>
#include <thread>

#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// The fault matches opcode and subcode together. The write to 3000 is the first match, the read
// between carries another subcode, and the write to 3001 is the second match and fails.
TEST_F(DriveTest, NthMatchingCommandFailsAndDoesNothing) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  d->fail_nth_command(0xD8, 2, 0x08, 1117);
  ASSERT_TRUE(out(*d, vendor_write(3000, 1), pattern(1, 1)));
  ASSERT_TRUE(in(*d, vendor_read(3000, 1), 512)) << "another subcode is not counted";
  Bytes data = pattern(1, 2);
  // Sent through execute so that the reported error can be compared with the 1117 given to the
  // fault.
  const CommandResult second = d->execute(0, vendor_write(3001, 1), DataDirection::Out, data);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, 1117u);
  EXPECT_EQ(d->read_flash(3001, 1), Bytes(512, 0));
  // The failure was spent on the second match, so the same write now goes through.
  EXPECT_TRUE(out(*d, vendor_write(3001, 1), pattern(1, 2)));
}

// Three sector writes are allowed and the transfer has five, so 4000 to 4002 land while 4003 and
// 4004 keep their zeros. The command as a whole fails.
TEST_F(DriveTest, PowerCutStopsWritesMidTransfer) {
  CreateOptions o = options(Family::TV7122);
  o.usb1 = true;
  auto d = make(o);
  ASSERT_TRUE(d);
  d->cut_power_after_sector_writes(3);
  const Bytes data = pattern(5, 7);
  EXPECT_FALSE(out(*d, vendor_write(4000, 5), data));
  EXPECT_EQ(d->read_flash(4000, 3), Bytes(data.begin(), data.begin() + 3 * 512));
  EXPECT_EQ(d->read_flash(4003, 2), Bytes(1024, 0));
  EXPECT_FALSE(out(*d, write_abs(256 + 8, 1), pattern(1, 1))) << "raw writes too";
  EXPECT_TRUE(in(*d, vendor_read(4000, 5), data.size())) << "reads go on";
  d->clear_faults();
  EXPECT_TRUE(out(*d, vendor_write(4003, 2), pattern(2, 8)));
}

// The image's faults outlive the object that set them: the next open takes
// them, follows them and writes the counts left back.
TEST_F(DriveTest, ImageFaultsAreTakenByTheNextOpenAndKeepTheirCounts) {
  {
    // Each block ends by releasing the drive. While an object for the image lives, open returns
    // that same object, so without the scopes the faults would never be read back from the image.
    auto d = make(options(Family::TV7122));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->image_faults(), ImageFaults{}) << "a new image has none";
    ImageFaults f;
    f.cutAfterWrites = 3;
    f.failure = ImageFaults::Failure{0xCA, 2};
    ASSERT_TRUE(d->set_image_faults(f));
  }
  std::string error;
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    ASSERT_TRUE(in(*d, cdb({0xCA}), 512));
    // The first 0xCA command takes the stored count from 2 to 1; the next one takes the last
    // position and fails.
    EXPECT_EQ(d->image_faults().failure, (ImageFaults::Failure{0xCA, 1}));
    EXPECT_FALSE(in(*d, cdb({0xCA}), 512)) << "the second identification fails";
    EXPECT_FALSE(d->image_faults().failure) << "a failure is spent once it fired";
    EXPECT_TRUE(out(*d, vendor_write(4000, 2), pattern(2, 1)));
    // The cut counts sectors, not commands: three allowed less the two of this transfer leaves
    // one.
    EXPECT_EQ(d->image_faults().cutAfterWrites, 1u);
  }
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    // One write is left for two sectors, so only 4002 can land and the command fails.
    EXPECT_FALSE(out(*d, vendor_write(4002, 2), pattern(2, 2)));
    EXPECT_EQ(d->read_flash(4003, 1), Bytes(512, 0)) << "the write past the cut is lost";
    // Zero means the power is already off, which differs from having no cut set. It is kept in the
    // image, so the next open still refuses writes.
    EXPECT_EQ(d->image_faults().cutAfterWrites, 0u);
  }
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    EXPECT_FALSE(out(*d, vendor_write(4010, 1), pattern(1, 3))) << "the power stays off";
    // Clearing also reaches the image, as the last open shows by finding no faults.
    d->clear_faults();
  }
  auto d = VirtualDrive::open(image(), &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->image_faults(), ImageFaults{});
  EXPECT_TRUE(out(*d, vendor_write(4010, 1), pattern(1, 3)));
}

// SYNCHRONIZE CACHE (10), which moves no data. Writes before it are no longer among those a
// reordering cut can lose.
inline Cdb synchronize_cache() {
  return cdb({0x35});
}

TEST_F(DriveTest, ATornCutLandsTheSectorInFlightHalf) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  const Bytes old = pattern(3, 1);
  ASSERT_TRUE(out(*d, vendor_write(4000, 3), old));
  // One whole sector is allowed, so the second sector of the next transfer is the one in flight.
  d->cut_power_after_sector_writes(1, WriteCache{.torn = true});
  const Bytes data = pattern(3, 9);
  EXPECT_FALSE(out(*d, vendor_write(4000, 3), data));
  const Bytes flash = d->read_flash(4000, 3);
  // 512 + 256 = 768 bytes are new; from there to the end of the third sector the old bytes must
  // remain.
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512 + 256, flash.begin()))
      << "the first sector whole, the first half of the second";
  EXPECT_TRUE(std::equal(old.begin() + 512 + 256, old.end(), flash.begin() + 512 + 256));
  EXPECT_FALSE(out(*d, vendor_write(4002, 1), data));
  EXPECT_EQ(d->read_flash(4002, 1), Bytes(old.begin() + 1024, old.end()))
      << "the power is off: nothing more is torn";
}

// Four one-sector writes since the last sync are held; a cut loses the subset
// its seed picks, the same subset every time, and each seed gives another.
TEST_F(DriveTest, AReorderingCutLosesASeededSubsetOfTheHeldWrites) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  // One entry for each distinct pattern of surviving sectors over the seeds.
  std::set<std::vector<bool>> subsets;
  for (uint32_t seed = 0; seed < 16; ++seed) {
    std::vector<bool> survived;
    for (int run = 0; run < 2; ++run) {
      // Turns the power back on after the previous run; otherwise the old contents could not be
      // laid down again.
      d->clear_faults();
      for (uint32_t k = 0; k < 6; ++k)
        ASSERT_TRUE(out(*d, vendor_write(5000 + k, 1), pattern(1, 0)));
      // The six writes allowed are those to 5000 through 5005; the one to 5006 brings the cut.
      // With four held, 5002 to 5005 are at risk, while 5001 has been pushed out to the flash.
      d->cut_power_after_sector_writes(6, WriteCache{.reorder = 4, .seed = seed});
      ASSERT_TRUE(out(*d, vendor_write(5000, 1), pattern(1, 1)));
      ASSERT_TRUE(none(*d, synchronize_cache()));
      for (uint32_t k = 1; k < 6; ++k)
        ASSERT_TRUE(out(*d, vendor_write(5000 + k, 1), pattern(1, 1)));
      EXPECT_EQ(d->read_flash(5005, 1), pattern(1, 1)) << "reads see the cache";
      EXPECT_FALSE(out(*d, vendor_write(5006, 1), pattern(1, 1)));
      EXPECT_EQ(d->read_flash(5000, 1), pattern(1, 1)) << "synced before the cut";
      EXPECT_EQ(d->read_flash(5001, 1), pattern(1, 1)) << "beyond the four held, it landed";
      std::vector<bool> now;
      for (uint32_t k = 2; k < 6; ++k) {
        const Bytes sector = d->read_flash(5000 + k, 1);
        // Without a torn cut a held sector is either wholly new or wholly old.
        EXPECT_TRUE(sector == pattern(1, 1) || sector == pattern(1, 0));
        now.push_back(sector == pattern(1, 1));
      }
      // The second run with a seed must lose the same sectors as the first, so that a failure can
      // be replayed.
      if (run == 1) {
        EXPECT_EQ(now, survived) << "seed " << seed;
      }
      survived = now;
    }
    subsets.insert(survived);
  }
  // Four held sectors allow 16 subsets. Two seeds may pick the same one, so only more than four
  // different subsets are asked for.
  EXPECT_GT(subsets.size(), 4u);
}

// A sector written twice while held ends as the last write that survives.
TEST_F(DriveTest, AReorderedSectorWrittenTwiceEndsAsALiveVersion) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  std::set<uint8_t> endings;
  for (uint32_t seed = 0; seed < 32; ++seed) {
    d->clear_faults();
    ASSERT_TRUE(out(*d, vendor_write(6000, 1), pattern(1, 0)));
    // Eight can be held, so all three versions are still at risk when the cut comes. If 1 and 2
    // survive and 3 is lost, the sector ends as 2.
    d->cut_power_after_sector_writes(3, WriteCache{.reorder = 8, .seed = seed});
    for (uint8_t v = 1; v <= 3; ++v) ASSERT_TRUE(out(*d, vendor_write(6000, 1), pattern(1, v)));
    EXPECT_FALSE(none(*d, synchronize_cache())) << "a sync after the cut fails";
    const Bytes sector = d->read_flash(6000, 1);
    // Version 0 is the content from before the cut was set; it remains when all three writes are
    // lost.
    for (uint8_t v = 0; v <= 3; ++v)
      if (sector == pattern(1, v)) endings.insert(v);
  }
  EXPECT_EQ(endings, (std::set<uint8_t>{0, 1, 2, 3}));
}

// The cache model is kept in the image with the cut; the next process starts
// with an empty cache, and once the cut came the model is spent.
TEST_F(DriveTest, AWriteCacheKeptInTheImageReachesTheNextOpen) {
  ImageFaults f;
  f.cutAfterWrites = 1;
  f.cache = WriteCache{true, 3, 77};
  {
    auto d = make(options(Family::TV7122));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->set_image_faults(f));
  }
  std::string error;
  auto d = VirtualDrive::open(image(), &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->image_faults(), f);
  const Bytes data = pattern(2, 4);
  // One sector is allowed, so 7001 is the torn one. Its first half is bytes 512 to 767 of the
  // data.
  EXPECT_FALSE(out(*d, vendor_write(7000, 2), data));
  EXPECT_TRUE(std::equal(data.begin() + 512, data.begin() + 768, d->read_flash(7001, 1).begin()));
  ImageFaults after;
  // The spent cut stays as zero, while the cache model is back at its defaults.
  after.cutAfterWrites = 0;
  EXPECT_EQ(d->image_faults(), after);
}

TEST_F(DriveTest, HostileAnswerOverlaysTheData) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  // Puts two bytes at offset 1 of the first answer to 0xD8 with subcode 0x02. Later answers are
  // untouched, which gives the true values to compare with.
  d->answer_nth_command_with(0xD8, 1, {0xFF, 0xFF}, 1, 0x02);
  const auto hostile = in(*d, lun_status(), 512);
  EXPECT_EQ(hostile->at(1), 0xFF);
  EXPECT_EQ(hostile->at(2), 0xFF);
  EXPECT_EQ(hostile->at(8), in(*d, lun_status(), 512)->at(8)) << "the rest is the true answer";
  EXPECT_EQ(in(*d, lun_status(), 512)->at(1), 0);
}

TEST_F(DriveTest, OneControllerPerImageAndHandleCount) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  std::string error;
  auto same = VirtualDrive::open(image(), &error);
  EXPECT_EQ(same.get(), d.get());
  d->handle_opened();
  d->handle_opened();
  d->handle_closed();
  EXPECT_EQ(same->open_handles(), 1);
  d->handle_closed();
  // The first of these closes brings the count to zero; the second must not take it to -1.
  d->handle_closed();
  EXPECT_EQ(same->open_handles(), 0) << "a close without an open counts nothing";
  d->set_eject_veto(true);
  EXPECT_TRUE(same->eject_veto());
}

TEST_F(DriveTest, ConcurrentCommandsKeepTheirData) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  std::vector<std::thread> threads;
  // Elements of int are separate objects that threads can write without a lock; the packed bits of
  // a vector<bool> are not.
  std::vector<int> ok(4, 1);  // one element per thread
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50; ++i) {
        // Each thread stays in its own range: 50 steps of 8 sectors take 400 of the 1000 between
        // starts, so thread 1 uses 11000 to 11399.
        const uint32_t lba = 10000 + static_cast<uint32_t>(t) * 1000 + i * 8;
        const Bytes data = pattern(8, static_cast<uint8_t>(t * 50 + i));
        if (!out(*d, vendor_write(lba, 8), data) || in(*d, vendor_read(lba, 8), 4096) != data) {
          ok[t] = 0;
        }
        // Mixes another command in between the transfers of the other threads; its result does not
        // matter here.
        none(*d, switch_area());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace ufdk::emu::test
