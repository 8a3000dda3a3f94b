/*
 * Finds USB disks through libudev and, under a watch, provisions each drive as it is plugged in.
 * One thread polls the udev monitor and the interrupt descriptor, queues new arrivals by USB port,
 * and starts a worker thread while a letter slot and the job limit allow. A worker lets the drive
 * settle, attaches it, takes a serial, provisions, detaches and reports through the hooks. Queue,
 * ports and slots are shared under one mutex; stopping waits for running workers but starts
 * nothing still queued. Without libudev, stubs take its place.
 */
#include "watch.h"

#include "../tool.h"

#if defined(UFDK_HAVE_UDEV)
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ufdk/ufdk.h"
#endif

namespace ufdk::tool::provision {

#if !defined(UFDK_HAVE_UDEV)

bool watch_available() {
  return false;
}

void watch_usb_drives(const RunInputs&, unsigned, const WatchHooks&) {
  throw ToolError("--watch is not available: this ufdk was built without libudev");
}

// No error here: `--usb` then adds no target, and if none is named either, targets() ends the run.
std::vector<std::string> usb_disk_nodes() {
  return {};
}

#else

namespace {

constexpr size_t kSlots = 26 / kLettersPerDrive;
// A drive's LUNs do not arrive at once: its CD-ROM may follow its disk.
constexpr auto kSettle = std::chrono::milliseconds(1500);

// The udev monitor of block disks: events from udevd where it runs (its nodes
// are ready then), else the kernel's own.
class DiskMonitor {
 public:
  DiskMonitor() : udev_(udev_new(), &udev_unref), monitor_(nullptr, &udev_monitor_unref) {
    if (!udev_) throw ToolError("cannot watch: libudev is not usable");
    std::error_code ec;
    const char* source = std::filesystem::exists("/run/udev/control", ec) ? "udev" : "kernel";
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), source));
    if (!monitor_ ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "block", "disk") < 0 ||
        udev_monitor_enable_receiving(monitor_.get()) < 0)
      throw ToolError("cannot watch: the udev events cannot be received");
  }
  int fd() const { return udev_monitor_get_fd(monitor_.get()); }

  struct Event {
    std::string action, node, syspath;
    std::string port;  // the USB interface's sysfs path, where the drive is plugged in
  };
  std::optional<Event> next() {
    // The received device is owned here and released on return; the USB parent found from it below
    // is only borrowed, so it is never unreferenced and its path is copied out first.
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
        udev_monitor_receive_device(monitor_.get()), &udev_device_unref);
    if (!device) return std::nullopt;
    const auto text = [](const char* t) { return t ? std::string(t) : std::string(); };
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_interface");
    // A disk not behind USB gets an empty port, which makes handle() ignore it.
    return Event{text(udev_device_get_action(device.get())),
                 text(udev_device_get_devnode(device.get())),
                 text(udev_device_get_syspath(device.get())),
                 usb == nullptr ? std::string() : text(udev_device_get_syspath(usb))};
  }

 private:
  // Declared before the monitor so that it is destroyed after it.
  std::unique_ptr<udev, decltype(&udev_unref)> udev_;
  std::unique_ptr<udev_monitor, decltype(&udev_monitor_unref)> monitor_;
};

// A USB port's drive: being provisioned, or done and not yet taken out (its
// disk may show again as it re-attaches; it is not provisioned twice).
enum class PortState { Busy, Done };

// `mutex_` guards the queue, ports, slots and running count, which the polling thread and the
// workers both change. `workers_` is touched by the polling thread alone.
class Watch {
 public:
  Watch(const RunInputs& inputs, unsigned jobs, const WatchHooks& hooks)
      : inputs_(inputs), hooks_(hooks), jobs_(jobs == 0 ? kSlots : std::min<size_t>(jobs, kSlots)) {
    slots_.fill(false);
  }

  void run() {
    DiskMonitor monitor;
    std::cerr << "ufdk: watching for USB drives; interrupt (Ctrl-C) to stop\n" << std::flush;
    for (;;) {
      pollfd fds[2] = {{monitor.fd(), POLLIN, 0}, {hooks_.interrupt_fd, POLLIN, 0}};
      // A finishing worker does not wake this loop, so the 250 ms timeout is what lets a queued
      // drive start and must_stop be asked again while no event comes. After EINTR the revents are
      // still 0 and the round goes on harmlessly.
      if (::poll(fds, 2, 250) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (hooks_.must_stop && hooks_.must_stop()) break;
      if (fds[0].revents & POLLIN)
        if (const auto event = monitor.next()) handle(*event);
      start_waiting();
    }
    std::cerr << "ufdk: stopping; waiting for the drives being provisioned\n" << std::flush;
    // Joined without holding `mutex_`: each worker needs it to finish, so holding it here would
    // deadlock.
    for (auto& worker : workers_) worker.thread.join();
  }

 private:
  void handle(const DiskMonitor::Event& event) {
    const std::lock_guard lock(mutex_);
    if (event.action == "remove") {
      // Only a Done port is freed. A Busy one keeps its entry, so a disk that drops out and
      // returns while it is being provisioned is not queued again. The added slash keeps a port
      // ending in `1.1` from matching a disk under `1.10`.
      for (auto it = ports_.begin(); it != ports_.end(); ++it)
        if (it->second == PortState::Done && event.syspath.rfind(it->first + "/", 0) == 0) {
          ports_.erase(it);
          break;
        }
      return;
    }
    if (event.action != "add" || event.node.empty()) return;
    const std::filesystem::path port = event.port;
    // Several disks of one USB interface share a port, so the first to arrive queues the drive and
    // the others are dropped, here or by the search of the queue below.
    if (port.empty() || ports_.count(port.string()) != 0) return;
    for (const auto& waiting : waiting_)
      if (waiting.second == port) return;
    waiting_.emplace_back(event.node, port);
  }

  void start_waiting() {
    const std::lock_guard lock(mutex_);
    while (!waiting_.empty() && running_ < jobs_) {
      size_t slot = 0;
      while (slot < kSlots && slots_[slot]) ++slot;
      if (slot == kSlots) return;
      // Copied, not referenced, because pop_front() destroys the element.
      auto [node, port] = waiting_.front();
      waiting_.pop_front();
      slots_[slot] = true;
      // Marked under the same lock that took it off the queue, so no event can find the port in
      // neither place.
      ports_[port.string()] = PortState::Busy;
      ++running_;
      reap_finished();
      auto finished = std::make_shared<std::atomic<bool> >(false);
      workers_.push_back({std::thread([this, node = node, port = port, slot, finished] {
                            work(node, port, slot);
                            *finished = true;
                          }),
                          finished});
    }
  }

  // A long watch sees many drives: their finished threads are joined as it goes.
  void reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->finished) {
        // The flag is set after work() has returned and let go of `mutex_`, so this join is brief
        // and cannot deadlock although the caller holds that lock.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void work(const std::string& node, const std::filesystem::path& port, size_t slot) {
    std::this_thread::sleep_for(kSettle);
    // The slot fixes the letter: at two letters a drive, slot 3 would be 'A' + 6 = 'G'.
    DriveJob job{node, static_cast<char>('A' + kLettersPerDrive * slot), {}};
    char vid[8] = {}, pid[8] = {};
    const bool supported = attach_drive(job) && UFDK_GetSysInfo(job.letter, vid, pid) == 1;
    if (supported) {
      provision_arrival(job);
    } else {
      detach_drive(job);
      std::cerr << "ufdk: " << node << " is not a supported drive; left alone\n" << std::flush;
    }
    const std::lock_guard lock(mutex_);
    // Unsupported and skipped drives end as Done too, so they are not tried again while they stay
    // plugged in. The slot is given back only now, after the detach, so its letter is never handed
    // out while still in use.
    ports_[port.string()] = PortState::Done;
    slots_[slot] = false;
    --running_;
  }

  // Nothing may leave a worker thread: a serial that cannot be taken leaves
  // the drive alone, a report that cannot be written is said, and the watch
  // goes on with the other drives.
  void provision_arrival(DriveJob& job) {
    // Asked after the settling time, so an interrupt during it costs no serial.
    if (inputs_.interrupted && inputs_.interrupted->load()) {
      detach_drive(job);
      return;
    }
    try {
      job.serial = hooks_.next_serial(job);
    } catch (const std::exception& e) {
      detach_drive(job);
      std::cerr << "ufdk: " << job.target << " left alone: " << e.what() << "\n" << std::flush;
      return;
    }
    const DriveResult result = provision_drive(inputs_, job, hooks_.observe);
    detach_drive(job);
    // Workers report one at a time. A lock apart from `mutex_` keeps a slow report from holding up
    // the polling thread; next_serial and observe run under neither, so several workers may be in
    // them at once.
    const std::lock_guard lock(doneMutex_);
    try {
      hooks_.drive_done(result);
    } catch (const std::exception& e) {
      std::cerr << "ufdk: " << e.what() << "\n" << std::flush;
    }
  }

  // References only: the caller's inputs and hooks must outlive run(), which joins every worker
  // before it returns.
  const RunInputs& inputs_;
  const WatchHooks& hooks_;
  const size_t jobs_;
  std::mutex mutex_, doneMutex_;
  std::deque<std::pair<std::string, std::filesystem::path> > waiting_;
  std::map<std::string, PortState> ports_;
  std::array<bool, kSlots> slots_{};
  size_t running_ = 0;
  struct Worker {
    std::thread thread;
    // Shared by the thread and the list, since erasing from the vector moves the entries while
    // other threads may still set their flags.
    std::shared_ptr<std::atomic<bool> > finished;
  };
  std::vector<Worker> workers_;
};

}  // namespace

bool watch_available() {
  return true;
}

std::vector<std::string> usb_disk_nodes() {
  std::vector<std::string> nodes;
  std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
  // Any udev failure yields an empty list, not an exception.
  if (!context) return nodes;
  std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> list(
      udev_enumerate_new(context.get()), &udev_enumerate_unref);
  if (!list || udev_enumerate_add_match_subsystem(list.get(), "block") < 0 ||
      udev_enumerate_add_match_property(list.get(), "DEVTYPE", "disk") < 0 ||
      udev_enumerate_scan_devices(list.get()) < 0)
    return nodes;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list.get())) {
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)),
        &udev_device_unref);
    if (!device || udev_device_get_parent_with_subsystem_devtype(device.get(), "usb",
                                                                 "usb_interface") == nullptr)
      continue;
    // SCSI disks only (type 0): a CD-ROM LUN is a block disk to udev too.
    udev_device* scsi =
        udev_device_get_parent_with_subsystem_devtype(device.get(), "scsi", "scsi_device");
    const char* type = scsi == nullptr ? nullptr : udev_device_get_sysattr_value(scsi, "type");
    if (type == nullptr || std::string(type) != "0") continue;
    if (const char* node = udev_device_get_devnode(device.get())) nodes.emplace_back(node);
  }
  return nodes;
}

void watch_usb_drives(const RunInputs& inputs, unsigned jobs, const WatchHooks& hooks) {
  Watch(inputs, jobs, hooks).run();
}

#endif

}  // namespace ufdk::tool::provision
