/*
 * Finds the block nodes that belong to one USB drive by reading sysfs. A disk node is resolved to
 * its kernel name and from there up to the directory of its USB interface. That directory is then
 * the key for the other lookups, which collect the sd and sr entries whose SCSI device lies below
 * it. Nothing is cached, so each answer shows the moment of the call.
 */
#include "cdrom_node.h"

#include <algorithm>
#include <string>

namespace ufdk::tool::provision {
namespace {

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

struct BlockDevice {
  std::string name;              // sdX or srN
  std::filesystem::path device;  // its SCSI device in sysfs
};

// The disks and CD-ROMs whose SCSI device sits under the USB interface.
std::vector<BlockDevice> block_devices_under(const SysfsPaths& paths,
                                             const std::filesystem::path& usbInterface) {
  std::vector<BlockDevice> found;
  std::error_code ec;
  // The closing slash keeps interface 1-2:1.1 from matching paths under 1-2:1.10.
  const std::string under = usbInterface.string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator(paths.sys / "class/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (!starts_with(name, "sd") && !starts_with(name, "sr")) continue;
    std::error_code linkError;
    // Resolves the links to a real path, the only form that can be compared with the interface's;
    // entries without a device are passed over.
    auto device = std::filesystem::canonical(entry.path() / "device", linkError);
    if (!linkError && starts_with(device.string(), under))
      found.push_back({name, std::move(device)});
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> usb_interface_of(const SysfsPaths& paths,
                                                      const std::filesystem::path& node) {
  std::error_code ec;
  // Follows links, so a /dev/disk/by-id name works as well as /dev/sdX.
  const auto resolved = std::filesystem::canonical(node, ec);
  if (ec) return std::nullopt;
  const std::string name = resolved.filename().string();
  if (!starts_with(name, "sd")) return std::nullopt;
  // .../<usb interface>/hostN/targetN:0:0/N:0:0:L/block/sdX
  auto device = std::filesystem::canonical(paths.sys / "class/block" / name / "device", ec);
  if (ec) return std::nullopt;
  // Climbs from the SCSI device to hostN, whose parent is the interface. The root is its own
  // parent, which ends the loop.
  for (auto dir = device; dir.has_parent_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (!starts_with(dir.filename().string(), "host")) continue;
    const auto usbInterface = dir.parent_path();
    // A SATA disk has a hostN too, but no USB bus in the path above it.
    if (usbInterface.string().find("/usb") == std::string::npos) return std::nullopt;
    return usbInterface;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> lun_nodes_of(const SysfsPaths& paths,
                                                const std::filesystem::path& usbInterface) {
  std::vector<std::pair<unsigned long, std::filesystem::path>> found;
  for (const auto& [name, device] : block_devices_under(paths, usbInterface)) {
    // The SCSI device is named H:C:T:L.
    const std::string address = device.filename().string();
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) continue;
    // The leading "0" lets stoul accept an empty number. Sorting by number and not by text puts
    // LUN 2 before LUN 10.
    found.emplace_back(std::stoul("0" + address.substr(colon + 1)), paths.dev / name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> nodes;
  for (auto& [lun, node] : found) nodes.push_back(std::move(node));
  return nodes;
}

std::optional<std::filesystem::path> cdrom_node_of(const SysfsPaths& paths,
                                                   const std::filesystem::path& usbInterface) {
  for (const auto& block : block_devices_under(paths, usbInterface))
    if (starts_with(block.name, "sr")) return paths.dev / block.name;
  return std::nullopt;
}

}  // namespace ufdk::tool::provision
