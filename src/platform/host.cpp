/*
 * Picks the backend for a letter: a process-wide override comes first, then the emulated host if
 * the drive table knows the letter, and otherwise the operating system's host.
 */
#include "platform/host.h"

#include <atomic>

#include "platform/drive_table.h"
#include "platform/emulated/emulated_host.h"

namespace ufdk::platform {

std::optional<char> normalize_letter(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return letter;
}

namespace {
// Not owned: an overriding host has to stay alive for as long as it is set.
std::atomic<Host*> overriding_host{nullptr};
}

void override_host(Host* host) {
  overriding_host.store(host);
}

Host& host_for(char letter) {
  if (Host* host = overriding_host.load()) return *host;
  const auto normalized = normalize_letter(letter);
  if (normalized && DriveTable::instance().resolve(*normalized)) return EmulatedHost::instance();
  return os_host();
}

OpenedVolume open_volume_for(char letter) {
  const auto normalized = normalize_letter(letter);
  if (!normalized) return {};
  if (Host* host = overriding_host.load())
    return {host, host->open_volume(*normalized, OpenMode::ReadWrite)};
  // Opens the very binding this lookup returned, so a detach in between cannot turn the open into
  // a second, different answer.
  if (auto binding = DriveTable::instance().resolve(*normalized)) {
    return {&EmulatedHost::instance(), EmulatedHost::open_binding(std::move(*binding))};
  }
  Host& host = os_host();
  return {&host, host.open_volume(*normalized, OpenMode::ReadWrite)};
}

}  // namespace ufdk::platform
