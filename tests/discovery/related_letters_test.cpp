// The other letter of a device, over emulated devices.
#include <gtest/gtest.h>

#include <vector>

#include "discovery_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

class RelatedLetter : public DiscoveryTest {};

TEST_F(RelatedLetter, DiskAndCdromOfOneDeviceNameEachOther) {
  attach_example();
  EXPECT_EQ(UFDK_GetRelatedLetter('F'), 'G');
  EXPECT_EQ(UFDK_GetRelatedLetter('G'), 'F');
  EXPECT_EQ(UFDK_CheckRemovalArrival('F'), 1);
  EXPECT_EQ(UFDK_CheckRemovalArrival('G'), 1);
  EXPECT_EQ(UFDK_GetRelatedLetter('g'), 'F');
}

TEST_F(RelatedLetter, ALetterAloneIsItsOwnRelatedLetter) {
  attach('F', device(emu::Family::TV7122, "ALONE"));
  attach('K', device(emu::Family::TV7126, "OTHER", 0, true));
  EXPECT_EQ(UFDK_GetRelatedLetter('F'), 'F');
  EXPECT_EQ(UFDK_CheckRemovalArrival('F'), 0);
  EXPECT_EQ(UFDK_CheckRemovalArrival('f'), 0);
  // Without a related letter the answer is the letter as given.
  EXPECT_EQ(UFDK_GetRelatedLetter('f'), 'f');
}

TEST_F(RelatedLetter, ALetterWithoutADriveAnswersZero) {
  attach_example();
  EXPECT_EQ(UFDK_GetRelatedLetter('Q'), 0);
  EXPECT_EQ(UFDK_CheckRemovalArrival('Q'), 0);
}

TEST_F(RelatedLetter, AWriteProtectedDiskFirstAmongItsLettersFindsItself) {
  attach_disk_and_cdrom('K', "SERIALKL", true);  // K protected disk, L its CD-ROM
  EXPECT_EQ(UFDK_GetRelatedLetter('K'), 'K');
  EXPECT_EQ(UFDK_CheckRemovalArrival('K'), 0);
  EXPECT_EQ(UFDK_GetRelatedLetter('L'), 'K');
}

TEST_F(RelatedLetter, AnUnreadableSerialMatchesEveryScannedDrive) {
  emu::CreateOptions unknown = options_for(emu::Family::TV7122);
  unknown.fwVersion = 0x12345678;  // no family: no serial number to read
  attach('D', unknown);
  EXPECT_EQ(UFDK_GetRelatedLetter('D'), 'D');  // nothing scanned
  attach_example();                            // F disk, G CD-ROM, K protected
  EXPECT_EQ(UFDK_GetRelatedLetter('D'), 'G');  // the first kind other than 3
}

}  // namespace
}  // namespace ufdk::testing
