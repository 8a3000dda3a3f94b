// Finds ufdk-line.so beside the tool (the build tree) or in the library
// folder of the tool's prefix (an installation), and loads it once.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "../tool.h"
#include "line_entry.h"

namespace ufdk::tool::line {
namespace {

std::filesystem::path tool_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

void* module() {
  static void* handle = nullptr;
  static std::string problem;
  static std::once_flag once;
  std::call_once(once, [] {
    const auto folder = tool_folder();
    for (const auto& candidate : {folder / "ufdk-line.so", folder / UFDK_LINE_MODULE_FROM_BIN}) {
      handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) return;
      if (const char* error = ::dlerror()) problem = error;
    }
  });
  if (handle == nullptr)
    throw ToolError("the records and views need ufdk-line.so, which cannot be loaded: " + problem);
  return handle;
}

template <typename Entry>
Entry entry(const char* name) {
  void* symbol = ::dlsym(module(), name);
  if (symbol == nullptr) throw ToolError(std::string("ufdk-line.so lacks ") + name);
  Entry function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

RunRecordsVerb run_records_verb() {
  static const RunRecordsVerb found = entry<RunRecordsVerb>(kRunRecordsVerb);
  return found;
}

OpenRecordStore open_record_store() {
  static const OpenRecordStore found = entry<OpenRecordStore>(kOpenRecordStore);
  return found;
}

OpenStationView open_station_view() {
  static const OpenStationView found = entry<OpenStationView>(kOpenStationView);
  return found;
}

}  // namespace ufdk::tool::line
