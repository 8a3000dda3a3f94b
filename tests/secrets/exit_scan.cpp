// Preloaded into the tool by the secrets tests: when the process exits, scans
// its writable memory for the secrets named (masked, in hex, comma-separated)
// in UFDK_EXIT_SCAN_SECRETS and writes what it found to UFDK_EXIT_SCAN_REPORT
// ("clean" when nothing).
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/memory_scan.h"

namespace {

std::vector<ufdk::testing::MaskedSecret> secrets_from(const std::string& hex) {
  std::vector<ufdk::testing::MaskedSecret> secrets;
  size_t start = 0;
  while (start < hex.size()) {
    const size_t end = std::min(hex.find(',', start), hex.size());
    ufdk::testing::MaskedSecret secret{"secret " + std::to_string(secrets.size()), {}};
    for (size_t i = start; i + 1 < end; i += 2)
      secret.masked.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    secrets.push_back(std::move(secret));
    start = end + 1;
  }
  return secrets;
}

[[gnu::destructor]] void scan_at_exit() {
  const char* hex = std::getenv("UFDK_EXIT_SCAN_SECRETS");
  const char* report = std::getenv("UFDK_EXIT_SCAN_REPORT");
  if (hex == nullptr || report == nullptr) return;
  const auto hits = ufdk::testing::scan_from_here(secrets_from(hex), {});
  std::ofstream(report, std::ios::trunc) << (hits.empty() ? "clean\n" : describe(hits));
}

}  // namespace
