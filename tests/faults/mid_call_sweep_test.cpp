// One device command failing in the middle of a call, for every export group:
// export × failing command (every opcode the call sends, counted by the
// virtual drive) × position (every command of that opcode it sends), on the
// families with LUN records. Each run is judged by its result against the
// call's post-condition (1: it did what it said; 0: the state it reports, or
// its step undone) and by digests of the areas the call must not touch.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "faults/fault_drive.h"

namespace ufdk {
namespace {

using emu::Family;
using testing::FlashRegion;
using testing::kFaultPassword;
using testing::kKeptName;

// Every opcode the library sends.
constexpr uint8_t kOpcodes[] = {0xCA, 0xD4, 0xD3, 0xC0, 0xC1, 0xC4, 0xC3,
                                0xCE, 0xC5, 0xD8, 0x28, 0x2A, 0x25, 0x1B};
constexpr uint32_t kNever = 1u << 30;  // a position no call reaches: counts the commands

// True permits an area to change; the areas left false must keep their bytes whatever the call
// returns. The rows below fill it by position: hidden, CD-ROM, public, private.
struct Areas {
  bool hidden = false, cdrom = false, publicArea = false, privateArea = false;
};

class MidCall;
// One row of the sweep. By convention run gives 1 for success and 0 for failure; the rows that
// check what was read give 2 for a success with wrong data, which their judge then rejects.
struct Call {
  const char* name;
  Areas mayChange;
  std::function<void(MidCall&)> prepare;  // before the fault is armed
  std::function<int(MidCall&)> run;
  // Called with the run's result and whether the fault fired.
  std::function<void(MidCall&, int result)> judge;
};

const std::vector<Call>& calls();

// The call is an index into calls(), so the parameter stays a small value that can be copied.
struct Case {
  Family family;
  size_t call;
};

// Builds the drive once for each test and puts its image back before every run. The accessors are
// public because the functions in the call table are not members and could not reach the fixture's
// protected state.
class MidCall : public testing::FaultDriveTest, public ::testing::WithParamInterface<Case> {
 public:
  char letter() const { return data_letter(); }
  // The path is kept in paths_ so that c_str() stays valid during a library call. The reference
  // holds only until the next call of file(), which may move the vector's elements.
  const std::filesystem::path& file(const std::string& name) {
    paths_.push_back(temp_.file(name));
    return paths_.back();
  }
  emu::VirtualDrive& drive() { return *drive_; }
  const std::vector<uint8_t>& kept() const { return kept_; }

  bool private_shown() { return UFDK_IsPrivateArea(letter()) == 1; }
  // Logs out again after a successful login, so a check leaves the private part hidden. A logout
  // that fails also makes the answer false.
  bool logs_in_with(const char* password) {
    if (UFDK_LoginPrivateArea(letter(), password) != 1) return false;
    return UFDK_LogoutPrivateArea(letter()) == 1;
  }
  std::optional<std::vector<uint8_t>> stored_file(const char* name) { return stored(name); }
  std::string serial() {
    char s[64] = {};
    return UFDK_ReadSerialNumber(s, letter()) == 1 ? s : "?";
  }
  // These two hold the state just before the fault is armed; run_once refreshes them for each run.
  std::vector<uint8_t> before_block;
  std::string before_serial;

 protected:
  void SetUp() override {
    make_drive(GetParam().family);
    // A failed ASSERT in make_drive leaves only that function, so it has to be checked for here.
    if (HasFatalFailure()) return;
    // Both holders let go of the drive, this pointer and the library's attachment, before the
    // image's bytes are taken as the start of every run.
    drive_.reset();
    for (char l : attached_) UFDK_DetachDrive(l);
    image_ = temp_.file("E.img");
    start_ = testing::read_host_file(image_);
  }

  // The start again, from the image's bytes, attached at its letters.
  void restore() {
    // The old object must be gone before the file is overwritten: opening an image that is still
    // held gives back the same object, with the state of the last run.
    drive_.reset();
    for (char l : attached_) UFDK_DetachDrive(l);
    attached_.clear();
    testing::write_host_file(image_, start_);
    ASSERT_EQ(UFDK_AttachDrive('E', image_.c_str()), 1);
    attached_.push_back('E');
    std::string error;
    // Gives the controller the library is already using for this image, so faults set here act on
    // the library's commands and the counts can be read back.
    drive_ = emu::VirtualDrive::open(image_, &error);
    ASSERT_TRUE(drive_) << error;
  }

  // One run with the nth command of `opcode` failing; the commands of that
  // opcode the call sent, counted by the drive.
  uint32_t run_once(const Call& call, uint8_t opcode, uint32_t nth) {
    restore();
    if (HasFatalFailure()) return 0;
    // Runs before the fault is armed, so the commands it sends are neither counted nor failed.
    call.prepare(*this);
    // Worked out once, after prepare. The comparison below uses these same regions even when the
    // call has written a new layout.
    const auto regions = testing::regions_of(*drive_);
    const auto digest = [&](FlashRegion r) { return bytes_of(*drive_, r); };
    // Despite the name these are full copies of each area's bytes, not hashes.
    const auto hidden = digest(regions.hidden), cdrom = digest(regions.cdrom),
               pub = digest(regions.publicArea), priv = digest(regions.privateArea);
    before_block = drive_->read_ublock_sector(0);
    // Sends commands of its own, so it has to come before the fault is armed.
    before_serial = serial();
    emu::ImageFaults faults;
    faults.failure = emu::ImageFaults::Failure{opcode, nth};
    drive_->set_image_faults(faults);
    const int result = call.run(*this);
    // Read before clear_faults, which would erase what is left of the count.
    const auto left = drive_->image_faults().failure;
    // From here on no command is made to fail, so the library calls in judge show the real state
    // of the drive.
    drive_->clear_faults();
    // The drive counts down from nth: if kNever comes back as kNever - 3, the call sent three. A
    // failure that fired leaves nothing behind, and then the count is nth itself.
    const uint32_t counted = left ? nth - left->nth : nth;
    const bool fired = !left;
    // A run with kNever goes on to be judged although nothing fired: it is the check that the call
    // works without a fault.
    if (!fired && nth != kNever) return counted;  // the call sent fewer: nothing failed
    {
      SCOPED_TRACE(std::string(call.name) + " with command " + std::to_string(opcode) + " #" +
                   (nth == kNever ? std::string("none") : std::to_string(nth)) + " failing");
      const Areas& may = call.mayChange;
      // The bytes are read and compared only where the area may not change.
      EXPECT_TRUE(may.hidden || digest(regions.hidden) == hidden) << "hidden area changed";
      EXPECT_TRUE(may.cdrom || digest(regions.cdrom) == cdrom) << "CD-ROM area changed";
      EXPECT_TRUE(may.publicArea || digest(regions.publicArea) == pub) << "public area changed";
      EXPECT_TRUE(may.privateArea || digest(regions.privateArea) == priv) << "private area changed";
      if (nth == kNever) {
        EXPECT_EQ(result, 1) << "fails without a fault";
      }
      call.judge(*this, result);
    }
    return counted;
  }

  std::filesystem::path image_;
  std::vector<uint8_t> start_;
  std::vector<std::filesystem::path> paths_;
};

// The prepare step of calls that need no state beyond the restored drive.
void nothing(MidCall&) {}

std::vector<uint8_t> pattern() {
  return testing::seeded_bytes(2 * 512, 9);
}
// Sector 136 of the hidden area: eight past the store's 128 sectors, so writing there must leave
// the stored file alone.
constexpr uint32_t kPatternAt = testing::kFaultStore + 8;

// The division make_drive set up, with the same sizes, password and hint; only the label can
// differ.
UFDK_RemovablePartition same_division(const char* label) {
  UFDK_RemovablePartition p{};
  p.TotalSectors = testing::kFaultData;
  p.PrivateSectors = testing::kFaultPrivate;
  std::strcpy(p.PasswordText, kFaultPassword);
  std::strcpy(p.HintText, "hint");
  std::strcpy(p.VolumeLabel, label);
  return p;
}

// Looks for the signature 55 AA that ends a boot sector. The size check comes first, so an empty
// area gives false instead of a read past its end.
bool starts_with_volume(const std::vector<uint8_t>& area) {
  return area.size() >= 512 && area[510] == 0x55 && area[511] == 0xAA;
}

std::vector<Call> call_table() {
  static const std::vector<Call> table = {
      // The serial goes into the configuration block; the controller shows it
      // from its next reload on.
      {"UFDK_WriteSerialNumber",
       {},
       nothing,
       [](MidCall& m) { return UFDK_WriteSerialNumber("FAULTSWEEP0001", m.letter()); },
       [](MidCall& m, int r) {
         // Searched in the raw block, since asking the drive could still give the old serial. The
         // text must be there exactly when the call returned 1.
         const auto block = m.drive().read_ublock_sector(0);
         const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
         EXPECT_EQ(text.find("FAULTSWEEP0001") != std::string_view::npos, r == 1);
         if (r != 1) {
           // After a failure the whole block must be as it was, not just free of the new text.
           EXPECT_TRUE(block == m.before_block);
         }
       }},
      {"UFDK_ReadSerialNumber",
       {},
       nothing,
       [](MidCall& m) {
         char s[64] = {};
         const int r = UFDK_ReadSerialNumber(s, m.letter());
         // A success is believed only if the serial matches the one read before the fault was
         // armed.
         return r == 1 && s == m.before_serial ? 1 : (r == 1 ? 2 : 0);
       },
       [](MidCall&, int r) { EXPECT_NE(r, 2) << "a serial that is not the drive's"; }},
      {"UFDK_ChangePassword",
       {},
       nothing,
       [](MidCall& m) { return UFDK_ChangePassword(kFaultPassword, "pw9", "h9", m.letter()); },
       [](MidCall& m, int r) {
         // After a failure the old password must still open the private part; neither a half
         // change nor the new password may be left behind.
         EXPECT_TRUE(m.logs_in_with(r == 1 ? "pw9" : kFaultPassword)) << "result " << r;
       }},
      {"UFDK_CheckPassword",
       {},
       nothing,
       [](MidCall& m) { return UFDK_CheckPassword(kFaultPassword, m.letter()); },
       [](MidCall& m, int) { EXPECT_TRUE(m.logs_in_with(kFaultPassword)); }},
      {"UFDK_GetHints",
       {},
       nothing,
       [](MidCall& m) {
         char hint[40] = {};
         const int r = UFDK_GetHints(hint, 32, m.letter());
         return r == 1 && std::string(hint) != "hint" ? 2 : r;
       },
       [](MidCall&, int r) { EXPECT_NE(r, 2) << "a hint that is not the drive's"; }},
      {"UFDK_GetPasswordTriesLeft",
       {},
       nothing,
       [](MidCall& m) {
         // Starts at a value the drive does not give, so a success that leaves the output
         // unwritten is caught too.
         uint32_t tries = 99, wipes = 99;
         const int r = UFDK_GetPasswordTriesLeft(m.letter(), &tries, &wipes);
         return r == 1 && tries != 5 ? 2 : r;
       },
       [](MidCall&, int r) { EXPECT_NE(r, 2) << "tries that are not the drive's"; }},
      {"UFDK_LoginPrivateArea",
       {false, false, false, true},
       nothing,
       [](MidCall& m) { return UFDK_LoginPrivateArea(m.letter(), kFaultPassword); },
       [](MidCall& m, int r) { EXPECT_EQ(m.private_shown(), r == 1) << "result " << r; }},
      {"UFDK_LogoutPrivateArea",
       {false, false, true, true},
       [](MidCall& m) { ASSERT_EQ(UFDK_LoginPrivateArea(m.letter(), kFaultPassword), 1); },
       [](MidCall& m) { return UFDK_LogoutPrivateArea(m.letter()); },
       [](MidCall& m, int r) { EXPECT_EQ(m.private_shown(), r != 1) << "result " << r; }},
      {"UFDK_FormatDisk",
       {false, false, true, false},
       nothing,
       [](MidCall& m) { return UFDK_FormatDisk(m.letter(), 0); },
       [](MidCall& m, int r) {
         // A failed format may leave the public area half written, so only a success is checked
         // here. The other areas are compared in run_once either way.
         if (r == 1) {
           EXPECT_TRUE(
               starts_with_volume(bytes_of(m.drive(), testing::regions_of(m.drive()).publicArea)));
         }
       }},
      {"UFDK_FormatPrivateDisk",
       {false, false, false, true},
       nothing,
       [](MidCall& m) { return UFDK_FormatPrivateDisk(m.letter()); },
       [](MidCall& m, int r) {
         if (r == 1) {
           EXPECT_TRUE(
               starts_with_volume(bytes_of(m.drive(), testing::regions_of(m.drive()).privateArea)));
         }
       }},
      {"UFDK_WriteToCDROM",
       {false, true, false, false},
       nothing,
       [](MidCall& m) {
         // 32 sectors, longer than the old image of 16 and made from another seed, so old contents
         // cannot pass for new ones.
         testing::write_host_file(m.file("new.iso"), testing::seeded_bytes(32 * 512, 3));
         return UFDK_WriteToCDROM(m.file("new.iso").c_str(), 0, 'E');
       },
       [](MidCall& m, int r) {
         // A failed burn may leave any mixture in the CD-ROM area; nothing is asked of it then.
         if (r == 1) {
           EXPECT_TRUE(m.drive().read_flash(testing::regions_of(m.drive()).cdrom.first, 32) ==
                       testing::seeded_bytes(32 * 512, 3));
         }
       }},
      {"UFDK_WriteHiddenAreaSectors",
       {true, false, false, false},
       nothing,
       [](MidCall& m) {
         return UFDK_WriteHiddenAreaSectors(pattern().data(), kPatternAt, 2, m.letter());
       },
       [](MidCall& m, int r) {
         if (r == 1) {
           EXPECT_TRUE(m.drive().read_flash(kPatternAt, 2) == pattern());
         }
         // Asked for after success and failure alike, because the write lies outside the store.
         EXPECT_TRUE(m.stored_file(kKeptName) == m.kept()) << "the stored file";
       }},
      {"UFDK_ReadHiddenAreaSectors",
       {},
       nothing,
       [](MidCall& m) {
         std::vector<uint8_t> read(4 * 512);
         const int r = UFDK_ReadHiddenAreaSectors(read.data(), 0, 4, m.letter());
         // On these families the hidden area begins at flash sector 0, so its sector numbers can
         // be used for the flash directly.
         return r == 1 && read != m.drive().read_flash(0, 4) ? 2 : r;
       },
       [](MidCall&, int r) { EXPECT_NE(r, 2) << "sectors that are not the hidden area's"; }},
      {"UFDK_WriteDataToHidden (new)",
       {true, false, false, false},
       nothing,
       [](MidCall& m) {
         testing::write_host_file(m.file("new"), testing::seeded_bytes(2500, 4));
         return static_cast<int>(
             UFDK_WriteDataToHidden(m.file("new").c_str(), "new", 1, m.letter(), nullptr));
       },
       [](MidCall& m, int r) {
         EXPECT_TRUE(m.stored_file(kKeptName) == m.kept()) << "the file beside it";
         const auto back = m.stored_file("new");
         // The new file must be stored whole after a success and not be readable at all after a
         // failure.
         if (r == 1) {
           EXPECT_TRUE(back == testing::seeded_bytes(2500, 4));
         }
         if (r != 1) {
           EXPECT_FALSE(back) << "a store call that failed left the file stored";
         }
       }},
      {"UFDK_WriteDataToHidden (replace)",
       {true, false, false, false},
       nothing,
       [](MidCall& m) {
         // Differs from the kept file in length and seed, so what the name reads back shows which
         // copy it is.
         testing::write_host_file(m.file("new"), testing::seeded_bytes(4000, 5));
         return static_cast<int>(
             UFDK_WriteDataToHidden(m.file("new").c_str(), kKeptName, 1, m.letter(), nullptr));
       },
       [](MidCall& m, int r) {
         const auto back = m.stored_file(kKeptName);
         // The replacement's last step wipes the old copy: when that fails the
         // call says so, with the new copy already the one the name reads.
         if (r != 1 && back == testing::seeded_bytes(4000, 5)) return;
         // Otherwise the name must give one whole file: the new copy after success, the old one
         // after failure. Nothing readable, or a mixture, fails.
         EXPECT_TRUE(back == (r == 1 ? testing::seeded_bytes(4000, 5) : m.kept()))
             << "result " << r << "; the name reads back "
             << (!back              ? "as nothing"
                 : back == m.kept() ? "as the old copy"
                                    : "as the new copy");
       }},
      {"UFDK_ReadDataFromHidden",
       {},
       [](MidCall& m) { testing::write_host_file(m.file("target"), std::vector<uint8_t>(100, 7)); },
       [](MidCall& m) {
         return static_cast<int>(
             UFDK_ReadDataFromHidden(m.file("target").c_str(), kKeptName, 1, m.letter(), nullptr));
       },
       [](MidCall& m, int r) {
         // The target held 100 bytes of 7 before the call. A failed read must leave exactly those,
         // not an empty or shortened file.
         const auto target = testing::read_host_file(m.file("target"));
         EXPECT_TRUE(target == (r == 1 ? m.kept() : std::vector<uint8_t>(100, 7)))
             << "result " << r << ", target of " << target.size() << " bytes";
         // Looks through the whole folder, so a leftover is found whatever follows "target.part"
         // in its name.
         for (const auto& e : std::filesystem::directory_iterator(m.file("target").parent_path()))
           EXPECT_EQ(e.path().filename().string().find("target.part"), std::string::npos)
               << "a partial copy left behind: " << e.path();
       }},
      {"UFDK_DeleteDataInHidden",
       {true, false, false, false},
       nothing,
       [](MidCall& m) {
         return static_cast<int>(UFDK_DeleteDataInHidden(kKeptName, 1, m.letter(), nullptr));
       },
       [](MidCall& m, int r) {
         if (r == 1) {
           // 36 is the answer expected for a name that is no longer stored, not a size in sectors.
           EXPECT_EQ(UFDK_GetFileSize(kKeptName, 0, m.letter()), 36u);
         }
         // A delete wipes the file's sectors after its entry is marked: a wipe
         // that fails is a failed delete although the name is already gone.
         if (r != 1 && UFDK_GetFileSize(kKeptName, 0, m.letter()) != 36u) {
           // While the name can still be found its contents must be complete: the entry has to go
           // before any sector is wiped.
           EXPECT_TRUE(m.stored_file(kKeptName) == m.kept()) << "a failed delete damaged the file";
         }
       }},
      {"UFDK_GetDataList",
       {},
       nothing,
       [](MidCall& m) {
         uint8_t names[64] = {};
         const int r = UFDK_GetDataList(names, sizeof names, m.letter());
         // The store holds one file, so the list must begin with its name and end there.
         return r == 1 && std::strcmp(reinterpret_cast<char*>(names), kKeptName) != 0 ? 2 : r;
       },
       [](MidCall&, int r) { EXPECT_NE(r, 2) << "names that are not the store's"; }},
      {"UFDK_GetFileSize",
       {},
       nothing,
       [](MidCall& m) {
         const uint32_t sectors = UFDK_GetFileSize(kKeptName, 0, m.letter());
         // Sizes come in sectors: 3000 bytes do not fit in 5 (2560), so they take 6 (3072).
         if (sectors == 6) return 1;  // 3000 bytes
         // The three highest values and 33 are taken as reported failures; any other number would
         // be a wrong size passed off as an answer.
         return sectors >= 0xFFFFFFFDu || sectors == 33 ? 0 : 2;
       },
       [](MidCall&, int r) { EXPECT_NE(r, 2) << "a size that is not the file's"; }},
      {"UFDK_InitHidden",
       {true, false, false, false},
       nothing,
       [](MidCall& m) { return UFDK_InitHidden(testing::kFaultStore, m.letter()); },
       [](MidCall& m, int r) {
         uint8_t names[64] = {};
         if (r == 1) {
           // The new store must be empty: the list call returns 0 where it returned 1 with the
           // kept file.
           EXPECT_EQ(UFDK_GetDataList(names, sizeof names, m.letter()), 0);
         }
       }},
      {"UFDK_SettingPartitionSize",
       {true, true, true, true},
       nothing,
       [](MidCall& m) {
         // Asks for the CD-ROM and hidden sizes the drive already has. Every area may change, so
         // the judge rests on the configuration block and the layout read back.
         return UFDK_SettingPartitionSize(testing::kFaultCdrom, 0, testing::kFaultHidden,
                                          m.letter());
       },
       [](MidCall& m, int r) {
         // A changed block tells that the layout was written before the failure. With the block
         // unchanged, the call stopped earlier and there is no new layout to check.
         if (r != 1 && m.drive().read_ublock_sector(0) != m.before_block) {
           // A step after the layout write failed: the layout asked for is in place.
           uint32_t publicSize = 0, cdrom = 0, hidden = 0;
           ASSERT_EQ(UFDK_GetPartitionSize(&publicSize, &cdrom, &hidden, m.letter()), 1);
           EXPECT_EQ(hidden, testing::kFaultHidden);
         }
       }},
      {"UFDK_SetRemovableDrivePartitions",
       {false, false, true, true},
       nothing,
       [](MidCall& m) {
         // Same sizes with a new label, so the regions stay where they were while the call still
         // writes its division.
         const auto first = same_division("AGAIN");
         const UFDK_RemovablePartition second{};
         return UFDK_SetRemovableDrivePartitions(&first, &second, m.letter());
       },
       [](MidCall& m, int r) {
         if (r != 1 && m.drive().read_ublock_sector(0) != m.before_block) {
           // A step after the layout write failed: the division asked for is in place.
           uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
           ASSERT_EQ(UFDK_GetRemovableDrivePartitions(&lun0, &lun0Private, &lun1, &lun1Private,
                                                      m.letter()),
                     1);
           // The layout must be readable and whole after a later step failed, with the private
           // part at the size asked for.
           EXPECT_EQ(lun0Private, testing::kFaultPrivate);
         }
         // Read through the library, so this also shows that the store can still be found after
         // the division.
         EXPECT_TRUE(m.stored_file(kKeptName) == m.kept()) << "the stored file";
       }},
  };
  return table;
}

// Built on first use and then shared, so the test and the parameter list index the same rows.
const std::vector<Call>& calls() {
  static const std::vector<Call> table = call_table();
  return table;
}

// For each opcode a first run without a failure counts the commands, then one run follows for each
// position. A call that sends an opcode three times takes four runs; an opcode it never sends
// takes only the counting run.
TEST_P(MidCall, EveryFailingCommandGivesTheTrueOutcome) {
  const Call& call = calls()[GetParam().call];
  uint32_t runs = 0;
  for (const uint8_t opcode : kOpcodes) {
    const uint32_t sent = run_once(call, opcode, kNever);
    // A fatal failure inside run_once ends only that function. Going on with a drive that could
    // not be restored would give misleading results.
    if (HasFatalFailure()) return;
    for (uint32_t nth = 1; nth <= sent; ++nth, ++runs) {
      run_once(call, opcode, nth);
      if (HasFatalFailure()) return;
    }
  }
  std::cout << call.name << ": " << runs << " runs\n";
}

// Only the families for which make_drive also sets up a CD-ROM, since the table writes to one and
// expects the hidden area at the start of the flash.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Family f : {Family::TV7122, Family::TV7126, Family::TV7140AB})
    for (size_t i = 0; i < calls().size(); ++i) cases.push_back({f, i});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Exports, MidCall, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           std::string name = std::string(emu::family_name(p.param.family)) + "_" +
                                              calls()[p.param.call].name;
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "UFDK_WriteDataToHidden (new)" ends up as
                           // "UFDK_WriteDataToHidden__new_". Names must also stay unique after
                           // this.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace ufdk
