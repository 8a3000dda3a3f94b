// ufdk hidden LETTER init|ls|put|get|rm|stat|check: the hidden-area file store.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "hiddenstore/device_area.h"
#include "hiddenstore/store_check.h"
#include "tool.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

struct Args {
  std::string letter;
  uint32_t sectors = 0;
  std::string source, name, target;
};
Args args;

constexpr uint32_t kDriveNotOpened = 0xFFFFFFFFu;
constexpr uint32_t kStoreUnreadable = 0xFFFFFFFEu;
constexpr uint32_t kNoStore = 0xFFFFFFFDu;

char drive_letter() {
  attach_drives();
  return parse_letter(args.letter);
}

// Runs a job in the background and draws its progress from the job's own
// messages until the final one arrives. Where the window must be a real
// window (Windows), the job runs in the waiting mode without a bar.
template <typename Start>
bool run_job(const std::string& label, uint32_t okMessage, const Start& start) {
#if defined(_WIN32)
  (void)label;
  (void)okMessage;
  return start(1u, nullptr) == 1;
#else
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  if (queue == nullptr) throw ToolError("cannot create a message queue");
  if (start(0u, static_cast<UFDK_Window>(queue)) != 1) {
    UFDK_DestroyMessageQueue(queue);
    throw ToolError("cannot start the job");
  }
  bool ok = false;
  unsigned shown = 0;
  const bool bar = !options().json;
  if (bar) show_progress(label, 0, 10);
  for (UFDK_Message m{}; UFDK_GetMessage(queue, &m, -1) == 1;) {
    if (m.message == WM_HIDDEN_PROGRESS) {
      shown = static_cast<unsigned>(m.wParam);
      if (bar) show_progress(label, shown, 10);
    } else if (m.message == okMessage || m.message == okMessage + 1) {
      ok = m.message == okMessage;
      break;
    }
  }
  if (bar && shown < 10) show_progress(label, ok ? 10 : shown, ok ? 10 : shown + 1);
  UFDK_DestroyMessageQueue(queue);
  return ok;
#endif
}

std::vector<std::string> stored_names(char letter) {
  std::vector<uint8_t> buffer(1 << 20, 0);
  std::vector<std::string> names;
  if (UFDK_GetDataList(buffer.data(), static_cast<uint32_t>(buffer.size()), letter) != 1)
    return names;
  for (size_t at = 0; at < buffer.size() - 1 && buffer[at] != 0;) {
    names.emplace_back(reinterpret_cast<const char*>(&buffer[at]));
    at += names.back().size() + 1;
  }
  return names;
}

void explain_size_failure(uint32_t answer, char letter) {
  switch (answer) {
    case kDriveNotOpened:
      throw ToolError(std::string("drive ") + letter + ": cannot be opened");
    case kStoreUnreadable:
      throw ToolError("the hidden area cannot be read");
    case kNoStore:
      throw ToolError("the hidden area holds no store (ufdk hidden " + std::string(1, letter) +
                      " init)");
    default:
      break;
  }
}

void init_verb() {
  const char letter = drive_letter();
  if (!confirm(std::string("Create an empty store on ") + letter + ": (stored files are lost)?"))
    throw ToolError("cancelled");
  if (UFDK_InitHidden(args.sectors, letter) != 1) throw ToolError("cannot create the store");
  std::cout << "store created on " << letter << ":\n";
}

void ls_verb() {
  const char letter = drive_letter();
  const uint32_t probe = UFDK_GetFileSize("", 0, letter);
  explain_size_failure(probe, letter);
  const auto names = stored_names(letter);
  if (options().json) {
    std::cout << "[";
    for (size_t k = 0; k < names.size(); ++k)
      std::cout << (k ? ", " : "") << "{\"name\": \"" << json_escape(names[k])
                << "\", \"sectors\": " << UFDK_GetFileSize(names[k].c_str(), 0, letter) << "}";
    std::cout << "]\n";
    return;
  }
  for (const auto& n : names)
    std::cout << UFDK_GetFileSize(n.c_str(), 0, letter) << "\t" << n << "\n";
}

void put_verb() {
  const char letter = drive_letter();
  const bool ok = run_job("put", WM_HIDDEN_WRITE_OK, [&](uint32_t wait, UFDK_Window window) {
    return UFDK_WriteDataToHidden(args.source.c_str(), args.name.c_str(), wait, letter, window);
  });
  if (!ok) throw ToolError("cannot store " + args.source + " as \"" + args.name + "\"");
}

void get_verb() {
  const char letter = drive_letter();
  const bool ok = run_job("get", WM_HIDDEN_READ_OK, [&](uint32_t wait, UFDK_Window window) {
    return UFDK_ReadDataFromHidden(args.target.c_str(), args.name.c_str(), wait, letter, window);
  });
  if (!ok) throw ToolError("cannot copy \"" + args.name + "\" to " + args.target);
}

void rm_verb() {
  const char letter = drive_letter();
  const bool ok = run_job("rm", WM_HIDDEN_DELETE_OK, [&](uint32_t wait, UFDK_Window window) {
    return UFDK_DeleteDataInHidden(args.name.c_str(), wait, letter, window);
  });
  if (!ok) throw ToolError("cannot delete \"" + args.name + "\"");
}

void stat_verb() {
  const char letter = drive_letter();
  const uint32_t sectors = UFDK_GetFileSize(args.name.c_str(), 0, letter);
  explain_size_failure(sectors, letter);
  const auto names = stored_names(letter);
  if (std::find(names.begin(), names.end(), args.name) == names.end())
    throw ToolError("no stored file \"" + args.name + "\"");
  if (options().json) {
    std::cout << "{\"name\": \"" << json_escape(args.name) << "\", \"sectors\": " << sectors
              << "}\n";
    return;
  }
  std::cout << args.name << ": " << sectors << " sectors\n";
}

void check_verb() {
  const char letter = drive_letter();
  transport::DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle) throw ToolError(std::string("drive ") + letter + ": cannot be opened");
  hiddenstore::DeviceHiddenArea area(handle);
  const hiddenstore::StoreCheck check = hiddenstore::CheckHiddenStore(area);
  handle.close();
  if (check.code == 63) throw ToolError("the hidden area holds no store");
  if (check.code != 0) throw ToolError("the store cannot be read");
  const auto& h = check.header;
  if (options().json) {
    std::cout << "{\"sound\": " << (check.sound() ? "true" : "false")
              << ", \"files\": " << check.files.size() << ", \"problems\": [";
    for (size_t k = 0; k < check.problems.size(); ++k)
      std::cout << (k ? ", " : "") << "\"" << json_escape(check.problems[k]) << "\"";
    std::cout << "], \"notes\": [";
    for (size_t k = 0; k < check.notes.size(); ++k)
      std::cout << (k ? ", " : "") << "\"" << json_escape(check.notes[k]) << "\"";
    std::cout << "]}\n";
  } else {
    std::cout << "directory " << h.DirSectors << " sectors, data " << h.DataCapacity << " sectors ("
              << h.UsedSectors << " used, " << h.AllocatedSectors << " allocated), "
              << check.files.size() << " files, " << h.SlotsInUse << " slots\n";
    for (const auto& p : check.problems) std::cout << "problem: " << p << "\n";
    for (const auto& n : check.notes) std::cout << "note: " << n << "\n";
  }
  if (!check.sound())
    throw ToolError("the store is not sound (" + std::to_string(check.problems.size()) +
                    " problems)");
  if (!options().json) std::cout << "the store is sound\n";
}

const VerbRegistration hidden_verbs(30, [](CLI::App& app) {
  auto* hidden = app.add_subcommand("hidden", "the hidden-area file store");
  hidden->add_option("LETTER", args.letter, "drive letter")->required();
  hidden->require_subcommand(1);

  auto* init = hidden->add_subcommand("init", "create an empty store (stored files are lost)");
  init->add_option("--sectors", args.sectors, "store size in sectors (default: the whole area)");
  init->callback(init_verb);
  hidden->add_subcommand("ls", "list the stored files and their sectors")->callback(ls_verb);

  auto* put = hidden->add_subcommand("put", "store a file");
  put->add_option("SOURCE", args.source, "host file")->required();
  put->add_option("NAME", args.name, "stored name")->required();
  put->callback(put_verb);

  auto* get = hidden->add_subcommand("get", "copy a stored file out");
  get->add_option("NAME", args.name, "stored name")->required();
  get->add_option("TARGET", args.target, "host file")->required();
  get->callback(get_verb);

  auto* rm = hidden->add_subcommand("rm", "delete a stored file");
  rm->add_option("NAME", args.name, "stored name")->required();
  rm->callback(rm_verb);

  auto* stat = hidden->add_subcommand("stat", "a stored file's size");
  stat->add_option("NAME", args.name, "stored name")->required();
  stat->callback(stat_verb);

  hidden->add_subcommand("check", "check the store; exit status 0 only when it is sound")
      ->callback(check_verb);
});

}  // namespace
}  // namespace ufdk::tool
