// ufdk hidden init|ls|put|get|rm|size: the file store in the hidden area. The
// jobs run on a thread of the tool's own and report their steps through a
// message queue, which drives the progress bar.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive_text.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

// One set of arguments for all the hidden verbs. file is the source for put and the target for
// get; name is the name inside the store. sectors stays 0 unless --sectors is given, and init
// hands that 0 on for the whole area.
struct Args {
  std::string letter;
  uint32_t sectors = 0;
  std::string file, name;
};
Args args;

// Lets unique_ptr destroy the queue on every way out of a verb, including a ToolError thrown by
// follow_job. The deleter is not run for a null pointer, so a failed creation needs no cleanup.
struct QueueDeleter {
  void operator()(UFDK_MessageQueue* q) const { UFDK_DestroyMessageQueue(q); }
};
using Queue = std::unique_ptr<UFDK_MessageQueue, QueueDeleter>;

// Runs a store job in the library's waiting mode on a thread of the tool's
// own and draws its progress steps from the queue meanwhile: the job's
// cause is then that thread's last result, as for any other call (the
// background mode's final message carries none). Signals are blocked or
// held by the caller before the thread starts, so they never reach it.
void run_job(UFDK_MessageQueue* queue, const char* label,
             const std::function<uint32_t(UFDK_MessageQueue*)>& call,
             const std::function<std::string()>& detail = {}) {
  uint32_t answer = 0;
  uint32_t cause = UFDK_RESULT_OK;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = call(queue);
    cause = UFDK_GetLastResult();
    done.store(true);
  });
  unsigned shown = 0;
  while (!done.load()) {
    UFDK_Message m{};
    if (UFDK_GetMessage(queue, &m, 20) == 1 && m.message == WM_HIDDEN_PROGRESS) {
      shown = static_cast<unsigned>(m.wParam);
      show_progress(label, shown, 10);
    }
  }
  worker.join();
  if (answer != 1)
    throw LibraryError(std::string(label) + " failed" + (detail ? detail() : std::string()), cause);
  if (shown < 10) show_progress(label, 10, 10);
}

// Each hidden verb calls this once, before anything else, since the library calls that follow need
// the drives attached.
char drive() {
  attach_drives();
  return parse_letter(args.letter);
}

// UFDK_GetFileSize answers codes past any real size, and 36 both for a name
// not stored and for a file of 36 sectors; the listing tells those apart.
constexpr uint32_t kDriveNotOpened = 0xFFFFFFFFu;
constexpr uint32_t kStoreUnreadable = 0xFFFFFFFEu;
constexpr uint32_t kNoStore = 0xFFFFFFFDu;

// The list is a run of zero-terminated names, ended by an empty one. The bytes "a", 0, "bc", 0, 0
// give "a" at 0 and "bc" at 2, and the zero at 5 ends the loop. The buffer starts zeroed, so a
// part the call leaves alone also reads as the end. A failed call gives no names, just like an
// empty store; callers must tell the two apart.
std::vector<std::string> stored_names(char letter) {
  std::vector<uint8_t> buffer(1024 * 1024);
  std::vector<std::string> names;
  if (UFDK_GetDataList(buffer.data(), static_cast<uint32_t>(buffer.size()), letter) != 1)
    return names;
  for (size_t at = 0; at < buffer.size() - 1 && buffer[at] != 0;) {
    std::string name(reinterpret_cast<const char*>(&buffer[at]));
    at += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

// Whether the store holds a name, from the export's list of names.
bool stored(char letter, const std::string& name) {
  const auto names = stored_names(letter);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Call right after UFDK_GetFileSize: its last result tells the cause.
void throw_store_code(char letter, uint32_t code) {
  if (code == kDriveNotOpened || code == kStoreUnreadable || code == kNoStore)
    throw LibraryError(std::string("the store of ") + letter + ":");
}

// The size in sectors of a stored file; a clear error when there is no such file.
uint32_t stored_size(char letter, const std::string& name) {
  const uint32_t size = UFDK_GetFileSize(name.c_str(), 0, letter);
  throw_store_code(letter, size);
  if (size == TARVEX_ERROR_NOT_FOUND && !stored(letter, name))
    throw UsageError("no stored file named '" + name + "'");
  return size;
}

void init_store() {
  const char letter = drive();
  confirm_or_cancel(std::string("Create an empty store in the hidden area of ") + letter +
                    ": (stored files are lost)?");
  hold_signals_until_exit();
  if (UFDK_InitHidden(args.sectors, letter) != 1) throw LibraryError("cannot create the store");
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"store_created", true},
                {"hidden_sectors", UFDK_GetHiddenAreaSize(letter)}});
  else
    std::cout << "empty store created\n";
}

// The stored names with their sizes, from one walk of the store; buffers
// grow once when the store holds more than they took.
struct StoredFile {
  std::string name;
  uint32_t sectors;
};

std::vector<StoredFile> stored_files(char letter) {
  std::vector<uint8_t> names(1024 * 1024);
  std::vector<uint32_t> sizes(16 * 1024);
  uint32_t listed = 0, stored = 0;
  for (int attempt = 0;; ++attempt) {
    if (UFDK_GetDataListWithSizes(names.data(), static_cast<uint32_t>(names.size()), sizes.data(),
                                  static_cast<uint32_t>(sizes.size()), &listed, &stored,
                                  letter) != 1)
      throw LibraryError("cannot list the store");
    if (listed == stored || attempt == 1) break;
    // A name takes at most 1025 bytes with its terminator.
    names.resize(size_t{stored} * 1025 + 1);
    sizes.resize(stored);
  }
  std::vector<StoredFile> files;
  size_t at = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    std::string name(reinterpret_cast<const char*>(&names[at]));
    at += name.size() + 1;
    files.push_back({std::move(name), (sizes[i] + 511) / 512});
  }
  return files;
}

void list_store() {
  const char letter = drive();
  const std::vector<StoredFile> files = stored_files(letter);
  if (options().json) {
    Json list = Json::array();
    for (const auto& file : files) list.push_back({{"name", file.name}, {"sectors", file.sectors}});
    print_json(list);
    return;
  }
  if (files.empty()) std::cout << "(no stored files)\n";
  for (const auto& file : files)
    std::cout << shown(file.name) << "\t" << file.sectors << " sectors\n";
}

// Declared ahead because put_file adds the cause to its error, while the definition needs the
// store check further down.
std::string store_failure_cause(char letter, const std::string& name);

void put_file() {
  const char letter = drive();
  require_regular_file(args.file);
  const std::string name =
      args.name.empty() ? std::filesystem::path(args.file).filename().string() : args.name;
  if (const auto problem = stored_name_problem(name))
    throw UsageError("cannot store as '" + name + "': the name " + *problem);
  Queue queue(UFDK_CreateMessageQueue());
  if (!queue) throw ToolError("cannot create a message queue");
  {
    // Before the job's thread starts, so that the signals never reach it.
    const CancelCallOnSignal interrupt(letter);
    run_job(
        queue.get(), "storing",
        [&](UFDK_MessageQueue* q) {
          return UFDK_WriteDataToHidden(args.file.c_str(), name.c_str(), 1, letter, q);
        },
        [&] { return store_failure_cause(letter, name); });
  }
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"stored", name},
                {"source", args.file},
                {"sectors", UFDK_GetFileSize(name.c_str(), 0, letter)}});
  else
    std::cout << "stored " << shown(args.file) << " as " << shown(name) << "\n";
}

void get_file() {
  const char letter = drive();
  const uint32_t sectors = stored_size(letter, args.name);
  const std::filesystem::path target(args.file);
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec))
    throw ToolError("cannot copy to " + args.file + ": it is a folder");
  const auto folder = target.parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
    throw ToolError("cannot copy to " + args.file + ": there is no folder " + folder.string());
  Queue queue(UFDK_CreateMessageQueue());
  if (!queue) throw ToolError("cannot create a message queue");
  {
    const CancelCallOnSignal interrupt(letter);
    run_job(queue.get(), "reading", [&](UFDK_MessageQueue* q) {
      return UFDK_ReadDataFromHidden(args.file.c_str(), args.name.c_str(), 1, letter, q);
    });
  }
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"copied", args.name},
                {"target", args.file},
                {"sectors", sectors}});
  else
    std::cout << "copied " << shown(args.name) << " to " << shown(args.file) << "\n";
}

void remove_file() {
  const char letter = drive();
  stored_size(letter, args.name);
  confirm_or_cancel("Delete " + args.name + " from the hidden store?");
  Queue queue(UFDK_CreateMessageQueue());
  if (!queue) throw ToolError("cannot create a message queue");
  // Before the job's thread starts: a deletion is never left half-done.
  hold_signals_until_exit();
  run_job(queue.get(), "deleting", [&](UFDK_MessageQueue* q) {
    return UFDK_DeleteDataInHidden(args.name.c_str(), 1, letter, q);
  });
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"deleted", args.name}});
  else
    std::cout << "deleted " << shown(args.name) << "\n";
}

void file_size() {
  const char letter = drive();
  const uint32_t sectors = stored_size(letter, args.name);
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"name", args.name}, {"sectors", sectors}});
  else
    std::cout << sectors << "\n";
}

// The store's own verdict, through the C API as any application gets it:
// the record and the problems and notes, a line each.
struct StoreVerdict {
  UFDK_StoreCheck check{};
  std::vector<std::string> problems, notes;
};

StoreVerdict check_hidden_store(char letter) {
  StoreVerdict verdict;
  std::vector<char> report(64 * 1024);
  if (UFDK_CheckHiddenStore(letter, &verdict.check, report.data(),
                            static_cast<uint32_t>(report.size())) != 1)
    throw LibraryError(std::string("cannot check the store of ") + letter + ":");
  std::istringstream lines(report.data());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("problem: ", 0) == 0) verdict.problems.push_back(line.substr(9));
    if (line.rfind("note: ", 0) == 0) verdict.notes.push_back(line.substr(6));
  }
  return verdict;
}

// How a refused write stood, as far as the store tells, beside the library's
// cause: the sectors needed and free, or the full directory.
std::string store_failure_cause(char letter, const std::string& name) {
  std::error_code ec;
  const uint64_t bytes = std::filesystem::file_size(args.file, ec);
  // Tested before the store is asked, since this cause depends on the source file alone.
  if (!ec && bytes == 0) return ": the file is empty (the store keeps no empty files)";
  UFDK_StoreCheck h{};
  if (ec || UFDK_CheckHiddenStore(letter, &h, nullptr, 0) != 1 || h.Code != 0) return "";
  // Rounds up to whole sectors: 512 bytes need (512 + 511) / 512 = 1, and 513 bytes need 2.
  const uint64_t needed = (bytes + 511) / 512;
  // The counts are unsigned, so a used count at or above the capacity must give 0; a plain
  // subtraction would wrap to a huge free space. With 60 sectors free and an old copy of 50, a
  // replacement may take 110.
  uint64_t free = h.DataCapacity > h.UsedSectors ? h.DataCapacity - h.UsedSectors : 0;
  const bool replacing = stored(letter, name);
  if (replacing) {
    // Its copy goes; the answers from 0xFFFFFFFD up are failures, not sizes.
    const uint32_t sectors = UFDK_GetFileSize(name.c_str(), 0, letter);
    if (sectors < 0xFFFFFFFDu) free += sectors;
  }
  if (needed > free)
    return ": no room in the store (" + std::to_string(needed) + " sectors needed, " +
           std::to_string(free) + " free)";
  // One slot below the limit is the most that can be used, as the count in check_store also shows.
  // With a limit of 64, 62 slots in use leave room for one more file and 63 do not. A replacement
  // is exempt from this test.
  if (!replacing && h.SlotsInUse + 1 >= h.SlotLimit)
    return ": the store's directory is full (" + std::to_string(h.Files) + " files)";
  return "";
}

// Walks the store and reports every inconsistency; a store that is not sound
// makes the exit status 5. Notes (what an interrupted job leaves and the
// store copes with) do not.
void check_store() {
  const char letter = drive();
  const StoreVerdict verdict = check_hidden_store(letter);
  const UFDK_StoreCheck& h = verdict.check;
  if (h.Code == TARVEX_ERROR_NO_STORE)
    throw LibraryError(std::string("the store of ") + letter + ":", UFDK_RESULT_NO_STORE);
  if (h.Code != 0) throw ToolError("the store cannot be read");
  if (options().json) {
    print_json({{"letter", letter_text(letter)},
                {"sound", h.Sound == 1},
                {"files", h.Files},
                {"problems", verdict.problems},
                {"notes", verdict.notes}});
  } else {
    std::cout << h.Files << " files; data " << h.UsedSectors << " of " << h.DataCapacity
              << " sectors used, " << h.AllocatedSectors << " allocated; directory " << h.SlotsInUse
              << " of " << h.SlotLimit - 1 << " slots\n";
    for (const auto& p : verdict.problems) std::cout << "problem: " << shown(p) << "\n";
    for (const auto& n : verdict.notes) std::cout << "note: " << shown(n) << "\n";
    if (h.Sound == 1) std::cout << "the store is sound\n";
  }
  // The verdict is the answer, also with --json: it is printed, not an error.
  if (h.Sound != 1) {
    std::cerr << "ufdk: the store is not sound (" << h.Problems << " problems)\n";
    options().outcome = ExitCode::Unsound;
  }
}

const VerbRegistration hidden_verbs(30, [](CLI::App& app) {
  auto* hidden =
      app.add_subcommand("hidden", "named files in the hidden area: ufdk hidden LETTER VERB");
  // LETTER belongs to hidden itself and not to its verbs, so it comes first, as in "ufdk hidden E
  // ls". The verbs read it from the shared args through drive().
  hidden->add_option("LETTER", args.letter, "drive letter")->required();
  hidden->require_subcommand(1);
  auto* init = hidden->add_subcommand("init", "create an empty store (stored files are lost)");
  init->add_option("--sectors", args.sectors, "store size (default: the whole hidden area)");
  init->callback(init_store);

  hidden->add_subcommand("ls", "list the stored files")->callback(list_store);

  auto* put = hidden->add_subcommand("put", "store a file");
  put->add_option("SOURCE", args.file, "file to store")->required()->check(CLI::ExistingFile);
  put->add_option("NAME", args.name, "stored name (default: the file's name)");
  put->callback(put_file);

  auto* get = hidden->add_subcommand("get", "copy a stored file out");
  get->add_option("NAME", args.name, "stored name")->required();
  get->add_option("TARGET", args.file, "target file")->required();
  get->callback(get_file);

  auto* rm = hidden->add_subcommand("rm", "delete a stored file");
  rm->add_option("NAME", args.name, "stored name")->required();
  rm->callback(remove_file);

  auto* stat = hidden->add_subcommand("stat", "a stored file's size in sectors");
  stat->add_option("NAME", args.name, "stored name")->required();
  stat->callback(file_size);

  hidden->add_subcommand("check", "check the store; exit status 0 when it is sound, 5 when not")
      ->callback(check_store);
});

}  // namespace
}  // namespace ufdk::tool
