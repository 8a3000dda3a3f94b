/*
 * Finds USB mass-storage LUNs by reading sysfs. find_usb_mass_storage walks the SCSI devices,
 * describe_lun climbs from each to its USB interface and drops what does not qualify, and the
 * result is sorted by USB topology. The remaining functions turn a found LUN into device nodes,
 * device numbers or its in-use state, or look one up from a node. Nothing is cached: a UsbScsiLun
 * is a snapshot, and its names can go stale once the device is re-attached.
 */
#include "platform/linux/usb_storage_sysfs.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include <tuple>

namespace ufdk::platform::usb {
namespace fs = std::filesystem;
namespace {

// Reads the first line without trailing blanks. A missing or unreadable file gives an empty
// string, which callers take as "no such attribute".
std::string read_attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

std::optional<uint32_t> parse_number(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12a", an empty text and a value beyond 32 bits are all
  // refused.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "1-1.2" -> {1, 1, 2}; "1-1.2:1.0" -> {1, 1, 2, 1, 0}: topology order.
std::vector<uint32_t> numbers_in(std::string_view name) {
  std::vector<uint32_t> numbers;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the name closes the final number as
  // a separator would.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] >= '0' && name[i] <= '9') continue;
    // Neighbouring separators and letters leave empty pieces, which parse_number refuses and which
    // are therefore skipped.
    if (const auto n = parse_number(name.substr(start, i - start))) numbers.push_back(*n);
    start = i + 1;
  }
  return numbers;
}

bool is_scsi_address(std::string_view name) {
  // "2:0:0:1" has four numbers and three colons and passes; "host2" and "target2:0:0" in the same
  // directory do not.
  return numbers_in(name).size() == 4 && std::count(name.begin(), name.end(), ':') == 3;
}

std::string first_entry(const fs::path& dir) {
  std::error_code ec;
  std::string best;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Directory order is unspecified, so the smallest name is taken to give the same answer on
    // each run. A missing directory gives an empty string.
    if (best.empty() || name < best) best = name;
  }
  return best;
}

std::optional<fs::path> usb_interface_above(const fs::path& sys, const fs::path& scsiDevice) {
  std::error_code ec;
  // Climbs parent by parent until a directory has bInterfaceClass, stopping at the sysfs root.
  // Both paths must be canonical, or the comparison with the root would not match.
  for (fs::path p = scsiDevice.parent_path(); p.has_relative_path() && p != sys;
       p = p.parent_path()) {
    if (fs::exists(p / "bInterfaceClass", ec)) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<UsbScsiLun> describe_lun(const SysfsRoots& roots, const fs::path& scsiDevice,
                                       const std::string& address, FixedDisks fixed) {
  std::error_code ec;
  const auto interface = usb_interface_above(fs::weakly_canonical(roots.sys, ec), scsiDevice);
  if (!interface) return std::nullopt;
  const std::string transport = fs::read_symlink(*interface / "driver", ec).filename().string();
  if (transport != "usb-storage" && transport != "uas") return std::nullopt;
  // The attribute is hexadecimal text, so it is compared as a string and not parsed.
  if (read_attribute(*interface / "bInterfaceClass") != "08") return std::nullopt;
  const fs::path usbDevice = interface->parent_path();
  if (!fs::exists(usbDevice / "busnum", ec)) return std::nullopt;

  UsbScsiLun lun;
  lun.scsiAddress = address;
  // The LUN is the last part of the address, 1 in "2:0:0:1". The caller has already checked the
  // address, so the list is not empty.
  lun.lun = numbers_in(address).back();
  const auto type = parse_number(read_attribute(scsiDevice / "type"));
  if (!type || (*type != kScsiTypeDisk && *type != kScsiTypeCdRom)) return std::nullopt;
  lun.scsiType = *type;
  lun.blockName = first_entry(scsiDevice / "block");
  lun.sgName = first_entry(scsiDevice / "scsi_generic");
  lun.removable = lun.scsiType == kScsiTypeCdRom ||
                  (!lun.blockName.empty() &&
                   read_attribute(roots.sys / "block" / lun.blockName / "removable") == "1");
  if (!lun.removable && fixed == FixedDisks::Skip) return std::nullopt;
  // Without a block or generic name there is no node through which the LUN could be opened.
  if (lun.blockName.empty() && lun.sgName.empty()) return std::nullopt;
  lun.transport = transport;
  lun.scsiDevice = scsiDevice;
  lun.usbInterface = *interface;
  lun.usbDevice = usbDevice;
  lun.usbName = usbDevice.filename().string();
  return lun;
}

// Comparing numbers instead of text puts port "1-2" before "1-10"; as strings they would sort the
// other way round.
auto topology_key(const UsbScsiLun& lun) {
  return std::make_tuple(numbers_in(lun.usbName), numbers_in(lun.usbInterface.filename().string()),
                         lun.lun);
}

std::vector<fs::path> block_dirs(const SysfsRoots& roots, const UsbScsiLun& lun) {
  std::vector<fs::path> dirs;
  if (lun.blockName.empty()) return dirs;
  const fs::path disk = roots.sys / "block" / lun.blockName;
  dirs.push_back(disk);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(disk, ec))
    if (fs::exists(entry.path() / "partition", ec)) dirs.push_back(entry.path());
  // The disk stays in front and just the partitions are sorted. The disk was pushed above, so
  // begin() + 1 is valid even without partitions.
  std::sort(dirs.begin() + 1, dirs.end());
  return dirs;
}

}  // namespace

std::vector<UsbScsiLun> find_usb_mass_storage(const SysfsRoots& roots, FixedDisks fixed) {
  std::vector<UsbScsiLun> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(roots.sys / "bus" / "scsi" / "devices", ec)) {
    const std::string address = entry.path().filename().string();
    if (!is_scsi_address(address)) continue;
    std::error_code canonicalError;
    const fs::path device = fs::canonical(entry.path(), canonicalError);
    // A device that vanishes during the scan is skipped, and its separate error code leaves the
    // loop's own untouched.
    if (canonicalError) continue;
    if (auto lun = describe_lun(roots, device, address, fixed)) found.push_back(std::move(*lun));
  }
  std::sort(found.begin(), found.end(), [](const UsbScsiLun& a, const UsbScsiLun& b) {
    return topology_key(a) < topology_key(b);
  });
  return found;
}

std::optional<UsbScsiLun> usb_lun_of_node(const SysfsRoots& roots, const fs::path& node) {
  std::error_code ec;
  // Resolving links first lets a symlink to the node match as well. A partition node such as sdb1
  // finds nothing, because the compare is with the disk's name.
  const std::string name = fs::weakly_canonical(node, ec).filename().string();
  if (ec || name.empty()) return std::nullopt;
  for (auto& lun : find_usb_mass_storage(roots, FixedDisks::Include))
    if (lun.blockName == name || lun.sgName == name) return lun;
  return std::nullopt;
}

fs::path pass_through_node(const SysfsRoots& roots, const UsbScsiLun& lun) {
  return lun.sgName.empty() ? block_node(roots, lun) : roots.dev / lun.sgName;
}

fs::path block_node(const SysfsRoots& roots, const UsbScsiLun& lun) {
  return lun.blockName.empty() ? fs::path{} : roots.dev / lun.blockName;
}

std::vector<std::string> block_device_numbers(const SysfsRoots& roots, const UsbScsiLun& lun) {
  std::vector<std::string> numbers;
  for (const fs::path& dir : block_dirs(roots, lun))
    if (std::string dev = read_attribute(dir / "dev"); !dev.empty())
      numbers.push_back(std::move(dev));
  return numbers;
}

// Looks at the disk and each partition, as something may be stacked on either. A holders directory
// that exists but cannot be read counts as in use, since is_empty answers false on an error.
bool has_holders(const SysfsRoots& roots, const UsbScsiLun& lun) {
  std::error_code ec;
  for (const fs::path& dir : block_dirs(roots, lun))
    if (fs::exists(dir / "holders", ec) && !fs::is_empty(dir / "holders", ec)) return true;
  return false;
}

}  // namespace ufdk::platform::usb
