#include "provision_drive.h"

#include <nlohmann/json.hpp>

#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;

// Room for any drive's record: steps, digests and volumes.
constexpr uint32_t kRecordSize = 1 << 20;

struct Follow {
  const DriveJob* job;
  const StepObserver* observe;
  std::string current;
  static void UFDK_CALL progress(const char* step, uint64_t, uint64_t, void* context) {
    auto* self = static_cast<Follow*>(context);
    if (step == nullptr || self->current == step) return;
    // A step that starts means the one before it ended without stopping the drive.
    if (!self->current.empty()) (*self->observe)(*self->job, {self->current, "finished", {}, 0});
    self->current = step;
    (*self->observe)(*self->job, {self->current, {}, {}, 0});
  }
};

DriveResult read_record(const DriveJob& job, const std::string& text, bool passed) {
  DriveResult r;
  r.job = job;
  r.passed = passed;
  r.record = text;
  const json record = json::parse(text, nullptr, false);
  if (record.is_discarded()) {
    r.passed = false;
    r.failedStep = "record";
    r.error = "the library's record of the drive cannot be read";
    return r;
  }
  for (const auto& s : record.value("steps", json::array()))
    r.steps.push_back({s.value("name", ""), s.value("status", ""), s.value("detail", ""),
                       static_cast<int64_t>(s.value("seconds", 0.0) * 1000)});
  if (!passed) {
    r.failedStep = record.value("failed_step", "provision");
    r.error = record.value("error", "");
    if (const auto name = record.value("result_name", ""); !name.empty())
      r.error += " (" + name + ": " + record.value("result_text", "") + ")";
  }
  return r;
}

}  // namespace

bool attach_drive(const DriveJob& job) {
  return UFDK_AttachDrive(job.letter, job.target.c_str()) == 1;
}

void detach_drive(const DriveJob& job) {
  for (int k = 0; k < kLettersPerDrive; ++k) UFDK_DetachDrive(static_cast<char>(job.letter + k));
}

DriveResult provision_drive(const RunInputs& inputs, const DriveJob& job,
                            const StepObserver& observe) {
  Follow follow{&job, &observe, {}};
  std::string record(kRecordSize, '\0');
  const int passed =
      UFDK_ProvisionDrive(job.letter, inputs.recipe->text.c_str(), inputs.recipe->folder.c_str(),
                          inputs.secrets->c_str(), job.serial.c_str(), &Follow::progress, &follow,
                          record.data(), kRecordSize);
  record.resize(record.find('\0'));
  DriveResult result = read_record(job, record, passed == 1);
  for (const StepRecord& step : result.steps)
    if (step.name == follow.current) observe(job, step);
  return result;
}

std::vector<std::string> step_names() {
  return {"identity", "serial", "partitions", "luns", "format", "cdrom", "store", "verify"};
}

}  // namespace ufdk::tool::provision
