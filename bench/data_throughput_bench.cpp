// Raw data-sector throughput through the whole stack (export-level open,
// command set, pass-through seam, emulated host, virtual drive) next to plain
// pread/pwrite of the same bytes on the same image file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/process_state.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace {

// Four benchmarks move 64 KiB requests through the same range of sector numbers, 8 MiB long, on
// one shared drive image. The stack pair sends them through a USB handle for drive E, while the
// plain pair calls pwrite and pread on the image file from its data offset onwards. The image is
// made on first use and lives until the process exits.
constexpr uint32_t kSectors = 1u << 17;        // 64 MiB image
constexpr uint32_t kRequestSectors = 128;      // 64 KiB requests
constexpr uint32_t kWindowSectors = 1u << 14;  // cycle over 8 MiB

struct Image {
  std::filesystem::path path;
  uint64_t dataOffset = 0;
  // The data offset is taken from the drive object before that is released; the library then
  // attaches the image by its path.
  Image() {
    path = std::filesystem::temp_directory_path() /
           ("ufdk-bench-" + std::to_string(::getpid()) + ".img");
    ufdk::emu::CreateOptions o;
    o.family = ufdk::emu::Family::TV7122;
    o.totalSectors = kSectors;
    o.hiddenSectors = 2048;
    std::string error;
    auto drive = ufdk::emu::VirtualDrive::create(path, o, &error);
    dataOffset = drive->layout().dataOffset;
    drive.reset();
    UFDK_AttachDrive('E', path.c_str());
  }
  ~Image() {
    UFDK_DetachDrive('E');
    std::filesystem::remove(path);
  }
};

// The static is built by whichever benchmark calls this first and destroyed at exit, which
// detaches the drive and deletes the file.
Image& image() {
  static Image i;
  return i;
}

void StackWrite(benchmark::State& state) {
  // Called for its side effect: drive E must be attached before OpenUsb looks for it.
  image();
  auto handle = ufdk::transport::OpenUsb('E');
  std::vector<uint8_t> buffer(kRequestSectors * 512, 0xA5);
  uint32_t lba = 0;
  for (auto _ : state) {
    ufdk::transport::USBWriteData(handle, buffer, lba, kRequestSectors);
    // The window is 128 requests long, so after lba 16256 the next is 0 and no request runs past
    // its end.
    lba = (lba + kRequestSectors) % kWindowSectors;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void StackRead(benchmark::State& state) {
  image();
  auto handle = ufdk::transport::OpenUsb('E');
  std::vector<uint8_t> buffer(kRequestSectors * 512);
  uint32_t lba = 0;
  for (auto _ : state) {
    ufdk::transport::USBReadData(handle, buffer, lba, kRequestSectors);
    lba = (lba + kRequestSectors) % kWindowSectors;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void PlainPwrite(benchmark::State& state) {
  const int fd = ::open(image().path.c_str(), O_RDWR);
  std::vector<uint8_t> buffer(kRequestSectors * 512, 0xA5);
  uint32_t lba = 0;
  for (auto _ : state) {
    // Widening lba before multiplying keeps the byte offset in 64 bits: lba 128 lands 65536 bytes
    // past the data offset.
    benchmark::DoNotOptimize(::pwrite(fd, buffer.data(), buffer.size(),
                                      off_t(image().dataOffset + uint64_t{lba} * 512)));
    lba = (lba + kRequestSectors) % kWindowSectors;
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void PlainPread(benchmark::State& state) {
  const int fd = ::open(image().path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(kRequestSectors * 512);
  uint32_t lba = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ::pread(fd, buffer.data(), buffer.size(), off_t(image().dataOffset + uint64_t{lba} * 512)));
    lba = (lba + kRequestSectors) % kWindowSectors;
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

// Each stack benchmark is followed by its plain counterpart, and in a full run the writes come
// before the reads of the same window.
BENCHMARK(StackWrite);
BENCHMARK(PlainPwrite);
BENCHMARK(StackRead);
BENCHMARK(PlainPread);

}  // namespace
