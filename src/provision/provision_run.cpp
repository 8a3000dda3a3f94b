#include "provision_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "areas/cdrom_area.h"
#include "areas/login.h"
#include "areas/partition_sizing.h"
#include "areas/removable_partitions.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/secure_wipe.h"
#include "common/write_progress.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "digest.h"
#include "discovery/identity.h"
#include "format/format_disk.h"
#include "hiddenstore/device_area.h"
#include "hiddenstore/hidden_jobs.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"
#include "platform/drive_table.h"
#include "platform/host.h"
#include "protection/data_key.h"
#include "protection/password.h"
#include "protection/password_access.h"
#include "source_cache.h"
#include "surface.h"
#include "transport/commands.h"
#include "transport/families.h"
#include "transport/open_usb.h"

namespace ufdk::provision {
namespace {

using nlohmann::json;
using transport::DeviceHandle;

// The most LUNs a drive shows: the CD-ROM and two data LUNs.
constexpr uint32_t kLettersPerDrive = 3;

constexpr const char* kSteps[] = {"identity", "serial", "partitions", "luns",  "surface",
                                  "format",   "cdrom",  "store",      "verify"};

// A step that cannot go on; what stops the drive.
struct StepFailed {
  std::string detail;
  Result cause = Result::kFailed;
};

[[noreturn]] void fail(const std::string& detail, Result fallback = Result::kFailed) {
  const Result noted = noted_failure();
  throw StepFailed{detail, noted == Result::kOk ? fallback : noted};
}

// The run asked to stop: met only between steps and between files.
struct Cancelled {};

struct StepOutcome {
  bool skipped = false;
  std::string detail;
};

std::string letter_text(char letter) {
  return std::string(1, letter) + ":";
}

DeviceHandle open_or_fail(char letter) {
  DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle) fail("the drive does not answer at " + letter_text(letter), Result::kNoDrive);
  return handle;
}

// Runs in progress, by letter, with their stop flags.
std::mutex runsMutex;
std::map<char, std::shared_ptr<std::atomic<bool>>> runs;

class RunRegistration {
 public:
  explicit RunRegistration(char letter) : letter_(letter) {
    const std::lock_guard lock(runsMutex);
    if (runs.contains(letter)) return;
    flag_ = std::make_shared<std::atomic<bool>>(false);
    runs[letter] = flag_;
  }
  ~RunRegistration() {
    if (!flag_) return;
    const std::lock_guard lock(runsMutex);
    runs.erase(letter_);
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  bool registered() const { return flag_ != nullptr; }
  bool stop_asked() const { return flag_ && flag_->load(); }

 private:
  char letter_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Bytes written in a step, from the sectors the area writes report.
struct ByteCount {
  const Progress* progress = nullptr;
  const char* step = "";
  uint64_t done = 0, total = 0;
  static void sink(uint64_t sectors, void* context) {
    auto* self = static_cast<ByteCount*>(context);
    self->done += sectors * 512;
    const uint64_t shown = self->total == 0 ? self->done : std::min(self->done, self->total);
    if (*self->progress) (*self->progress)(self->step, shown, self->total);
  }
};

// A held source handed to the store like a host file; it keeps the bytes.
class MemorySource final : public platform::SpanSource {
 public:
  explicit MemorySource(std::shared_ptr<const SourceBytes> bytes)
      : SpanSource(bytes->view()), bytes_(std::move(bytes)) {}

 private:
  std::shared_ptr<const SourceBytes> bytes_;
};

// A stored file read back into its digest alone: nothing lands on the host.
class DigestSink final : public platform::ByteSink {
 public:
  explicit DigestSink(Sha256& digest) : digest_(digest) {}
  bool write(std::span<const uint8_t> bytes) override { return digest_.update(bytes); }

 private:
  Sha256& digest_;
};

class DriveWork {
 public:
  DriveWork(char letter, const Recipe& recipe, const std::vector<LunSecret>& secrets,
            std::string_view serial, const Progress& progress, const StepEnded& stepEnded,
            const RunRegistration& run)
      : letter_(letter),
        recipe_(recipe),
        secrets_(secrets),
        serial_(serial),
        progress_(progress),
        stepEnded_(stepEnded),
        run_(run) {}

  using Step = StepOutcome (DriveWork::*)();

  RunOutcome run(const std::optional<Refusal>& refusal) {
    record_["letter"] = std::string(1, letter_);
    record_["serial"] = serial_;
    record_["steps"] = json::array();
    record_["verification"] = {{"hidden_files", json::array()}, {"volumes", json::array()}};
    static const std::array<Step, 9> steps = {
        &DriveWork::identity, &DriveWork::serial,  &DriveWork::partitions,
        &DriveWork::luns,     &DriveWork::surface, &DriveWork::format,
        &DriveWork::cdrom,    &DriveWork::store,   &DriveWork::verify};
    static_assert(std::size(kSteps) == steps.size());
    bool refused = false;
    if (!refusal) hold_sources();
    for (size_t i = 0; i < steps.size() && outcome_.cause == Result::kOk; ++i) {
      if (refusal) {
        // Refused before any write: the steps before the one that would fail
        // never ran.
        if (refusal->step != kSteps[i]) {
          add_step(kSteps[i], "skipped", "not started: the drive refuses the recipe", 0);
          continue;
        }
        refused = true;
        add_step(kSteps[i], "failed", refusal->message, 0);
        end(kSteps[i], refusal->cause, refusal->message);
        break;
      }
      if (run_.stop_asked()) {
        cancelled(kSteps[i]);
        break;
      }
      run_step(kSteps[i], steps[i]);
    }
    if (refusal && !refused) end(kSteps[0], refusal->cause, refusal->message);
    outcome_.passed = outcome_.cause == Result::kOk;
    record_["result"] = outcome_.passed                        ? "passed"
                        : outcome_.cause == Result::kCancelled ? "cancelled"
                                                               : "failed";
    outcome_.record = std::move(record_);
    return outcome_;
  }

 private:
  void add_step(const char* name, const char* status, const std::string& detail, double seconds) {
    json step = {{"name", name}, {"status", status}, {"seconds", seconds}};
    if (!detail.empty()) step["detail"] = detail;
    record_["steps"].push_back(step);
    if (stepEnded_) stepEnded_(record_);
  }

  // The sources this drive writes, from the run's one read of each, held
  // until the drive is done; one that changed since the recipe was read
  // fails the step that writes it.
  void hold_sources() {
    const auto hold = [](const std::filesystem::path& path, uint64_t recipeBytes) {
      HeldSource held;
      try {
        held = hold_source(path);
      } catch (const std::bad_alloc&) {
        held.problem = "out of memory";
        held.cause = Result::kNoMemory;
      }
      if (held.usable() && held.size != recipeBytes) {
        held.problem = path.string() +
                       " changed since the recipe was read: " + std::to_string(held.size) +
                       " bytes, not " + std::to_string(recipeBytes);
        held.cause = Result::kHostFileError;
      }
      return held;
    };
    if (has_cdrom()) cdromSource_ = hold(*recipe_.cdromImage, recipe_.cdromImageBytes);
    for (const HiddenFile& file : recipe_.hiddenFiles)
      hiddenSources_.push_back(hold(file.source, file.bytes));
  }

  static void fail_unless_usable(const HeldSource& source) {
    if (!source.usable()) throw StepFailed{source.problem, source.cause};
  }

  void end(const char* step, Result cause, const std::string& detail) {
    outcome_.cause = cause;
    record_["failed_step"] = step;
    record_["error"] = detail;
  }

  void cancelled(const char* step) {
    add_step(step, "cancelled", "stopped before this step", 0);
    end(step, Result::kCancelled, "cancelled before the step " + std::string(step));
    record_["cancelled_at"] = step;
  }

  void run_step(const char* name, Step step) {
    stepName_ = name;
    if (progress_) progress_(name, 0, step_total(name));
    clear_failure();
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    try {
      const StepOutcome outcome = (this->*step)();
      add_step(name, outcome.skipped ? "skipped" : "ok", outcome.detail, seconds());
    } catch (const StepFailed& failure) {
      add_step(name, "failed", failure.detail, seconds());
      end(name, failure.cause, failure.detail);
    } catch (const Cancelled&) {
      add_step(name, "cancelled", "stopped between files", seconds());
      end(name, Result::kCancelled, "cancelled during the step " + std::string(name));
      record_["cancelled_at"] = name;
    } catch (const std::bad_alloc&) {
      add_step(name, "failed", "out of memory", seconds());
      end(name, Result::kNoMemory, "out of memory");
    } catch (const std::exception& e) {
      // A host file or the like stops this drive, not the caller.
      add_step(name, "failed", e.what(), seconds());
      end(name, Result::kFailed, e.what());
    }
  }

  uint64_t step_total(std::string_view name) const {
    if (name == "cdrom") return recipe_.cdromImageBytes;
    if (name == "store") {
      uint64_t bytes = 0;
      for (const auto& f : recipe_.hiddenFiles) bytes += f.bytes;
      return bytes;
    }
    return 0;
  }

  // Area writes on this thread count towards the step's bytes.
  ByteCount counting() const { return {&progress_, stepName_, 0, step_total(stepName_)}; }

  bool has_cdrom() const { return recipe_.cdromImage.has_value(); }
  // The letter of data LUN i once the drive shows the recipe's division.
  char data_letter(size_t i) const {
    return static_cast<char>(letter_ + (has_cdrom() ? 1 : 0) + static_cast<int>(i));
  }

  StepOutcome identity() {
    if (!recipe_.identity) return {true, "the recipe sets no identity"};
    DeviceHandle handle = open_or_fail(letter_);
    if (!discovery::keeps_identity_texts(family_of(FWVersion())))
      return {true, "this drive's configuration block keeps no identity texts"};
    const IdentityRecipe& id = *recipe_.identity;
    discovery::IdentityUpdate update;
    if (!discovery::ParseIdText(id.vid, update.vid) || !discovery::ParseIdText(id.pid, update.pid))
      fail("the USB IDs are no hexadecimal numbers", Result::kBadArgument);
    update.vendor = id.vendor;
    update.product = id.product;
    update.revision = id.revision;
    if (!discovery::UpdateSysInfo(handle, update)) fail("the identity was not stored");
    identitySet_ = true;
    return {};
  }

  StepOutcome serial() {
    if (serial_.empty()) return {true, "no serial given"};
    DeviceHandle handle = open_or_fail(letter_);
    if (discovery::WriteSerialNumber(handle, serial_) != kOk)
      fail("the serial number was not stored");
    return {false, serial_ + " (served after the division's reload)"};
  }

  // The hidden area and the CD-ROM (whose reload also brings in the identity
  // and serial), and the space the data LUNs then have.
  StepOutcome partitions() {
    divide(0);
    const uint64_t dataSectors = data_space();
    uint64_t fixed = 0;
    for (const auto& lun : recipe_.luns) fixed += lun.sectors.value_or(1);
    if (fixed > dataSectors)
      fail("the drive is too small for the recipe's division: " + std::to_string(dataSectors) +
               " data sectors beside the hidden area and the CD-ROM, the LUNs need " +
               std::to_string(fixed),
           Result::kTooSmall);
    const bool rest = !recipe_.luns.back().sectors;
    if (!rest && fixed < dataSectors) divide(static_cast<uint32_t>(dataSectors - fixed));
    lunSectors_ = rest ? static_cast<uint32_t>(dataSectors) : static_cast<uint32_t>(fixed);
    return {false, std::to_string(lunSectors_) + " data sectors"};
  }

  void divide(uint32_t spare) {
    DeviceHandle handle = open_or_fail(letter_);
    if (!areas::SettingPartitionSize(handle, recipe_.cdromSectors, spare, recipe_.hiddenSectors))
      fail("the drive was not divided (hidden area " + std::to_string(recipe_.hiddenSectors) +
           ", CD-ROM " + std::to_string(recipe_.cdromSectors) + ", spare " + std::to_string(spare) +
           " sectors)");
  }

  uint64_t data_space() {
    DeviceHandle handle = transport::OpenUsb(data_letter(0));
    if (!handle)
      fail("the data LUN does not show at " + letter_text(data_letter(0)) + " after the division",
           Result::kNoDrive);
    const areas::RemovableSizes sizes = areas::GetRemovableDrivePartitions(handle);
    return uint64_t{sizes.lun0Size} + sizes.lun1Size;
  }

  // The data LUNs with their labels, private parts and passwords.
  StepOutcome luns() {
    std::array<areas::RemovablePartition, 2> records{};
    uint32_t left = lunSectors_;
    const auto privates = recipe_.private_luns();
    for (size_t i = 0; i < recipe_.luns.size(); ++i) {
      const LunRecipe& lun = recipe_.luns[i];
      areas::RemovablePartition& r = records[i];
      r.TotalSectors = lun.sectors.value_or(left);
      left -= r.TotalSectors;
      r.PrivateSectors = lun.privateSectors;
      if (r.PrivateSectors >= r.TotalSectors)
        fail("LUN " + std::to_string(i) + " gets " + std::to_string(r.TotalSectors) +
                 " sectors, no more than its private part",
             Result::kTooSmall);
      r.VolumeLabel = lun.label;
      const auto at = std::find(privates.begin(), privates.end(), i);
      if (at == privates.end()) continue;
      const LunSecret& secret = secrets_.at(static_cast<size_t>(at - privates.begin()));
      r.PasswordText = secret.password;
      r.HintText = secret.hint;
    }
    // The labels a division formats with are the calling thread's own, so
    // drives on other threads divide at the same time.
    if (!areas::SetRemovableDrivePartitions(data_letter(0), records[0], records[1]))
      fail("the data LUNs were not divided");
    // The division answers true even when a password was not stored: ask.
    for (const size_t i : privates) {
      DeviceHandle handle = open_or_fail(data_letter(i));
      if (!protection::PasswordExistsOnShownLun(handle))
        fail("the password of LUN " + std::to_string(i) + " was not stored");
    }
    return {};
  }

  // The flash of every data area written and read back before anything is
  // put on it: a drive that wraps or has unreadable sectors fails here.
  StepOutcome surface() {
    if (recipe_.surface == SurfaceMode::None) return {true, "the recipe asks for no surface check"};
    const uint64_t seed = std::hash<std::string>{}(serial_) ^ static_cast<uint64_t>(letter_);
    const SurfaceOutcome outcome =
        CheckSurface(data_letter(0), recipe_.surface, seed, [this](uint64_t done, uint64_t total) {
          if (progress_) progress_(stepName_, done, total);
          return !run_.stop_asked();
        });
    if (outcome.reason == "cancelled") throw Cancelled{};
    if (!outcome.passed) fail(outcome.reason);
    return {false, std::to_string(outcome.sectorsChecked) + " sectors checked"};
  }

  // A cipher-engine private part is written under the data key its password
  // unwraps, and the division leaves no key loaded: the part's own password
  // loads it, as a login would.
  bool load_private_key(DeviceHandle& handle, size_t lun) {
    if (protection::private_key_at_hand(handle)) return false;
    const auto privates = recipe_.private_luns();
    const auto at = std::find(privates.begin(), privates.end(), lun);
    if (at == privates.end() ||
        !protection::CheckPasswordOfShownLun(
            handle, secrets_.at(static_cast<size_t>(at - privates.begin())).password))
      fail("the private part of " + letter_text(handle.letter()) +
           " does not open with its password");
    return true;
  }

  StepOutcome format() {
    if (!recipe_.format) return {true, "the recipe asks for no format"};
    ByteCount bytes = counting();
    const WriteProgressScope scope(&ByteCount::sink, &bytes);
    for (size_t i = 0; i < recipe_.luns.size(); ++i) {
      const char letter = data_letter(i);
      for (const bool privateArea : {false, true}) {
        if (privateArea && recipe_.luns[i].privateSectors == 0) continue;
        DeviceHandle handle = open_or_fail(letter);
        const bool keyLoaded = privateArea && load_private_key(handle, i);
        const bool formatted = format::FormatDisk(handle, privateArea);
        // The key goes again, as the division leaves it.
        if (keyLoaded) protection::clear_data_key(handle);
        if (!formatted)
          fail(std::string("cannot format ") + (privateArea ? "the private area of " : "") +
               letter_text(letter));
      }
      platform::Host& host = platform::host_for(letter);
      const auto label = host.volume_label(letter);
      if (!label) fail(letter_text(letter) + " shows no volume after the format");
      if (*label != recipe_.luns[i].label && !host.set_volume_label(letter, recipe_.luns[i].label))
        fail("cannot label " + letter_text(letter));
    }
    return {};
  }

  StepOutcome cdrom() {
    if (!has_cdrom()) return {true, "the recipe has no CD-ROM"};
    ByteCount bytes = counting();
    const WriteProgressScope scope(&ByteCount::sink, &bytes);
    fail_unless_usable(cdromSource_);
    {
      DeviceHandle handle = open_or_fail(letter_);
      const uint32_t code = cdromSource_.bytes
                                ? areas::_UpdateCDROMFromBytes(handle, cdromSource_.bytes->view())
                                : areas::_UpdateCDROM(handle, recipe_.cdromImage->string().c_str());
      if (code != kOk) {
        note_failure(result_of_code(code));
        fail("the image was not written to the CD-ROM area");
      }
    }
    if (!controller::IsCDROMDrive(letter_))
      return {false, "written; " + letter_text(letter_) + " was not read anew"};
    DeviceHandle handle = open_or_fail(letter_);
    areas::RefreshCDROMLun(handle);
    return {};
  }

  StepOutcome store() {
    if (recipe_.hiddenFiles.empty()) return {true, "the recipe has no hidden files"};
    const char letter = data_letter(0);
    ByteCount bytes = counting();
    const WriteProgressScope scope(&ByteCount::sink, &bytes);
    {
      DeviceHandle handle = open_or_fail(letter);
      hiddenstore::DeviceHiddenArea area(handle);
      const uint32_t code = hiddenstore::InitHiddenStore(area, recipe_.storeSectors);
      if (code != 0) {
        note_failure(result_of_code(code));
        fail("the store was not created");
      }
    }
    for (size_t i = 0; i < recipe_.hiddenFiles.size(); ++i) {
      // Between files, never inside one: the store stays whole.
      if (run_.stop_asked()) throw Cancelled{};
      put_hidden_file(recipe_.hiddenFiles[i], hiddenSources_[i], letter);
    }
    return {false, std::to_string(recipe_.hiddenFiles.size()) + " files"};
  }

  void put_hidden_file(const HiddenFile& file, const HeldSource& source, char letter) {
    fail_unless_usable(source);
    if (!source.bytes) {
      if (hiddenstore::LaunchWriteJob(file.source.string().c_str(), file.name.c_str(), 1, letter,
                                      nullptr) != 1)
        fail("cannot store " + file.name);
      return;
    }
    DeviceHandle handle = open_or_fail(letter);
    hiddenstore::DeviceHiddenArea area(handle);
    const uint32_t code = hiddenstore::WriteDatatoHidden(
        area, [&] { return std::make_unique<MemorySource>(source.bytes); }, file.name, nullptr);
    if (code != kOk) {
      note_failure(result_of_code(code));
      fail("cannot store " + file.name);
    }
  }

  StepOutcome verify() {
    verify_serial();
    verify_identity();
    verify_cdrom();
    verify_hidden_files();
    if (recipe_.format) verify_volumes();
    verify_private_parts();
    return {};
  }

  void verify_serial() {
    std::array<char, discovery::kSerialNumberLength> serial{};
    DeviceHandle handle = open_or_fail(data_letter(0));
    if (discovery::ReadSerialNumber(handle, serial) != kOk)
      fail("the serial number cannot be read");
    const std::string text(serial.data(), strnlen(serial.data(), serial.size()));
    record_["identity"]["serial"] = text;
    if (serial_.empty()) return;
    record_["verification"]["serial"] = text;
    if (text != serial_)
      fail("the serial number reads back as '" + text + "', not " + std::string(serial_));
  }

  // The USB IDs as the controller serves them after the reload.
  void verify_identity() {
    DeviceHandle handle = open_or_fail(data_letter(0));
    uint32_t vidPid = 0;
    if (discovery::ReadSysInfo(handle, vidPid) != kOk) fail("the USB IDs cannot be read");
    char vid[8], pid[8];
    std::snprintf(vid, sizeof vid, "%04X", static_cast<unsigned>(vidPid >> 16));
    std::snprintf(pid, sizeof pid, "%04X", static_cast<unsigned>(vidPid & 0xFFFF));
    record_["identity"]["vid"] = vid;
    record_["identity"]["pid"] = pid;
    if (!identitySet_) return;
    const auto same = [](const std::string& want, uint32_t got) {
      std::optional<uint16_t> value;
      return want.empty() || (discovery::ParseIdText(want, value) && value == got);
    };
    if (!same(recipe_.identity->vid, vidPid >> 16) || !same(recipe_.identity->pid, vidPid & 0xFFFF))
      fail(std::string("the USB IDs read back as ") + vid + ":" + pid);
  }

  // The area as the controller holds it, read through the data commands.
  void verify_cdrom() {
    if (!has_cdrom()) return;
    fail_unless_usable(cdromSource_);
    DeviceHandle handle = open_or_fail(letter_);
    areas::CdromArea area;
    if (areas::FindCDROMArea(handle, area) != kOk || area.sectors < recipe_.cdromSectors)
      fail("the drive shows no CD-ROM area of " + std::to_string(recipe_.cdromSectors) +
           " sectors");
    constexpr uint32_t kPieceSectors = areas::kImageChunkSize / 512;
    std::vector<uint8_t> piece(areas::kImageChunkSize);
    Sha256 digest;
    uint64_t left = recipe_.cdromImageBytes;
    for (uint32_t at = 0; left != 0; at += kPieceSectors) {
      const uint32_t count = std::min(kPieceSectors, recipe_.cdromSectors - at);
      const auto span = std::span(piece).first(size_t{count} * 512);
      if (!transport::USBReadData(handle, span, area.start + at, count))
        fail("the CD-ROM area cannot be read back");
      const size_t used = static_cast<size_t>(std::min<uint64_t>(left, span.size()));
      digest.update(span.first(used));
      left -= used;
    }
    const std::string got = digest.hex();
    record_["verification"]["cdrom_sha256"] = got;
    if (got != cdromSource_.sha256) fail("the CD-ROM area does not hold the image");
  }

  // Each stored file read back and held to the digest of the bytes put.
  void verify_hidden_files() {
    for (size_t i = 0; i < recipe_.hiddenFiles.size(); ++i) {
      const HiddenFile& file = recipe_.hiddenFiles[i];
      fail_unless_usable(hiddenSources_[i]);
      Sha256 digest;
      uint32_t code = kOk;
      {
        DeviceHandle handle = open_or_fail(data_letter(0));
        hiddenstore::DeviceHiddenArea area(handle);
        code = hiddenstore::ReadHiddenFile(
            area, [&] { return std::make_unique<DigestSink>(digest); }, file.name, nullptr);
      }
      if (code != kOk) {
        note_failure(result_of_code(code));
        fail("cannot read " + file.name + " back");
      }
      const std::string sha = digest.hex();
      record_["verification"]["hidden_files"].push_back({{"name", file.name}, {"sha256", sha}});
      if (sha.empty() || sha != hiddenSources_[i].sha256) fail(file.name + " reads back changed");
    }
  }

  // The volume a data LUN shows, as the host sees it.
  bool volume(size_t lun, const char* area, std::string& label) {
    const char letter = data_letter(lun);
    platform::Host& host = platform::host_for(letter);
    const auto name = host.volume_label(letter);
    const auto type = host.volume_file_system(letter);
    if (!name || !type) return false;
    label = *name;
    record_["verification"]["volumes"].push_back(
        {{"lun", lun}, {"area", area}, {"label", *name}, {"file_system", *type}});
    return true;
  }

  void verify_volumes() {
    for (size_t i = 0; i < recipe_.luns.size(); ++i) {
      std::string label;
      if (!volume(i, "public", label))
        fail(letter_text(data_letter(i)) + " shows no public volume");
      if (label != recipe_.luns[i].label)
        fail(letter_text(data_letter(i)) + " shows the label '" + label + "', not " +
             recipe_.luns[i].label);
    }
  }

  void verify_private_parts() {
    const auto privates = recipe_.private_luns();
    for (size_t k = 0; k < privates.size(); ++k) {
      const char letter = data_letter(privates[k]);
      const std::string what = "the private part of " + letter_text(letter);
      bool opened = false;
      {
        DeviceHandle handle = open_or_fail(letter);
        opened = areas::LoginPrivateArea(handle, secrets_.at(k).password);
      }
      if (!opened) fail(what + " does not open with its password");
      bool shown = false;
      {
        DeviceHandle handle = open_or_fail(letter);
        shown = controller::IsPrivateArea(handle);
      }
      std::string label;
      const bool seen = shown && volume(privates[k], "private", label);
      // Showing the private area relabels it; it leaves with its own label.
      const bool relabelled = !seen || platform::host_for(letter).set_volume_label(
                                           letter, recipe_.luns[privates[k]].label);
      bool closed = false;
      {
        DeviceHandle handle = open_or_fail(letter);
        closed = areas::LogoutPrivateArea(handle);
      }
      if (!closed) fail(what + " does not close again");
      if (!seen) fail(what + " shows no volume");
      if (!relabelled) fail(what + " does not take its label back");
    }
  }

  const char letter_;
  const Recipe& recipe_;
  const std::vector<LunSecret>& secrets_;
  const std::string serial_;
  const Progress& progress_;
  const StepEnded& stepEnded_;
  const RunRegistration& run_;
  HeldSource cdromSource_;
  std::vector<HeldSource> hiddenSources_;
  const char* stepName_ = "";
  json record_;
  RunOutcome outcome_;
  uint32_t lunSectors_ = 0;
  bool identitySet_ = false;
};

}  // namespace

const std::vector<const char*>& step_names() {
  static const std::vector<const char*> names(std::begin(kSteps), std::end(kSteps));
  return names;
}

RunOutcome provision_drive(char letter, const Recipe& recipe, const std::vector<LunSecret>& secrets,
                           std::string_view serial, const Progress& progress,
                           const StepEnded& stepEnded) {
  const StackWipe passwordCopies;
  const RunRegistration run(letter);
  if (!run.registered()) {
    RunOutcome busy;
    busy.cause = Result::kBusy;
    busy.record = {{"letter", std::string(1, letter)},
                   {"result", "failed"},
                   {"error", "another provisioning run is on this letter"}};
    return busy;
  }
  // A device node shows one LUN a letter: all of them, the ones a division
  // brings too, show in record order from the letter on.
  platform::DriveTable::instance().attach_device_luns(letter, kLettersPerDrive);
  const std::optional<Refusal> refusal = check_drive(letter, recipe, &secrets);
  return DriveWork(letter, recipe, secrets, serial, progress, stepEnded, run).run(refusal);
}

bool cancel_run(char letter) {
  const std::lock_guard lock(runsMutex);
  const auto at = runs.find(letter);
  if (at == runs.end()) return false;
  at->second->store(true);
  return true;
}

}  // namespace ufdk::provision
