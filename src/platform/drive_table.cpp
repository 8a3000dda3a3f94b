#include "platform/drive_table.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/failure_cause.h"
#include "common/trace.h"
#include "platform/host.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::platform {
namespace {

bool failed(Result cause) {
  note_failure(cause);
  return false;
}

}  // namespace

DriveTable& DriveTable::instance() {
  static DriveTable table;
  return table;
}

// The caller holds mutex_, and the pointer is good only until entries_ changes.
DriveTable::Entry* DriveTable::entry_at(char letter) {
  for (Entry& entry : entries_) {
    if (std::find(entry.letters.begin(), entry.letters.end(), letter) != entry.letters.end())
      return &entry;
  }
  return nullptr;
}

bool DriveTable::letter_taken(char letter) const {
  if (std::any_of(osLetters_.begin(), osLetters_.end(),
                  [letter](const auto& os) { return os.first == letter; }))
    return true;
  return std::any_of(entries_.begin(), entries_.end(), [letter](const Entry& e) {
    return std::find(e.letters.begin(), e.letters.end(), letter) != e.letters.end();
  });
}

// A letter's position in the list is its LUN number, so shrinking cuts from the end and growing
// appends free letters, searched from firstLetter up. With firstLetter E, three LUNs and F taken,
// a new entry gets E, G, H. False means the letters up to Z ran out; those found so far stay in
// the entry.
bool DriveTable::assign_letters(Entry& entry, size_t lunCount) {
  if (entry.letters.size() > lunCount) entry.letters.resize(lunCount);
  for (char letter = entry.firstLetter; letter <= 'Z' && entry.letters.size() < lunCount;
       ++letter) {
    if (std::find(entry.letters.begin(), entry.letters.end(), letter) != entry.letters.end())
      continue;
    if (!letter_taken(letter)) entry.letters.push_back(letter);
  }
  return entry.letters.size() == lunCount;
}

// Notes the changed drives under the lock, counts their LUNs without it, then adjusts the letters
// under it again. It takes mutex_ itself, so callers must not hold it yet.
void DriveTable::follow_reattachments() {
  struct Reattached {
    std::shared_ptr<emu::VirtualDrive> drive;
    uint64_t generation;
    size_t lunCount = 0;
  };
  std::vector<Reattached> changed;
  {
    // The generation is read without the drive's lock.
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      const uint64_t generation = entry.drive->attach_generation();
      if (generation != entry.generation) changed.push_back({entry.drive, generation});
    }
  }
  if (changed.empty()) return;
  // The table is unlocked here, so a slow drive does not hold up other lookups; the shared_ptr
  // keeps a drive alive if it is detached meanwhile.
  for (Reattached& r : changed) r.lunCount = r.drive->luns().size();
  std::lock_guard lock(mutex_);
  // In table order, as the letters have always been handed out.
  for (Entry& entry : entries_) {
    const auto it = std::find_if(changed.begin(), changed.end(),
                                 [&](const Reattached& r) { return r.drive == entry.drive; });
    // Skips unchanged drives and those another thread brought to this generation between the two
    // locks.
    if (it == changed.end() || it->generation == entry.generation) continue;
    // This is the generation noted before the LUNs were counted. A drive that re-attached again
    // since then still differs from it, so the next call handles it.
    entry.generation = it->generation;
    // If letters run short, the last LUNs go without one. With no LUNs the entry stays in the
    // table without letters and can regain them on a later re-attachment.
    assign_letters(entry, it->lunCount);
  }
}

bool DriveTable::attach(char letter, std::shared_ptr<emu::VirtualDrive> drive) {
  if (!drive) return false;
  const size_t lunCount = drive->luns().size();
  follow_reattachments();
  std::lock_guard lock(mutex_);
  if (letter_taken(letter)) return failed(Result::kLetterInUse);
  if (lunCount == 0) return failed(Result::kNotSupportedDrive);
  Entry entry{drive, letter, {}, drive->attach_generation(), nextDeviceNumber_};
  if (!assign_letters(entry, lunCount) || entry.letters.front() != letter)
    return failed(Result::kLetterInUse);
  ++nextDeviceNumber_;
  entries_.push_back(std::move(entry));
  return true;
}

bool DriveTable::detach(char letter) {
  follow_reattachments();
  std::lock_guard lock(mutex_);
  const auto os = std::find_if(osLetters_.begin(), osLetters_.end(),
                               [letter](const auto& bound) { return bound.first == letter; });
  if (os != osLetters_.end()) {
    osLetters_.erase(os);
    return true;
  }
  Entry* entry = entry_at(letter);
  if (entry == nullptr) return failed(Result::kNoDrive);
  entries_.erase(entries_.begin() + (entry - entries_.data()));
  return true;
}

bool DriveTable::reattachment_pending() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) {
    return entry.drive->attach_generation() != entry.generation;
  });
}

std::optional<LetterBinding> DriveTable::binding_at(char letter) const {
  for (const Entry& entry : entries_) {
    const auto at = std::find(entry.letters.begin(), entry.letters.end(), letter);
    if (at != entry.letters.end())
      return LetterBinding{entry.drive, static_cast<uint8_t>(at - entry.letters.begin()),
                           entry.deviceNumber};
  }
  return std::nullopt;
}

// Every exported call resolves its letter: one lock while no device has
// re-attached.
std::optional<LetterBinding> DriveTable::resolve(char letter) {
  {
    std::lock_guard lock(mutex_);
    // The check and the lookup share one lock, so the table cannot change between them.
    if (!reattachment_pending()) return binding_at(letter);
  }
  follow_reattachments();
  std::lock_guard lock(mutex_);
  return binding_at(letter);
}

std::vector<char> DriveTable::letters_of_device(char letter) {
  follow_reattachments();
  std::lock_guard lock(mutex_);
  const auto os = std::find_if(osLetters_.begin(), osLetters_.end(),
                               [letter](const auto& bound) { return bound.first == letter; });
  if (os != osLetters_.end()) {
    std::vector<char> letters;
    for (const auto& [other, binding] : osLetters_)
      if (binding.deviceNumber == os->second.deviceNumber) letters.push_back(other);
    std::sort(letters.begin(), letters.end());
    return letters;
  }
  Entry* entry = entry_at(letter);
  // These letters stay in LUN order, unlike the sorted list above; an unknown letter gives an
  // empty list.
  return entry ? entry->letters : std::vector<char>{};
}

std::vector<char> DriveTable::attached_letters() {
  follow_reattachments();
  std::lock_guard lock(mutex_);
  std::vector<char> letters;
  for (const Entry& entry : entries_) {
    letters.insert(letters.end(), entry.letters.begin(), entry.letters.end());
  }
  for (const auto& os : osLetters_) letters.push_back(os.first);
  std::sort(letters.begin(), letters.end());
  return letters;
}

bool DriveTable::attach_os_device(char letter, std::string device, uint32_t lun,
                                  std::string parent) {
  follow_reattachments();
  std::lock_guard lock(mutex_);
  if (letter_taken(letter)) return false;
  uint32_t number = 0;
  for (const auto& [bound, binding] : osLetters_) {
    // A device and LUN pair is bound only once, so letter_of_os_device can stop at its first
    // match.
    if (binding.device == device && binding.lun == lun) return false;
    if (binding.parent == parent) number = binding.deviceNumber;
  }
  // Bindings with the same parent share a number, which is how letters_of_device groups them. If
  // the counter stands at 5, the first LUN of a new parent takes 5, its second LUN reuses 5, and
  // the next new device gets 6.
  if (number == 0) number = nextDeviceNumber_++;
  osLetters_.push_back({letter, {std::move(device), lun, std::move(parent), number}});
  return true;
}

std::optional<OsDeviceBinding> DriveTable::resolve_os_device(char letter) {
  // Re-attachments change only the letters of emulated drives, so none need following here.
  std::lock_guard lock(mutex_);
  for (const auto& [bound, binding] : osLetters_)
    if (bound == letter) return binding;
  return std::nullopt;
}

std::optional<char> DriveTable::letter_of_os_device(const std::string& device, uint32_t lun) {
  std::lock_guard lock(mutex_);
  for (const auto& [bound, binding] : osLetters_)
    if (binding.device == device && binding.lun == lun) return bound;
  return std::nullopt;
}

int DriveTable::attach_device_luns(char letter, uint32_t count) {
  const auto first = resolve_os_device(letter);
  if (!first) return 0;
  // Whatever LUN was named, the device shows from its first LUN on.
  if (first->lun != 0) detach(letter);
  int attached = 0;
  for (uint32_t k = 0; k < count && letter + static_cast<int>(k) <= 'Z'; ++k)
    attached += attach_os_device(static_cast<char>(letter + static_cast<int>(k)), first->device, k,
                                 first->parent)
                    ? 1
                    : 0;
  return attached;
}

bool DriveTable::attach_image(char letter, const std::string& image) {
  std::string error;
  auto drive = emu::VirtualDrive::open(image, &error);
  if (!drive) {
    std::error_code ignored;
    note_failure(std::filesystem::exists(image, ignored) ? Result::kNotSupportedDrive
                                                         : Result::kFileNotFound);
  }
  if (drive && !attach(letter, drive))
    error = std::string("letter ") + letter + ": is taken, or the image shows no LUN";
  {
    std::lock_guard lock(mutex_);
    std::erase_if(attachProblems_, [letter](const auto& p) { return p.first == letter; });
    if (!drive || !error.empty()) attachProblems_.emplace_back(letter, error);
  }
  if (!error.empty()) {
    DbgTrace("UFDK_AttachDrive: %s\n", error.c_str());
    return false;
  }
  return true;
}

std::string DriveTable::access_problem(char letter) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [at, problem] : attachProblems_)
      if (at == letter) return problem;
  }
  const auto binding = resolve(letter);
  if (!binding) return {};
  if (auto readOnly = binding->drive->read_only())
    return *readOnly + "; writes to the drive are refused";
  return {};
}

std::string drive_identity(char letter) {
  const auto normalized = normalize_letter(letter);
  if (!normalized) return "none";
  auto& table = DriveTable::instance();
  // The image file itself: every hard link and every path to it is one drive.
  if (const auto binding = table.resolve(*normalized))
    return "image:" + binding->drive->file_identity();
  if (const auto os = table.resolve_os_device(*normalized))
    return "device:" + (os->parent.empty() ? os->device : os->parent);
  return std::string("letter:") + *normalized;
}

}  // namespace ufdk::platform
