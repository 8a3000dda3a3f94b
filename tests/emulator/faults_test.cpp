// Injected faults, handle counting and one controller per image.
#include <thread>

#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// The fault counts commands that match both opcode and subcode. The first write passes, the read
// with subcode 0x07 is not counted, and the write to 3001 is the second match.
TEST_F(DriveTest, NthMatchingCommandFailsAndDoesNothing) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  d->fail_nth_command(0xD8, 2, 0x08, 1117);
  ASSERT_TRUE(out(*d, vendor_write(3000, 1), pattern(1, 1)));
  ASSERT_TRUE(in(*d, vendor_read(3000, 1), 512)) << "another subcode is not counted";
  Bytes data = pattern(1, 2);
  // Calls execute directly because the out helper reports success or failure but drops the error
  // code.
  const CommandResult second = d->execute(0, vendor_write(3001, 1), DataDirection::Out, data);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, 1117u);
  // The sector still holds the zeros of a new image, so the command failed before storing
  // anything.
  EXPECT_EQ(d->read_flash(3001, 1), Bytes(512, 0));
  // The fault fires once: the same write goes through when repeated.
  EXPECT_TRUE(out(*d, vendor_write(3001, 1), pattern(1, 2)));
}

TEST_F(DriveTest, PowerCutStopsWritesMidTransfer) {
  CreateOptions o = options(Family::TV7122);
  o.usb1 = true;
  auto d = make(o);
  ASSERT_TRUE(d);
  // The count is in sectors, not commands. Of the five written below, 4000 to 4002 land and 4003
  // and 4004 do not, and the command as a whole fails.
  d->cut_power_after_sector_writes(3);
  const Bytes data = pattern(5, 7);
  EXPECT_FALSE(out(*d, vendor_write(4000, 5), data));
  EXPECT_EQ(d->read_flash(4000, 3), Bytes(data.begin(), data.begin() + 3 * 512));
  EXPECT_EQ(d->read_flash(4003, 2), Bytes(1024, 0));
  // The allowance was used up by the transfer before, so even a single sector is refused,
  // whichever write command carries it.
  EXPECT_FALSE(out(*d, write_abs(256 + 8, 1), pattern(1, 1))) << "raw writes too";
  EXPECT_TRUE(in(*d, vendor_read(4000, 5), data.size())) << "reads go on";
  d->clear_faults();
  EXPECT_TRUE(out(*d, vendor_write(4003, 2), pattern(2, 8)));
}

// The image's faults outlive the object that set them: the next open takes
// them, follows them and writes the counts left back.
TEST_F(DriveTest, ImageFaultsAreTakenByTheNextOpenAndKeepTheirCounts) {
  {
    // The inner scopes matter. Each one releases its drive at the end, so that the next open has
    // to take the faults from the image and does not get the live object back.
    auto d = make(options(Family::TV7122));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->image_faults(), ImageFaults{}) << "a new image has none";
    ImageFaults f;
    f.cutAfterWrites = 3;
    // Opcode 0xCA, to fail on the second match from now.
    f.failure = ImageFaults::Failure{0xCA, 2};
    ASSERT_TRUE(d->set_image_faults(f));
  }
  std::string error;
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    ASSERT_TRUE(in(*d, cdb({0xCA}), 512));
    // The stored number counts down: it was 2, and one matching command leaves 1.
    EXPECT_EQ(d->image_faults().failure, (ImageFaults::Failure{0xCA, 1}));
    EXPECT_FALSE(in(*d, cdb({0xCA}), 512)) << "the second identification fails";
    EXPECT_FALSE(d->image_faults().failure) << "a failure is spent once it fired";
    EXPECT_TRUE(out(*d, vendor_write(4000, 2), pattern(2, 1)));
    // Two sectors were written out of an allowance of three.
    EXPECT_EQ(d->image_faults().cutAfterWrites, 1u);
  }
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    // One write is left for two sectors, so 4002 still lands and 4003 is lost.
    EXPECT_FALSE(out(*d, vendor_write(4002, 2), pattern(2, 2)));
    EXPECT_EQ(d->read_flash(4003, 1), Bytes(512, 0)) << "the write past the cut is lost";
    // A count of 0 is a state of its own: the power is off. It must stay apart from having no cut
    // set, or the next open would accept writes again.
    EXPECT_EQ(d->image_faults().cutAfterWrites, 0u);
  }
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    EXPECT_FALSE(out(*d, vendor_write(4010, 1), pattern(1, 3))) << "the power stays off";
    // Clears the faults in the image as well, as the open below shows by finding none.
    d->clear_faults();
  }
  auto d = VirtualDrive::open(image(), &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->image_faults(), ImageFaults{});
  EXPECT_TRUE(out(*d, vendor_write(4010, 1), pattern(1, 3)));
}

TEST_F(DriveTest, HostileAnswerOverlaysTheData) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  // Arguments in order: opcode, which match, replacement bytes, offset of the first one, subcode.
  // Bytes 1 and 2 of the first status answer become 0xFF.
  d->answer_nth_command_with(0xD8, 1, {0xFF, 0xFF}, 1, 0x02);
  const auto hostile = in(*d, lun_status(), 512);
  EXPECT_EQ(hostile->at(1), 0xFF);
  EXPECT_EQ(hostile->at(2), 0xFF);
  // This second status command is past the first match and brings the unaltered answer, which
  // makes it the reference for the bytes outside the overlay.
  EXPECT_EQ(hostile->at(8), in(*d, lun_status(), 512)->at(8)) << "the rest is the true answer";
  EXPECT_EQ(in(*d, lun_status(), 512)->at(1), 0);
}

TEST_F(DriveTest, OneControllerPerImageAndHandleCount) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  std::string error;
  auto same = VirtualDrive::open(image(), &error);
  // Both pointers refer to one object, so handle count and eject veto set through one are seen
  // through the other.
  EXPECT_EQ(same.get(), d.get());
  d->handle_opened();
  d->handle_opened();
  d->handle_closed();
  EXPECT_EQ(same->open_handles(), 1);
  d->handle_closed();
  // The third close for two opens. The count stops at 0, as a negative one would make the next
  // open look like none.
  d->handle_closed();
  EXPECT_EQ(same->open_handles(), 0) << "a close without an open counts nothing";
  d->set_eject_veto(true);
  EXPECT_TRUE(same->eject_veto());
}

// Threads write and read back their own sectors while all of them switch the shown area of the one
// drive. Failures are noted in ok and checked once the threads have ended.
TEST_F(DriveTest, ConcurrentCommandsKeepTheirData) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 1);  // one element per thread
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50; ++i) {
        // Threads start 1000 sectors apart and cover 50 * 8 = 400 each, so their ranges do not
        // meet.
        const uint32_t lba = 10000 + static_cast<uint32_t>(t) * 1000 + i * 8;
        // The seeds run from 0 to 199 without repeating, so data from another thread or an earlier
        // round does not pass as the expected data.
        const Bytes data = pattern(8, static_cast<uint8_t>(t * 50 + i));
        if (!out(*d, vendor_write(lba, 8), data) || in(*d, vendor_read(lba, 8), 4096) != data) {
          ok[t] = 0;
        }
        // Vendor addresses are flash sectors on this family, so a switch between a write and its
        // read must not move the data.
        none(*d, switch_area());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace ufdk::emu::test
