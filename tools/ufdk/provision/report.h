// The run's report: the recipe's digest, the library's version and what each
// drive got, written whole to a file (temp file, then rename).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "provision_drive.h"
#include "recipe.h"

namespace ufdk::tool::provision {

std::string report_json(const Recipe& recipe, const std::vector<DriveResult>& drives);
void write_report(const std::filesystem::path& file, const std::string& json);

}  // namespace ufdk::tool::provision
