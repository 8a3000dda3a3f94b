// A drive's row as JSON and as CSV, the same fields in the same order for
// `ufdk records list`, `records show` and the records view.
#pragma once

#include <string>
#include <vector>

#include "../json_output.h"
#include "record_store.h"

namespace ufdk::tool::records {

Json row_json(const DriveRow& row);
Json rows_json(const std::vector<DriveRow>& rows);

std::string csv_header();
std::string csv_line(const DriveRow& row);

}  // namespace ufdk::tool::records
