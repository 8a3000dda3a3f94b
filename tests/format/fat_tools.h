// fsck.fat and mtools over volumes in sparse image files: the judges of
// whether a volume is one the host's FAT drivers accept as the type it says.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ufdk::testing {

// Runs fsck.fat and the mtools programs on volumes inside image files and returns exit status and
// output. A FatTools comes from find(), which succeeds only if all four programs exist, so the
// other methods rely on their paths being set. The check works on a temporary sparse copy of the
// volume, while the mtools commands reach it inside the image by byte offset. clean() and
// fat_bits() then read a verdict and the FAT width from the captured text.
struct ToolRun {
  int status = -1;
  std::string output;
};

// The command goes through the shell with its error output merged in. Status stays -1 if the pipe
// cannot be opened or the command dies from a signal; a program the shell cannot find gives 127
// instead.
inline ToolRun run_tool(const std::string& command) {
  ToolRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  size_t n;
  // Reads to the end of the output before pclose, so a talkative command is not cut off.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::optional<std::string> find_tool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The usual system directories come last, so the caller's own PATH wins, and tools in sbin are
  // found even when PATH leaves it out.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as from an unset PATH, would turn the candidate into a bare name in the
    // current directory.
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Copies bytes [offset, offset + length) of one sparse file into a new one,
// reading only the regions that hold data.
inline bool copy_sparse_range(const std::filesystem::path& from, uint64_t offset, uint64_t length,
                              const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Sets the full length up front: regions skipped below stay holes that read as zeros, and the
  // copy has the volume's exact size.
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(length)) == 0;
  std::vector<char> buffer(1 << 20);
  const auto end = static_cast<off_t>(offset + length);
  for (off_t at = static_cast<off_t>(offset); ok && at < end;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    // No data after this point is the normal end for a sparse file, so ok stays true.
    if (data < 0 || data >= end) break;
    // Data can run on past the requested range, so the region is clipped to its end.
    const off_t hole = std::min(::lseek(in, data, SEEK_HOLE), end);
    for (off_t p = data; ok && p < hole;) {
      const size_t n =
          static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
      // A short read or write counts as failure. Positions are shifted to the copy's start: with
      // an offset of 4149248, that byte of the image lands at 0.
      ok = ::pread(in, buffer.data(), n, p) == static_cast<ssize_t>(n) &&
           ::pwrite(out, buffer.data(), n, p - static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(n);
      p += static_cast<off_t>(n);
    }
    at = hole;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

class FatTools {
 public:
  // Gives nothing if one tool is missing, so a caller can skip its checks. It also sets
  // MTOOLS_SKIP_CHECK for the whole process, which the commands started later inherit.
  static std::optional<FatTools> find() {
    FatTools t;
    for (auto [name, slot] : {std::pair{"fsck.fat", &t.fsck_}, std::pair{"minfo", &t.minfo_},
                              std::pair{"mdir", &t.mdir_}, std::pair{"mcopy", &t.mcopy_}}) {
      auto path = find_tool(name);
      if (!path) return std::nullopt;
      *slot = *path;
    }
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return t;
  }

  // Volumes are named by the byte offset of their boot record in the image.
  // fsck.fat -n over the `sectors` of the volume.
  ToolRun fsck(const std::filesystem::path& image, uint64_t offset, uint32_t sectors,
               bool verbose = false) const {
    // The name derives from the image alone, so two checks of one image must not run at the same
    // time.
    const auto partition = image.string() + ".partition";
    // A failed copy returns a default run with status -1, which clean() rejects.
    if (!copy_sparse_range(image, offset, uint64_t{sectors} * 512, partition)) return {};
    auto run = run_tool(fsck_ + (verbose ? " -n -v " : " -n ") + partition);
    std::filesystem::remove(partition);
    return run;
  }
  ToolRun minfo(const std::filesystem::path& image, uint64_t offset) const {
    return run_tool(minfo_ + " -i " + at(image, offset) + " ::");
  }
  ToolRun mdir(const std::filesystem::path& image, uint64_t offset) const {
    return run_tool(mdir_ + " -i " + at(image, offset) + " ::");
  }
  ToolRun copy_in(const std::filesystem::path& image, uint64_t offset,
                  const std::filesystem::path& file, const std::string& name) const {
    // The -o option overwrites an existing file in the volume without a prompt that would wait for
    // input; copy_out uses -n for the same reason on the host side.
    return run_tool(mcopy_ + " -o -i " + at(image, offset) + " " + file.string() + " ::/" + name);
  }
  ToolRun copy_out(const std::filesystem::path& image, uint64_t offset, const std::string& name,
                   const std::filesystem::path& file) const {
    return run_tool(mcopy_ + " -n -i " + at(image, offset) + " ::/" + name + " " + file.string());
  }

  // A check without findings prints its banner and the summary line only.
  static bool clean(const ToolRun& run) {
    // The status alone is not enough: a line beyond the two known forms also counts as a finding.
    if (run.status != 0) return false;
    std::stringstream lines(run.output);
    const std::regex banner(R"(^fsck\.fat \S+ \(.*\)$)");
    const std::regex summary(R"(^\S+: \d+ files, \d+/\d+ clusters$)");
    for (std::string line; std::getline(lines, line);)
      if (!std::regex_match(line, banner) && !std::regex_match(line, summary)) return false;
    return true;
  }
  // "NN bit entries" of a verbose run; 0 when absent.
  static int fat_bits(const ToolRun& run) {
    std::smatch m;
    if (!std::regex_search(run.output, m, std::regex(R"((\d+)-bit entries|(\d+) bit entries)")))
      return 0;
    // The two spellings of the line fill different groups, so the one that matched supplies the
    // number.
    return std::stoi(m[1].matched ? m[1].str() : m[2].str());
  }

 private:
  static std::string at(const std::filesystem::path& image, uint64_t offset) {
    // The mtools form for a volume inside a larger file: image name, two at signs, offset in
    // bytes.
    return image.string() + "@@" + std::to_string(offset);
  }
  std::string fsck_, minfo_, mdir_, mcopy_;
};

}  // namespace ufdk::testing
