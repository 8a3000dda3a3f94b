// Runs a test on one AES engine: every engine this build has is a parameter,
// and those the CPU lacks skip.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "protection/aes_kernel.h"

namespace ufdk::testing {

inline constexpr AesPath kAllAesPaths[] = {AesPath::kPortable, AesPath::kAesNi, AesPath::kVaes256,
                                           AesPath::kVaes512};

inline std::string path_label(AesPath path) {
  std::string label = aes_path_name(path);
  std::erase(label, '-');
  return label;
}

// Forces the engine for the scope; the best one is back afterwards.
class ForcedAesPath {
 public:
  explicit ForcedAesPath(AesPath path) : forced_(aes_force_path(path)) {}
  ~ForcedAesPath() { aes_use_best_path(); }
  ForcedAesPath(const ForcedAesPath&) = delete;
  ForcedAesPath& operator=(const ForcedAesPath&) = delete;
  bool forced() const { return forced_; }

 private:
  bool forced_;
};

#define UFDK_FORCE_AES_PATH(path)                                                        \
  const ::ufdk::testing::ForcedAesPath forced_path_(path);                               \
  if (!forced_path_.forced()) GTEST_SKIP() << aes_path_name(path) << " not on this CPU"; \
  ASSERT_EQ(aes_active_path(), path)

}  // namespace ufdk::testing
