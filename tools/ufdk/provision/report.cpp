/*
 * Turns the results of a run into one indented JSON text and puts it on disk. report_json() builds
 * the whole document in memory, with drive_json() making one object for each drive, and
 * write_report() then stores the finished text. Neither keeps state, so a caller may write to the
 * same path again after each further drive and replace the earlier report.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../tool.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;

json drive_json(const DriveResult& d) {
  json steps = json::array();
  for (const StepRecord& s : d.steps) {
    json step = {{"name", s.name}, {"result", s.result}, {"ms", s.ms}};
    // Optional keys are left out when empty, here and in the verification object, so a reader must
    // accept that they are missing.
    if (!s.detail.empty()) step["detail"] = s.detail;
    steps.push_back(step);
  }
  json files = json::array();
  for (const auto& f : d.verification.hiddenFiles)
    files.push_back({{"name", f.name}, {"sha256", f.sha256}});
  json volumes = json::array();
  for (const auto& v : d.verification.volumes)
    volumes.push_back(
        {{"lun", v.lun}, {"area", v.area}, {"label", v.label}, {"file_system", v.fileSystem}});
  json verification = {{"hidden_files", files}, {"volumes", volumes}};
  if (!d.verification.serial.empty()) verification["serial"] = d.verification.serial;
  if (!d.verification.cdromSha256.empty())
    verification["cdrom_sha256"] = d.verification.cdromSha256;
  // The letter goes in as a string of one character, as the JSON library would store a bare char
  // as a number: 65 for 'A'.
  json drive = {{"target", d.job.target}, {"letter", std::string(1, d.job.letter)},
                {"serial", d.job.serial}, {"result", d.passed ? "passed" : "failed"},
                {"steps", steps},         {"verification", verification}};
  if (!d.passed) {
    drive["failed_step"] = d.failedStep;
    drive["error"] = d.error;
  }
  return drive;
}

}  // namespace

std::string report_json(const Recipe& recipe, const std::vector<DriveResult>& drives) {
  json report = {{"recipe", recipe.path.string()},
                 {"recipe_sha256", recipe.sha256},
                 {"library_version", library_version()},
                 {"drives", json::array()}};
  for (const DriveResult& d : drives) report["drives"].push_back(drive_json(d));
  // Texts from drives and files may hold bytes that are not UTF-8.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void write_report(const std::filesystem::path& file, const std::string& text) {
  const std::string temp = file.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename. The explicit flush brings a full disk
    // to light here, since the destructor would drop the error.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
      throw ToolError("cannot write the report " + temp);
  }
  if (std::rename(temp.c_str(), file.string().c_str()) != 0) {
    // Saved first, as remove() may overwrite errno.
    const int error = errno;
    std::remove(temp.c_str());
    throw ToolError("cannot write the report " + file.string() + ": " + std::strerror(error));
  }
}

}  // namespace ufdk::tool::provision
