// A USB mass-storage device in user space: a FunctionFS function speaking
// bulk-only transport whose LUNs are those of a virtual drive. The kernel's
// usb-storage driver binds it through dummy_hcd, so every command the library
// sends travels the real SCSI, sg and USB stacks before the emulator answers.
//
//   ufdk_usb_gadget FFS_DIR IMAGE LOG [READY_FILE]
//
// Standard commands the kernel needs to bring a disk up (INQUIRY, TEST UNIT
// READY, REQUEST SENSE, MODE SENSE...) are answered here; every other command
// goes to the virtual drive as it is. Each command is logged with its result.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "e2e_drive.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace {

using ufdk::emu::DataDirection;
using ufdk::emu::VirtualDrive;

// Runs two loops over one MassStorage: the main thread reads command blocks from the bulk OUT
// endpoint, while a detached thread answers control requests on ep0. For a command, serve_bulk
// takes in any data-out, calls MassStorage::execute, sends data-in at the host's full length and
// ends with a 13-byte status that repeats the host's tag. A failure travels in two parts: the
// status carries a failure byte, and the sense stored for the LUN waits for REQUEST SENSE. Setup
// order matters: main prepares the drive, writes descriptors and strings to ep0, then opens the
// bulk endpoints.
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"

// --- descriptors -----------------------------------------------------------

#pragma pack(push, 1)
struct EndpointPair {
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio in;
  usb_endpoint_descriptor_no_audio out;
};
// Packed because ep0 takes these bytes as they lie: 12 of header, two counts of 4, then 23 for
// each speed (9 for the interface, 7 for each endpoint), 66 in all. Padding would shift the
// descriptors the kernel parses.
struct Descriptors {
  usb_functionfs_descs_head_v2 header;
  uint32_t fsCount;
  uint32_t hsCount;
  EndpointPair fs;
  EndpointPair hs;
};
struct Strings {
  usb_functionfs_strings_head header;
  uint16_t language;
  char text[sizeof("Mass Storage")];
};
#pragma pack(pop)

EndpointPair endpoints(uint16_t maxPacket) {
  EndpointPair p{};
  // Two endpoints, then the codes for mass storage, SCSI commands and bulk-only transport; the
  // final 1 picks the first string in Strings.
  p.interface = {sizeof(usb_interface_descriptor), USB_DT_INTERFACE, 0, 0, 2, 0x08, 0x06, 0x50, 1};
  // IN comes first and OUT second, so FunctionFS shows them as ep1 and ep2, the names main opens.
  // A change of order here needs the same change there.
  p.in = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, 1 | USB_DIR_IN,
          USB_ENDPOINT_XFER_BULK, maxPacket,       0};
  p.out = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, 2 | USB_DIR_OUT,
           USB_ENDPOINT_XFER_BULK, maxPacket,       0};
  return p;
}

bool write_descriptors(int ep0) {
  Descriptors d{};
  d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
  d.header.length = sizeof(d);
  d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
  // Three descriptors per speed: one interface and two endpoints.
  d.fsCount = 3;
  d.hsCount = 3;
  d.fs = endpoints(64);
  d.hs = endpoints(512);
  Strings s{};
  s.header.magic = FUNCTIONFS_STRINGS_MAGIC;
  s.header.length = sizeof(s);
  s.header.str_count = 1;
  s.header.lang_count = 1;
  s.language = 0x0409;
  std::memcpy(s.text, "Mass Storage", sizeof(s.text));
  // FunctionFS wants the descriptors before the strings and creates the endpoint files once both
  // are accepted. A short write counts as failure.
  return ::write(ep0, &d, sizeof(d)) == sizeof(d) && ::write(ep0, &s, sizeof(s)) == sizeof(s);
}

// --- the log -----------------------------------------------------------------

class Log {
 public:
  explicit Log(const char* path) : file_(std::fopen(path, "w")) {}
  ~Log() {
    if (file_) std::fclose(file_);
  }
  template <typename... Args>
  void line(const char* format, Args... args) {
    // The bulk loop and the control thread share the log, so the lock keeps a line and its newline
    // together.
    std::lock_guard lock(mutex_);
    if (!file_) return;
    // Without arguments the text is written literally, so a percent sign in it is not taken for a
    // conversion.
    if constexpr (sizeof...(Args) == 0)
      std::fputs(format, file_);
    else
      std::fprintf(file_, format, args...);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mutex_;
};

// --- SCSI ----------------------------------------------------------------------

struct Sense {
  uint8_t key = 0, asc = 0, ascq = 0;
};

constexpr Sense kNoSense{};
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
constexpr Sense kNoMedium{0x02, 0x3A, 0x00};

// The emulator's platform-style error, as the controller would report it.
Sense sense_for(uint32_t error) {
  switch (error) {
    case 1:
      return kInvalidOpcode;
    case 19:
      return {0x07, 0x27, 0x00};  // write protected
    case 21:
      return kNoMedium;
    case 27:
      return {0x05, 0x21, 0x00};  // LBA out of range
    case 87:
      return kInvalidField;
    default:
      return {0x04, 0x44, 0x00};  // internal target failure
  }
}

struct Reply {
  std::vector<uint8_t> data;  // data-in (padded to the host's length when sent)
  // Stays 0 on failure; serve_bulk subtracts it from the host's length to get the residue.
  size_t meaningful = 0;      // bytes of data that carry an answer
  bool failed = false;
};

class MassStorage {
 public:
  MassStorage(std::shared_ptr<VirtualDrive> drive, Log& log)
      : drive_(std::move(drive)), log_(log), generation_(drive_->attach_generation()) {
    // The tables are sized once here and execute checks the LUN against them, so the handlers
    // index them without a check of their own. LUNs added to the drive later would be refused.
    const size_t luns = drive_->luns().size();
    sense_.assign(luns, kNoSense);
    changed_.assign(luns, false);
  }

  // Gives the highest LUN number, not the count: three LUNs give 2. Without LUNs it gives 0, as
  // the subtraction would wrap.
  uint8_t max_lun() const {
    const size_t luns = drive_->luns().size();
    return static_cast<uint8_t>(luns == 0 ? 0 : luns - 1);
  }

  // One command: `data` is the data-out the host sent or room for data-in.
  Reply execute(uint8_t lun, std::span<const uint8_t> cb, bool dataIn, std::span<uint8_t> data) {
    // Runs before the dispatch so that a change made since the last command is already flagged if
    // this one is TEST UNIT READY.
    follow_state_changes();
    Reply reply;
    if (lun >= sense_.size()) return fail(reply, lun, kInvalidField);
    const uint8_t opcode = cb[0];
    switch (opcode) {
      case 0x12:
        return inquiry(lun, cb, reply);
      case 0x03:
        return request_sense(lun, reply);
      case 0x00:
        return test_unit_ready(lun, reply);
      case 0x1A:
      case 0x5A:
        return mode_sense(lun, opcode == 0x5A, reply);
      case 0x23:
        return read_format_capacities(lun, reply);
      case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
      case 0x35:  // SYNCHRONIZE CACHE
      case 0x2F:  // VERIFY
        return reply;
      default:
        break;
    }
    // The drive takes a 10-byte block. A shorter one is refused, except 0x1B, which is padded with
    // zeros; of a 16-byte block the first 10 bytes go through.
    if (cb.size() < 10 && opcode != 0x1B) return fail(reply, lun, kInvalidOpcode);
    std::array<uint8_t, 10> cdb{};
    std::copy_n(cb.begin(), std::min<size_t>(cb.size(), 10), cdb.begin());
    const DataDirection direction =
        data.empty() ? DataDirection::None : (dataIn ? DataDirection::In : DataDirection::Out);
    if (dataIn) reply.data.assign(data.size(), 0);
    // For data-in the drive fills reply.data, already sized to the host's length; for data-out it
    // gets the bytes the host sent.
    const auto result =
        drive_->execute(lun, cdb, direction, dataIn ? std::span<uint8_t>(reply.data) : data);
    if (!result.ok) {
      // Drops whatever the drive may have filled in, so the host gets zeros and a residue of the
      // full length.
      reply.data.clear();
      return fail(reply, lun, sense_for(result.error));
    }
    reply.meaningful = reply.data.size();
    // Looks again because the command itself may have switched the area; the next TEST UNIT READY
    // then reports it.
    follow_state_changes();
    return reply;
  }

 private:
  // A re-attach or a switched area shows as a medium change to the host's
  // own polling (TEST UNIT READY), which re-reads the capacity.
  void follow_state_changes() {
    const uint64_t generation = drive_->attach_generation();
    const auto luns = drive_->luns();
    // A LUN showing its public area, writable, with 1000 public and 500 private sectors adds
    // "00/1000/500;". Showing the private area makes that "10/1000/500;", and the difference flags
    // every LUN.
    std::string shape;
    for (const auto& lun : luns)
      shape += std::to_string(lun.privateShown) + std::to_string(lun.writeProtected) + "/" +
               std::to_string(lun.publicSectors) + "/" + std::to_string(lun.privateSectors) + ";";
    if (generation != generation_ || shape != shape_) {
      // The first call has no earlier shape to compare with, so it just records one, unless the
      // generation has moved since construction.
      if (!shape_.empty() || generation != generation_)
        for (size_t i = 0; i < changed_.size(); ++i) changed_[i] = true;
      generation_ = generation;
      shape_ = shape;
    }
  }

  // The sense stays until request_sense reads it or a later failure replaces it. The bounds check
  // serves execute, which also comes here for a LUN outside the table.
  Reply& fail(Reply& reply, uint8_t lun, Sense sense) {
    if (lun < sense_.size()) sense_[lun] = sense;
    reply.failed = true;
    return reply;
  }

  Reply& inquiry(uint8_t lun, std::span<const uint8_t> cb, Reply& reply) {
    if (cb[1] & 0x01) return fail(reply, lun, kInvalidField);  // no VPD pages
    const auto luns = drive_->luns();
    const bool cdrom = lun < luns.size() && luns[lun].cdrom;
    reply.data.assign(36, 0);
    reply.data[0] = cdrom ? 0x05 : 0x00;
    reply.data[1] = 0x80;  // removable medium
    reply.data[2] = 0x04;
    reply.data[3] = 0x02;
    // Counts the bytes after this one: 36 - 5 = 31.
    reply.data[4] = 31;
    // The text fields have fixed widths of 8, 16 and 4, filled with spaces and without a NUL, so
    // replacement texts must keep these lengths.
    std::memcpy(&reply.data[8], "UFDKEMU ", 8);
    std::memcpy(&reply.data[16], cdrom ? "Virtual CD-ROM  " : "Virtual Drive   ", 16);
    std::memcpy(&reply.data[32], "1.00", 4);
    reply.meaningful = 36;
    return reply;
  }

  Reply& request_sense(uint8_t lun, Reply& reply) {
    const Sense sense = sense_[lun];
    // Reading clears the sense, so a second REQUEST SENSE in a row reports no error.
    sense_[lun] = kNoSense;
    reply.data.assign(18, 0);
    reply.data[0] = 0x70;
    reply.data[2] = sense.key;
    reply.data[7] = 10;
    reply.data[12] = sense.asc;
    reply.data[13] = sense.ascq;
    reply.meaningful = 18;
    return reply;
  }

  Reply& test_unit_ready(uint8_t lun, Reply& reply) {
    // A change is reported once, and before the medium check: after a switch to an empty area the
    // host first sees 06/28, then 02/3A.
    if (changed_[lun]) {
      changed_[lun] = false;
      return fail(reply, lun, kMediumChanged);
    }
    if (shown_sectors(lun) == 0) return fail(reply, lun, kNoMedium);
    return reply;
  }

  Reply& mode_sense(uint8_t lun, bool ten, Reply& reply) {
    const auto luns = drive_->luns();
    const uint8_t protect = lun < luns.size() && luns[lun].writeProtected ? 0x80 : 0x00;
    if (ten) {
      // The length leaves out its own field: 8 - 2 = 6 here, 4 - 1 = 3 in the short form. The
      // write-protect bit sits in byte 3 here and in byte 2 there.
      reply.data = {0, 6, 0, protect, 0, 0, 0, 0};
    } else {
      reply.data = {3, 0, protect, 0};
    }
    reply.meaningful = reply.data.size();
    return reply;
  }

  Reply& read_format_capacities(uint8_t lun, Reply& reply) {
    reply.data.assign(12, 0);
    reply.data[3] = 8;
    ufdk::store_be32(reply.data, 4, shown_sectors(lun));
    reply.data[8] = 0x02;  // formatted medium
    // Type and block size share one word: 0x02 in the top byte and 512 below it give 02 00 02 00.
    ufdk::store_be32(reply.data, 8, (0x02u << 24) | 512u);
    reply.meaningful = 12;
    return reply;
  }

  // A LUN the drive does not have counts as 0 sectors, which test_unit_ready reports as no medium.
  uint32_t shown_sectors(uint8_t lun) const {
    const auto luns = drive_->luns();
    if (lun >= luns.size()) return 0;
    return luns[lun].privateShown ? luns[lun].privateSectors : luns[lun].publicSectors;
  }

  std::shared_ptr<VirtualDrive> drive_;
  Log& log_;
  uint64_t generation_;
  std::string shape_;
  std::vector<Sense> sense_;
  std::vector<bool> changed_;
};

// --- bulk-only transport -------------------------------------------------------

bool read_all(int fd, uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, data + done, length - done);
    // End of file fails too, so a command never runs on partial data-out.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  char two[4];
  for (const uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02X ", b);
    out += two;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void serve_bulk(int epIn, int epOut, MassStorage& storage, Log& log) {
  std::vector<uint8_t> cbw(512);
  std::vector<uint8_t> data;
  for (;;) {
    const ssize_t n = ::read(epOut, cbw.data(), cbw.size());
    if (n < 0) {
      // The function may be disabled or not yet enabled, which is no reason to stop; the pause
      // keeps the retry from spinning.
      if (errno == EINTR || errno == ESHUTDOWN || errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      log.line("bulk read failed: %s", std::strerror(errno));
      return;
    }
    // A command block has exactly 31 bytes, 15 of header and 16 for the command. Other packets get
    // no status.
    if (n != 31 || ufdk::load_le32(cbw, 0) != kCbwSignature) {
      log.line("ignored %zd bytes that are no command block", n);
      continue;
    }
    const uint32_t tag = ufdk::load_le32(cbw, 4);
    const uint32_t length = ufdk::load_le32(cbw, 8);
    const bool dataIn = (cbw[12] & 0x80) != 0;
    const uint8_t lun = cbw[13] & 0x0F;
    // The cap of 16 keeps the span within the 31 bytes just read.
    const uint8_t cbLength = std::min<uint8_t>(cbw[14] & 0x1F, 16);
    const std::span<const uint8_t> cb(cbw.data() + 15, cbLength);

    data.assign(length, 0);
    // Data-out must be drained before the status is sent, or its bytes would be taken for the next
    // command block.
    if (!dataIn && length != 0 && !read_all(epOut, data.data(), length)) return;
    // Commands and their data are copied before the next command block is read.
    const std::vector<uint8_t> cbCopy(cb.begin(), cb.end());
    Reply reply = storage.execute(lun, cbCopy, dataIn, data);
    uint32_t residue = 0;
    if (dataIn && length != 0) {
      // The whole length always goes out; the residue tells what was meant.
      std::vector<uint8_t> out(length, 0);
      std::copy_n(reply.data.begin(), std::min<size_t>(reply.data.size(), length), out.begin());
      if (!write_all(epIn, out.data(), out.size())) return;
      // An INQUIRY with room for 255 bytes gets 36 that count and 219 zeros, so the residue is
      // 219.
      residue = static_cast<uint32_t>(length - std::min<size_t>(reply.meaningful, length));
    }
    std::array<uint8_t, 13> csw{};
    ufdk::store_le32(csw, 0, kCswSignature);
    ufdk::store_le32(csw, 4, tag);
    ufdk::store_le32(csw, 8, reply.failed && dataIn ? length : residue);
    csw[12] = reply.failed ? 1 : 0;
    log.line("lun %u cdb %s %s %u -> %s", lun, hex(cbCopy).c_str(),
             length == 0 ? "none" : (dataIn ? "in" : "out"), length,
             reply.failed ? "CHECK CONDITION" : "GOOD");
    if (!write_all(epIn, csw.data(), csw.size())) return;
  }
}

// ep0: enable/disable and the two class requests of bulk-only transport.
void serve_control(int ep0, MassStorage& storage, Log& log) {
  usb_functionfs_event events[4];
  for (;;) {
    const ssize_t n = ::read(ep0, events, sizeof(events));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // One read can return up to four queued events, so the byte count gives their number.
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(events[0]); ++i) {
      const auto& event = events[i];
      if (event.type == FUNCTIONFS_ENABLE) log.line("function enabled");
      if (event.type == FUNCTIONFS_DISABLE) log.line("function disabled");
      if (event.type != FUNCTIONFS_SETUP) continue;
      const usb_ctrlrequest& setup = event.u.setup;
      if (setup.bRequestType == 0xA1 && setup.bRequest == 0xFE) {  // Get Max LUN
        const uint8_t maxLun = storage.max_lun();
        log.line("Get Max LUN -> %u", maxLun);
        if (::write(ep0, &maxLun, 1) != 1) log.line("ep0 write failed");
      } else if (setup.bRequestType == 0x21 && setup.bRequest == 0xFF) {  // reset
        log.line("Bulk-Only Mass Storage Reset");
        // A zero-length read acknowledges a host-to-device request that carries no data.
        if (::read(ep0, nullptr, 0) < 0) log.line("ep0 ack failed");
      } else if (setup.bRequestType & USB_DIR_IN) {
        // Fails by design: an empty transfer against the direction stalls the request.
        [[maybe_unused]] const auto stalled = ::write(ep0, nullptr, 0);
      } else {
        [[maybe_unused]] const auto acked = ::read(ep0, nullptr, 0);
      }
    }
  }
}

// A private area to log in to, kept where the drive keeps it: the data LUN's
// record in the configuration block, which the controller then loads. (The
// capacity command alone would change only what the controller has loaded,
// and the block the library formats by would still hold no private area.)
bool give_private_area(const char* image) {
  constexpr char kSetupLetter = 'W';  // in this process only; its LUNs take W and X
  if (UFDK_AttachDrive(kSetupLetter, image) != 1) return false;
  bool done = false;
  // The handle's scope ends with this block, before the drive is detached below.
  if (auto handle = ufdk::transport::OpenUsb(kSetupLetter)) {
    ufdk::controller::UBlockBuffer block{};
    if (ufdk::controller::ReadUBlock(handle, block, ufdk::controller::kMainSectorIndex)) {
      const ufdk::controller::UBlockSector sector(block, ufdk::FWVersion());
      if (const auto record = sector.data_lun_record(0)) {
        record->set_public_size(ufdk::e2e::kPublicSectors);
        record->set_private_size(ufdk::e2e::kPrivateSectors);
        done = ufdk::controller::WriteUBlock(handle, block, ufdk::controller::kMainSectorIndex) &&
               ufdk::transport::ReloadUBlock(handle);
      }
    }
  }
  UFDK_DetachDrive(kSetupLetter);
  return done;
}

std::shared_ptr<VirtualDrive> make_drive(const char* image, std::string* error) {
  ufdk::emu::CreateOptions options;
  options.family = *ufdk::emu::parse_family(ufdk::e2e::kFamily);
  options.totalSectors = ufdk::e2e::kTotalSectors;
  options.hiddenSectors = ufdk::e2e::kHiddenSectors;
  options.vid = ufdk::e2e::kVid;
  options.pid = ufdk::e2e::kPid;
  options.serial = ufdk::e2e::kSerial;
  options.cdromSectors = ufdk::e2e::kCdromSectors;
  // An existing image is opened as it stands, with the options above unused, so its contents
  // survive a restart.
  if (std::filesystem::exists(image)) return VirtualDrive::open(image, error);
  if (!VirtualDrive::create(image, options, error)) return nullptr;
  if (!give_private_area(image)) {
    *error = "the private area could not be laid down";
    return nullptr;
  }
  // Opened after give_private_area has attached and detached the image itself, so the served drive
  // starts from the finished configuration.
  return VirtualDrive::open(image, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FFS_DIR IMAGE LOG [READY_FILE]\n", argv[0]);
    return 2;
  }
  const std::string ffs = argv[1];
  Log log(argv[3]);
  std::string error;
  auto drive = make_drive(argv[2], &error);
  if (!drive) {
    std::fprintf(stderr, "gadget: %s\n", error.c_str());
    return 1;
  }
  const int ep0 = ::open((ffs + "/ep0").c_str(), O_RDWR);
  if (ep0 < 0 || !write_descriptors(ep0)) {
    std::fprintf(stderr, "gadget: cannot set up %s/ep0: %s\n", ffs.c_str(), std::strerror(errno));
    return 1;
  }
  const int epIn = ::open((ffs + "/ep1").c_str(), O_RDWR);
  const int epOut = ::open((ffs + "/ep2").c_str(), O_RDWR);
  if (epIn < 0 || epOut < 0) {
    std::fprintf(stderr, "gadget: cannot open the bulk endpoints: %s\n", std::strerror(errno));
    return 1;
  }
  MassStorage storage(drive, log);
  log.line("gadget ready: %zu LUN(s)", drive->luns().size());
  // The file's appearance tells a waiting process that the descriptors are in and both endpoints
  // are open.
  if (argc > 4) std::fclose(std::fopen(argv[4], "w"));
  std::thread control([&] { serve_control(ep0, storage, log); });
  control.detach();
  // Returns once an endpoint fails for good; leaving main then ends the detached control thread as
  // well.
  serve_bulk(epIn, epOut, storage, log);
  return 0;
}
