/*
 * Ejects a USB device in one pass: eject_usb_device widens the given LUN to the LUNs sharing its
 * USB device, stops if one of them is mounted or has holders, flushes them, then tries sysfs and
 * after it udisksctl. The vetoes come first because removal takes down the whole device, not one
 * LUN. Nothing is kept between calls, so a repeated attempt reads sysfs and the mount table afresh
 * and sees what was unmounted meanwhile.
 */
#include "platform/linux/safe_removal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/trace.h"

// Declared at global scope: inside the namespace the name would mean a different variable from the
// C library's.
extern char** environ;

namespace ufdk::platform {
namespace fs = std::filesystem;
namespace {

// Writes "1" to the USB device's `remove`; false when this process may not.
bool remove_through_sysfs(const usb::UsbScsiLun& lun) {
  const fs::path attribute = lun.usbDevice / "remove";
  const int fd = ::open(attribute.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return written;
}

// Runs a program from an argument vector (no shell); its exit status or -1.
int run_program(const std::vector<std::string>& argv) {
  // The pointers refer into argv's strings, which must stay unchanged until the spawn; the null
  // pointer marks the end of the list. argv must not be empty, as its first entry is the program.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = argv[0].find('/') == std::string::npos
                          ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                          : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program killed by a signal has no exit status and gives -1, so it cannot pass for the 0 that
  // means success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Flushes what the host still holds for the device's block nodes (nothing of
// it is mounted by now, so its own buffers are all there is).
void sync_device(const LinuxEnvironment& env, const std::vector<usb::UsbScsiLun>& luns) {
  for (const auto& lun : luns) {
    const fs::path node = usb::block_node(env.roots, lun);
    // Flushing is best effort: a LUN without a block node, or one that will not open, is passed
    // over and the eject goes on.
    if (node.empty()) continue;
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::ioctl(fd, BLKFLSBUF, 0);  // needs privilege; harmless without
    ::close(fd);
  }
}

}  // namespace

std::optional<MountedVolume> find_mount(const fs::path& mountinfo,
                                        const std::vector<std::string>& deviceNumbers) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    // A line starting "36 35 8:17 / /media/stick" gives device 8:17 and mount point /media/stick.
    // Whole strings are compared, so 8:1 does not match 8:17.
    if (std::find(deviceNumbers.begin(), deviceNumbers.end(), device) != deviceNumbers.end())
      return MountedVolume{device, mountPoint};
  }
  return std::nullopt;
}

std::vector<usb::UsbScsiLun> luns_of_usb_device(const LinuxEnvironment& env,
                                                const usb::UsbScsiLun& lun) {
  std::vector<usb::UsbScsiLun> luns;
  // Fixed disks are included because removing the USB device takes them along, so a mount on one
  // of them has to veto the eject too.
  for (auto& other : usb::find_usb_mass_storage(env.roots, usb::FixedDisks::Include))
    if (other.usbDevice == lun.usbDevice) luns.push_back(std::move(other));
  // If the scan no longer finds the device, the given LUN stands for itself, so the result has at
  // least one entry.
  if (luns.empty()) luns.push_back(lun);
  return luns;
}

std::optional<MountedVolume> mounted_volume(const LinuxEnvironment& env,
                                            const std::vector<usb::UsbScsiLun>& luns) {
  std::vector<std::string> numbers;
  for (const auto& lun : luns) {
    const auto own = usb::block_device_numbers(env.roots, lun);
    // These cover the disk and its partitions, since a mount often names a partition (8:17) and
    // not the disk (8:16).
    numbers.insert(numbers.end(), own.begin(), own.end());
  }
  if (numbers.empty()) return std::nullopt;
  return find_mount(env.mountinfo, numbers);
}

std::vector<std::string> udisks_power_off_command(const LinuxEnvironment& env,
                                                  const fs::path& blockNode) {
  return {env.udisksctl, "power-off", "-b", blockNode.string(), "--no-user-interaction"};
}

bool eject_usb_device(const LinuxEnvironment& env, const usb::UsbScsiLun& lun, char letter) {
  const auto luns = luns_of_usb_device(env, lun);
  if (const auto mounted = mounted_volume(env, luns)) {
    DbgTrace("EjectDevice: Disk %c: vetoed, device %s is mounted on %s\n", letter,
             mounted->device.c_str(), mounted->mountPoint.c_str());
    return false;
  }
  for (const auto& each : luns) {
    if (usb::has_holders(env.roots, each)) {
      DbgTrace("EjectDevice: Disk %c: vetoed, %s is in use by a stacked device\n", letter,
               each.blockName.c_str());
      return false;
    }
  }
  sync_device(env, luns);
  if (remove_through_sysfs(lun)) {
    DbgTrace("EjectDevice: Disk %c: removed USB device %s through sysfs\n", letter,
             lun.usbName.c_str());
    return true;
  }
  fs::path blockNode;
  // The first LUN with a block node is enough, since the power-off concerns the device they share.
  // A LUN known just by its generic node has none to offer.
  for (const auto& each : luns)
    if (blockNode.empty()) blockNode = usb::block_node(env.roots, each);
  if (blockNode.empty()) {
    DbgTrace("EjectDevice: Disk %c: no block device to power off\n", letter);
    return false;
  }
  const int status = run_program(udisks_power_off_command(env, blockNode));
  if (status == 0) {
    DbgTrace("EjectDevice: Disk %c: powered off %s through udisks2\n", letter, blockNode.c_str());
    return true;
  }
  DbgTrace("EjectDevice: Disk %c: udisks2 power-off of %s failed, status:%d\n", letter,
           blockNode.c_str(), status);
  return false;
}

}  // namespace ufdk::platform
