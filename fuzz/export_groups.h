// The export calls the device target drives, one group at a time, with fixed
// sensible arguments: the device's answers are what varies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ufdk::fuzzing {

inline constexpr char kDriveLetter = 'E';

enum class ExportGroup : uint8_t {
  ScanAndLetters,
  Identity,
  Capacities,
  Passwords,
  Partitions,
  Cdrom,
  Format,
  HiddenSectors,
  Store,
};
inline constexpr uint8_t kExportGroupCount = 9;

std::string_view group_name(ExportGroup group);

// Host files the groups read and write (a CD-ROM image, a file to store, a
// target folder), made once per process.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path cdrom_image() const { return folder_ / "cd.iso"; }
  std::filesystem::path source_file() const { return folder_ / "source.bin"; }
  std::filesystem::path target_file() const { return folder_ / "target.bin"; }

 private:
  std::filesystem::path folder_;
};

void run_export_group(ExportGroup group, const Workspace& workspace);

}  // namespace ufdk::fuzzing
