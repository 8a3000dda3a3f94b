// Provisioning: a recipe checked, a drive provisioned and verified, a run
// stopped from another thread.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/export_guard.h"
#include "discovery/identity.h"
#include "platform/host.h"
#include "provision/provision_run.h"
#include "provision/recipe.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::Result;

// Copies text cut to size with its terminator; false when it was cut.
bool copy_out(const std::string& text, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return text.empty();
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n == text.size();
}

std::filesystem::path base_of(const char* baseDir) {
  return baseDir == nullptr ? std::filesystem::path() : std::filesystem::u8path(baseDir);
}

// Texts from drives and files may hold bytes that are not UTF-8.
std::string record_text(const nlohmann::json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool letter_or_none(char letter) {
  return letter == 0 || ufdk::platform::normalize_letter(letter).has_value();
}

}  // namespace

extern "C" UFDK_API int UFDK_CALL UFDK_CheckRecipe(const char* recipeJson, const char* baseDir,
                                                   char letter, char* message,
                                                   uint32_t messageSize) {
  const bool valid =
      recipeJson != nullptr && (message != nullptr || messageSize == 0) && letter_or_none(letter);
  return ufdk::api::guarded(valid, 0, [&] {
    copy_out("", message, messageSize);
    std::optional<ufdk::provision::Recipe> recipe;
    try {
      recipe = ufdk::provision::parse_recipe(recipeJson, base_of(baseDir));
    } catch (const ufdk::provision::RecipeError& e) {
      copy_out(e.what(), message, messageSize);
      ufdk::note_failure(Result::kBadArgument);
      return 0;
    }
    if (letter == 0) return 1;
    const char drive = *ufdk::platform::normalize_letter(letter);
    if (const auto refusal = ufdk::provision::check_drive(drive, *recipe, nullptr)) {
      copy_out(refusal->message, message, messageSize);
      ufdk::clear_failure();
      ufdk::note_failure(refusal->cause);
      return 0;
    }
    return 1;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_ProvisionDrive(char letter, const char* recipeJson,
                                                      const char* baseDir, const char* secrets,
                                                      const char* serial,
                                                      UFDK_ProgressCallback progress, void* context,
                                                      char* resultJson, uint32_t resultSize) {
  const std::string_view serialText =
      serial == nullptr
          ? std::string_view()
          : std::string_view(serial, strnlen(serial, ufdk::discovery::kSerialTextLimit + 1));
  const bool valid = ufdk::platform::normalize_letter(letter).has_value() &&
                     recipeJson != nullptr && (resultJson != nullptr || resultSize == 0) &&
                     serialText.size() <= ufdk::discovery::kSerialTextLimit;
  return ufdk::api::guarded(valid, 0, [&] {
    copy_out("", resultJson, resultSize);
    const char drive = *ufdk::platform::normalize_letter(letter);
    nlohmann::json record;
    Result cause = Result::kOk;
    try {
      const auto recipe = ufdk::provision::parse_recipe(recipeJson, base_of(baseDir));
      const auto lunSecrets =
          ufdk::provision::split_secrets(secrets == nullptr ? "" : secrets, recipe);
      const ufdk::provision::Progress report = [&](const char* step, uint64_t done,
                                                   uint64_t total) {
        if (progress != nullptr) progress(step, done, total, context);
      };
      // The record so far, for a caller's progress callback to tell how each step ended.
      const ufdk::provision::StepEnded recordSoFar = [&](const nlohmann::json& so) {
        copy_out(record_text(so), resultJson, resultSize);
      };
      auto outcome = ufdk::provision::provision_drive(drive, recipe, lunSecrets, serialText, report,
                                                      recordSoFar);
      record = std::move(outcome.record);
      cause = outcome.cause;
    } catch (const ufdk::provision::RecipeError& e) {
      record = {{"letter", std::string(1, drive)}, {"result", "failed"}, {"error", e.what()}};
      cause = Result::kBadArgument;
    }
    if (cause != Result::kOk) {
      const auto code = static_cast<uint32_t>(cause);
      record["result_name"] = UFDK_ResultName(code);
      record["result_text"] = UFDK_DescribeResult(code);
    }
    const std::string text = record_text(record);
    ufdk::clear_failure();
    if (cause != Result::kOk) ufdk::note_failure(cause);
    if (!copy_out(text, resultJson, resultSize) && resultSize != 0)
      ufdk::note_failure(Result::kBadArgument);
    return cause == Result::kOk && (resultSize == 0 || text.size() < resultSize) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_CancelProvision(char letter) {
  return ufdk::api::guarded(ufdk::platform::normalize_letter(letter).has_value(), 0, [&] {
    if (ufdk::provision::cancel_run(*ufdk::platform::normalize_letter(letter))) return 1;
    ufdk::note_failure(Result::kNoDrive);
    return 0;
  });
}
