/*
 * Sets up one drive from a recipe in a fixed order of steps, stops at the first that fails and
 * returns a record of each step it ran. A DriveWork object carries what one step leaves for a
 * later one, such as the sector count that partitions works out for luns. A step returns an
 * outcome or throws, and run_step turns either into a record and tells the observer. The library's
 * trace lines are gathered per thread for the failure texts, which needs install_trace_capture to
 * have run first.
 */
#include "provision_drive.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>

#include "../secrets.h"
#include "cdrom_node.h"
#include "digest.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::tool::provision {
namespace {

// A step that cannot go on; what stops the drive.
struct StepFailed {
  std::string detail;
};

// A skipped step counts as a success, and the run goes on.
struct StepOutcome {
  bool skipped = false;
  std::string detail;
};

// One pointer per thread, so drives set up at the same time do not mix their lines. It is null
// outside DriveWork::run, and collect_trace then drops what it is given.
thread_local std::vector<std::string>* traceLines = nullptr;

void collect_trace(const char* line, void*) {
  if (traceLines != nullptr && line != nullptr) traceLines->emplace_back(line);
}

// What the library said during the step, one line, for the report.
std::string trace_summary(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    // A copy, because the line ends are cut off; "a\n", "\r\n" and "b" together give "a; b".
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.empty()) continue;
    text += (text.empty() ? "" : "; ") + l;
  }
  return text;
}

// StepFailed is no std::exception, so run_step catches it separately and adds the library's lines
// to its text.
[[noreturn]] void fail(const std::string& detail) {
  throw StepFailed{detail};
}

class DriveWork {
 public:
  // The inputs, the recipe and the observer are held by reference and must outlive this object;
  // inputs.recipe must not be null. The job is copied.
  DriveWork(const RunInputs& inputs, const DriveJob& job, const StepObserver& observe)
      : in_(inputs), recipe_(*inputs.recipe), job_(job), observe_(observe) {
    result_.job = job;
  }

  using Step = StepOutcome (DriveWork::*)();

  // The steps in their order; status displays count them.
  static const std::vector<std::pair<const char*, Step>>& steps() {
    // The order carries meaning. Identity and serial are written before the division, whose reload
    // makes them show; partitions leaves the sector count that luns divides; verify reads back
    // what the others wrote and so comes last.
    static const std::vector<std::pair<const char*, Step>> table = {
        {"identity", &DriveWork::identity},     {"serial", &DriveWork::serial},
        {"partitions", &DriveWork::partitions}, {"luns", &DriveWork::luns},
        {"format", &DriveWork::format},         {"cdrom", &DriveWork::cdrom},
        {"store", &DriveWork::store},           {"verify", &DriveWork::verify},
    };
    return table;
  }

  DriveResult run() {
    std::vector<std::string> lines;
    // Points at a local, so it is cleared again before this method returns.
    traceLines = &lines;
    for (const auto& [name, step] : steps()) {
      // Steps after a failed one get no record at all.
      if (!run_step(name, step, lines)) break;
    }
    traceLines = nullptr;
    // An empty failedStep is the sign of success; run_step sets it in both of its failure
    // branches.
    result_.passed = result_.failedStep.empty();
    return result_;
  }

 private:
  bool run_step(const char* name, Step step, std::vector<std::string>& lines) {
    StepRecord record;
    record.name = name;
    // The observer hears of each step twice: here, before the result is known, and again with the
    // finished record.
    observe_(job_, record);
    // Leaves only this step's lines, which both the failure text and refused_by_layout count on.
    lines.clear();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
      const StepOutcome outcome = (this->*step)();
      record.result = outcome.skipped ? "skipped" : "ok";
      record.detail = outcome.detail;
    } catch (const StepFailed& failure) {
      ok = false;
      record.result = "failed";
      record.detail = failure.detail;
      const std::string said = trace_summary(lines);
      if (!said.empty()) record.detail += " (library: " + said + ")";
      result_.failedStep = name;
      result_.error = record.detail;
    } catch (const std::exception& e) {
      // Anything else (a host file, memory) stops this drive, not the run.
      ok = false;
      record.result = "failed";
      record.detail = e.what();
      result_.failedStep = name;
      result_.error = record.detail;
    }
    record.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    result_.steps.push_back(record);
    observe_(job_, record);
    return ok;
  }

  bool has_cdrom() const { return recipe_.cdromImage.has_value(); }
  char first_letter() const { return job_.letter; }
  // The letter of data LUN i once the drive shows the recipe's division.
  char data_letter(size_t i) const {
    // With a CD-ROM and the job at E, the CD-ROM is E, data LUN 0 is F and LUN 1 is G. Without
    // one, the data LUNs are E and F. It holds only after the division; the steps before that use
    // first_letter.
    return static_cast<char>(job_.letter + (has_cdrom() ? 1 : 0) + static_cast<int>(i));
  }
  std::string letter_text(char letter) const { return std::string(1, letter) + ":"; }

  StepOutcome identity() {
    if (!recipe_.identity) return {true, "the recipe sets no identity"};
    const IdentityRecipe& id = *recipe_.identity;
    UFDK_SysInfo info{};
    const auto put = [](char* field, size_t size, const std::string& text) {
      // Copies at most size - 1 bytes into a zeroed field, so the last byte stays zero and ends
      // the text; a longer text is cut.
      std::memcpy(field, text.data(), std::min(text.size(), size - 1));
    };
    put(info.VidText, sizeof info.VidText, id.vid);
    put(info.PidText, sizeof info.PidText, id.pid);
    put(info.VendorText, sizeof info.VendorText, id.vendor);
    put(info.ProductText, sizeof info.ProductText, id.product);
    put(info.RevisionText, sizeof info.RevisionText, id.revision);
    if (UFDK_UpdateSysInfo(&info, first_letter()) == 1) {
      // Tells verify_identity that there is something to compare; on a drive that refuses the
      // identity it stays false.
      identitySet_ = true;
      return {};
    }
    // Families whose block holds other fields at the identity offsets refuse
    // the identity as a whole; their drives keep the identity they have.
    if (refused_by_layout())
      return {true, "this drive's configuration block keeps no identity texts"};
    fail("the identity was not stored");
  }

  // Knows the refusal by the wording of the library's trace line. If that wording changes, or no
  // trace is captured, the step fails where it would have been skipped.
  bool refused_by_layout() const {
    return traceLines != nullptr &&
           std::any_of(traceLines->begin(), traceLines->end(), [](const std::string& line) {
             return line.find("block layout holds other fields") != std::string::npos;
           });
  }

  StepOutcome serial() {
    if (job_.serial.empty()) return {true, "the recipe gives no serial"};
    if (UFDK_WriteSerialNumber(job_.serial.c_str(), first_letter()) != 1)
      fail("the serial number was not stored");
    return {false, job_.serial + " (served after the division's reload)"};
  }

  // The hidden area and the CD-ROM (whose reload also brings in the identity
  // and serial), and the space the data LUNs then have.
  StepOutcome partitions() {
    // The first division leaves no spare and shows how much data space remains. If all LUNs have
    // fixed sizes, the surplus is then given away as spare in a second one: with 1000000 data
    // sectors and LUNs of 300000 and 500000, the spare is 200000 and lunSectors_ 800000.
    divide(0);
    const uint64_t dataSectors = data_space();
    uint64_t fixed = 0;
    // A LUN without a size counts as one sector, the least it could get.
    for (const auto& lun : recipe_.luns) fixed += lun.sectors.value_or(1);
    if (fixed > dataSectors)
      fail("the drive is too small for the recipe's division: " + std::to_string(dataSectors) +
           " data sectors beside the hidden area and the CD-ROM, the LUNs need " +
           std::to_string(fixed));
    // Only the last LUN is asked whether it takes the rest. The recipe must have at least one LUN,
    // since back() on an empty vector is undefined.
    const bool rest = !recipe_.luns.back().sectors;
    if (!rest && fixed < dataSectors) divide(static_cast<uint32_t>(dataSectors - fixed));
    lunSectors_ = rest ? static_cast<uint32_t>(dataSectors) : static_cast<uint32_t>(fixed);
    return {false, std::to_string(lunSectors_) + " data sectors"};
  }

  // The data LUNs with their labels, private parts and passwords.
  StepOutcome luns() {
    // The labels a division formats with are the calling thread's own, so
    // drives on other threads divide at the same time.
    divide_luns(lunSectors_);
    if (job_.usbInterface) attach_drive(job_);  // LUNs the kernel shows anew
    return {};
  }

  void divide(uint32_t spare) {
    if (UFDK_SettingPartitionSize(recipe_.cdromSectors, spare, recipe_.hiddenSectors,
                                  first_letter()) != 1)
      fail("the drive was not divided (hidden area " + std::to_string(recipe_.hiddenSectors) +
           ", CD-ROM " + std::to_string(recipe_.cdromSectors) + ", spare " + std::to_string(spare) +
           " sectors)");
    // The kernel may show the LUNs under other nodes after the division, so they are looked up and
    // attached anew.
    if (job_.usbInterface) attach_drive(job_);
  }

  uint64_t data_space() {
    uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
    if (UFDK_GetRemovableDrivePartitions(&lun0, &lun0Private, &lun1, &lun1Private,
                                         data_letter(0)) != 1)
      fail("the data LUN does not show at " + letter_text(data_letter(0)) + " after the division");
    // Widened before the addition, so two 32-bit counts cannot overflow. The private counts are
    // read but not added.
    return uint64_t{lun0} + lun1;
  }

  void divide_luns(uint32_t dataSectors) {
    // Room for two LUNs, the most this code can divide. With a single LUN the second record stays
    // all zero and is still passed on.
    UFDK_RemovablePartition records[2] = {};
    struct Wipe {
      // The destructor also runs when fail throws, so the passwords and hints are wiped from the
      // stack on every way out.
      UFDK_RemovablePartition* r;
      ~Wipe() {
        for (int i = 0; i < 2; ++i) {
          wipe_field(r[i].PasswordText);
          wipe_field(r[i].HintText);
        }
      }
    } wipe{records};
    uint32_t left = dataSectors;
    const auto privates = recipe_.private_luns();
    for (size_t i = 0; i < recipe_.luns.size(); ++i) {
      const LunRecipe& lun = recipe_.luns[i];
      UFDK_RemovablePartition& r = records[i];
      // A LUN without a size takes what is left: from 1000000 sectors, 300000 for LUN 0 leave
      // 700000 for LUN 1.
      r.TotalSectors = lun.sectors.value_or(left);
      left -= r.TotalSectors;
      r.PrivateSectors = lun.privateSectors;
      // Equal is refused too: the public part needs at least one sector.
      if (r.PrivateSectors >= r.TotalSectors)
        fail("LUN " + std::to_string(i) + " gets " + std::to_string(r.TotalSectors) +
             " sectors, no more than its private part");
      std::memcpy(r.VolumeLabel, lun.label.data(), std::min(lun.label.size(), kLabelLength));
      const auto at = std::find(privates.begin(), privates.end(), i);
      if (at == privates.end()) continue;
      // Secrets are numbered by private LUN, not by LUN: if only LUN 1 is private, its secret is
      // number 0. A missing one makes at() throw, which run_step records as a failure.
      const LunSecret& secret = in_.secrets.at(static_cast<size_t>(at - privates.begin()));
      std::memcpy(r.PasswordText, secret.password->data(),
                  std::min(secret.password->size(), kPasswordLength));
      std::memcpy(r.HintText, secret.hint->data(), std::min(secret.hint->size(), kHintLength));
    }
    if (UFDK_SetRemovableDrivePartitions(&records[0], &records[1], data_letter(0)) != 1)
      fail("the data LUNs were not divided");
    // The export answers 1 even when a password was not stored: ask.
    for (const size_t i : privates)
      if (UFDK_CheckPasswdExist(data_letter(i)) != 1)
        fail("the password of LUN " + std::to_string(i) + " was not stored");
  }

  StepOutcome format() {
    if (!recipe_.format) return {true, "the recipe asks for no format"};
    for (size_t i = 0; i < recipe_.luns.size(); ++i) {
      const char letter = data_letter(i);
      if (UFDK_FormatDisk(letter, 0) != 1) fail("cannot format " + letter_text(letter));
      // The second argument picks the area, 0 for the public and 1 for the private one, which is
      // formatted only where the recipe gives it sectors.
      if (recipe_.luns[i].privateSectors != 0 && UFDK_FormatDisk(letter, 1) != 1)
        fail("cannot format the private area of " + letter_text(letter));
      char label[16] = {}, fileSystem[16] = {};
      if (UFDK_GetVolumeInfo(letter, label, sizeof label, fileSystem, sizeof fileSystem) != 1)
        fail(letter_text(letter) + " shows no volume after the format");
      // Sets the label only where the format left a different one.
      if (recipe_.luns[i].label != label &&
          UFDK_SetVolumeLabel(letter, recipe_.luns[i].label.c_str()) != 1)
        fail("cannot label " + letter_text(letter));
    }
    return {};
  }

  StepOutcome cdrom() {
    if (!has_cdrom()) return {true, "the recipe has no CD-ROM"};
    if (UFDK_WriteToCDROM(recipe_.cdromImage->string().c_str(), 0, first_letter()) != 1)
      fail("the image was not written to the CD-ROM area");
    // The image is already written at this point, so a drive that does not read it anew gets a
    // note and not a failure.
    if (UFDK_RefreshCDROM(first_letter()) != 1)
      return {false, "written; " + letter_text(first_letter()) + " was not read anew"};
    return {};
  }

  StepOutcome store() {
    if (recipe_.hiddenFiles.empty()) return {true, "the recipe has no hidden files"};
    const char letter = data_letter(0);
    // The store is created on data LUN 0 before any file goes in; verify_hidden_files reads from
    // the same letter.
    if (UFDK_InitHidden(recipe_.storeSectors, letter) != 1) fail("the store was not created");
    for (const HiddenFile& file : recipe_.hiddenFiles)
      if (UFDK_WriteDataToHidden(file.source.string().c_str(), file.name.c_str(), 1, letter,
                                 nullptr) != 1)
        fail("cannot store " + file.name);
    return {false, std::to_string(recipe_.hiddenFiles.size()) + " files"};
  }

  StepOutcome verify() {
    // The private parts come last because checking them logs in and out; the public volumes are
    // looked at before that.
    verify_serial();
    verify_identity();
    verify_cdrom();
    verify_hidden_files();
    if (recipe_.format) verify_volumes();
    verify_private_parts();
    return {};
  }

  // The USB IDs as the controller serves them after the reload.
  void verify_identity() {
    if (!identitySet_) return;
    char vid[8] = {}, pid[8] = {};
    if (UFDK_GetSysInfo(data_letter(0), vid, pid) != 1) fail("the USB IDs cannot be read");
    // Compares the IDs as hexadecimal numbers, so "090C" equals "90c". An ID the recipe leaves
    // empty matches anything, while an empty answer from the drive matches no wanted ID.
    const auto same = [](const std::string& want, const char* got) {
      if (want.empty()) return true;
      return *got != '\0' &&
             std::strtoul(want.c_str(), nullptr, 16) == std::strtoul(got, nullptr, 16);
    };
    if (!same(recipe_.identity->vid, vid) || !same(recipe_.identity->pid, pid))
      fail(std::string("the USB IDs read back as ") + vid + ":" + pid);
  }

  void verify_serial() {
    if (job_.serial.empty()) return;
    char serial[32] = {};
    if (UFDK_ReadSerialNumber(serial, data_letter(0)) != 1)
      fail("the serial number cannot be read");
    // Kept before the comparison, so the result holds the serial that was read even when it is the
    // wrong one.
    result_.verification.serial = serial;
    if (job_.serial != serial)
      fail(std::string("the serial number reads back as '") + serial + "', not " + job_.serial);
  }

  // The area as the controller holds it: the image file of a virtual drive
  // read at the CD-ROM's place, or the CD-ROM LUN the kernel shows.
  void verify_cdrom() {
    if (!has_cdrom()) return;
    std::error_code ec;
    // A regular file as target means a virtual drive; anything else is read through the kernel.
    result_.verification.cdromSha256 = std::filesystem::is_regular_file(job_.target, ec)
                                           ? virtual_cdrom_digest()
                                           : device_cdrom_digest();
    if (result_.verification.cdromSha256 != in_.imageSha256)
      fail("the CD-ROM area does not hold the image");
  }

  std::string virtual_cdrom_digest() {
    std::string error;
    const auto drive = emu::VirtualDrive::open(job_.target, &error);
    if (!drive) fail("cannot open " + job_.target + " to read the CD-ROM area back: " + error);
    const auto luns = drive->luns();
    const auto cd = std::find_if(luns.begin(), luns.end(), [](const auto& l) { return l.cdrom; });
    if (cd == luns.end() || cd->publicSectors < recipe_.cdromSectors)
      fail("the drive shows no CD-ROM area of " + std::to_string(recipe_.cdromSectors) +
           " sectors");
    // In pieces: eight drives' areas at once need not sit in memory.
    constexpr uint32_t kPieceSectors = 2048;
    Sha256 digest;
    // Counts the image's bytes, not the area's: the area may be larger, and its tail must stay out
    // of the digest. An image of 1500000 bytes uses all 1048576 bytes of the first piece and
    // 451424 of the second.
    uint64_t left = recipe_.cdromImageBytes;
    for (uint32_t at = 0; left != 0; at += kPieceSectors) {
      // The last piece is cut at the end of the area, so nothing beyond the CD-ROM is read.
      const uint32_t count = std::min(kPieceSectors, recipe_.cdromSectors - at);
      const std::vector<uint8_t> piece = drive->read_flash(cd->start + at, count);
      // An empty piece would leave the count unchanged and the loop without an end.
      if (piece.empty()) fail("the CD-ROM area cannot be read back");
      const size_t used = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      digest.update(std::span(piece).first(used));
      left -= used;
    }
    return digest.hex();
  }

  std::string device_cdrom_digest() {
    // The empty braces stand for the default paths, /sys and /dev. Without a USB interface there
    // is no node to find, and the check fails.
    const auto node = job_.usbInterface ? cdrom_node_of({}, *job_.usbInterface) : std::nullopt;
    if (!node) fail("the kernel shows no CD-ROM LUN of " + job_.target + " to read back");
    std::ifstream in(*node, std::ios::binary);
    std::vector<char> piece(1 << 20);
    Sha256 digest;
    for (uint64_t left = recipe_.cdromImageBytes; left != 0;) {
      const auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, piece.size()));
      // Never asks for more than the image still has to give, so a short read is a real failure
      // and not the normal end.
      if (!in.read(piece.data(), want)) fail("cannot read the CD-ROM LUN " + node->string());
      digest.update(
          std::span(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<size_t>(want)));
      left -= static_cast<uint64_t>(want);
    }
    return digest.hex();
  }

  void verify_hidden_files() {
    if (recipe_.hiddenFiles.empty()) return;
    std::string folder =
        (std::filesystem::temp_directory_path() / "ufdk-provision-XXXXXX").string();
    // Replaces the X's in folder itself, so the string names the new folder from here on.
    if (::mkdtemp(folder.data()) == nullptr) fail("cannot make a folder to read the files back");
    struct Remove {
      std::string path;
      ~Remove() {
        // Errors are dropped because this may run while a failure is being thrown, when a second
        // exception would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } remove{folder};
    for (size_t i = 0; i < recipe_.hiddenFiles.size(); ++i) {
      const HiddenFile& file = recipe_.hiddenFiles[i];
      // Numbered names keep the hidden files' own names out of host paths.
      const auto copy = std::filesystem::path(folder) / ("file" + std::to_string(i));
      if (UFDK_ReadDataFromHidden(copy.string().c_str(), file.name.c_str(), 1, data_letter(0),
                                  nullptr) != 1)
        fail("cannot read " + file.name + " back");
      const auto sha = sha256_file(copy);
      // Recorded before the comparison, with an empty digest for a copy that could not be read.
      result_.verification.hiddenFiles.push_back({file.name, sha.value_or("")});
      // The expected digests are in the same order as the recipe's hidden files.
      if (!sha || *sha != in_.fileSha256s.at(i)) fail(file.name + " reads back changed");
    }
  }

  // Reads what the letter shows at the moment, public or private, and records it; area only names
  // it in the texts. The caller has to log in first to see the private volume.
  VolumeCheck volume(size_t lun, const char* area) {
    const char letter = data_letter(lun);
    char label[16] = {}, fileSystem[16] = {};
    if (UFDK_GetVolumeInfo(letter, label, sizeof label, fileSystem, sizeof fileSystem) != 1)
      fail(letter_text(letter) + " shows no " + area + " volume");
    VolumeCheck v{lun, area, label, fileSystem};
    result_.verification.volumes.push_back(v);
    return v;
  }

  void verify_volumes() {
    for (size_t i = 0; i < recipe_.luns.size(); ++i) {
      const VolumeCheck v = volume(i, "public");
      if (v.label != recipe_.luns[i].label)
        fail(letter_text(data_letter(i)) + " shows the label '" + v.label + "', not " +
             recipe_.luns[i].label);
    }
  }

  void verify_private_parts() {
    const auto privates = recipe_.private_luns();
    for (size_t k = 0; k < privates.size(); ++k) {
      const char letter = data_letter(privates[k]);
      // k counts the private LUNs and picks the secret, while privates[k] is the LUN that picks
      // the letter.
      if (UFDK_LoginPrivateArea(letter, in_.secrets.at(k).password->c_str()) != 1)
        fail("the private part of " + letter_text(letter) + " does not open with its password");
      const bool shown = UFDK_IsPrivateArea(letter) == 1;
      bool seen = false;
      if (shown) {
        // The failure is held back here so that the logout below still happens; seen carries it
        // on.
        try {
          volume(privates[k], "private");
          seen = true;
        } catch (const StepFailed&) {
        }
      }
      // Showing the private area relabels it; it leaves with its own label.
      const bool relabelled =
          !seen || UFDK_SetVolumeLabel(letter, recipe_.luns[privates[k]].label.c_str()) == 1;
      // Logs out before reporting what was found above, so a missing volume or label does not
      // leave the private part open.
      if (UFDK_LogoutPrivateArea(letter) != 1)
        fail("the private part of " + letter_text(letter) + " does not close again");
      if (!shown || !seen) fail("the private part of " + letter_text(letter) + " shows no volume");
      if (!relabelled)
        fail("the private part of " + letter_text(letter) + " does not take its label back");
    }
  }

  const RunInputs& in_;
  const Recipe& recipe_;
  DriveJob job_;
  const StepObserver& observe_;
  DriveResult result_;
  // Set by partitions and divided by luns.
  uint32_t lunSectors_ = 0;
  bool identitySet_ = false;
};

}  // namespace

// Without a USB interface the target is attached at one letter. With one, LUN k goes to the job's
// letter plus k, up to kLettersPerDrive, and the result speaks for LUN 0 alone. On a repeat call
// LUN 0 may already have its letter and the answer be false, which is why the steps ignore it.
bool attach_drive(const DriveJob& job) {
  if (!job.usbInterface) return UFDK_AttachDrive(job.letter, job.target.c_str()) == 1;
  const auto nodes = lun_nodes_of({}, *job.usbInterface);
  bool first = false;
  for (size_t k = 0; k < nodes.size() && k < kLettersPerDrive; ++k) {
    // A LUN attached before keeps its letter; the attach then fails harmlessly.
    const bool attached = UFDK_AttachDrive(static_cast<char>(job.letter + static_cast<int>(k)),
                                           nodes[k].c_str()) == 1;
    first = first || (k == 0 && attached);
  }
  return first;
}

void detach_drive(const DriveJob& job) {
  if (!job.usbInterface) {
    UFDK_DetachDrive(job.letter);
    return;
  }
  // Covers all the letters the drive may have used, since the number of LUNs attached is not kept.
  for (int k = 0; k < kLettersPerDrive; ++k) UFDK_DetachDrive(static_cast<char>(job.letter + k));
}

// Hands the library the one handler, which passes each line to the drive running on the thread
// that calls it.
void install_trace_capture() {
  UFDK_SetTraceHandler(&collect_trace, nullptr);
}

// Each call has a DriveWork of its own, and the observer is called on the caller's thread.
DriveResult provision_drive(const RunInputs& inputs, const DriveJob& job,
                            const StepObserver& observe) {
  return DriveWork(inputs, job, observe).run();
}

std::vector<std::string> step_names() {
  // Taken from the table that run goes through, so the names shown cannot drift from the steps.
  std::vector<std::string> names;
  for (const auto& [name, step] : DriveWork::steps()) names.emplace_back(name);
  return names;
}

}  // namespace ufdk::tool::provision
