#include "row_text.h"

namespace ufdk::tool::records {
namespace {

// The steps column holds JSON the tool wrote; a row edited by hand into
// something else is shown as the text it holds.
Json steps_json(const std::string& steps) {
  auto parsed = Json::parse(steps, nullptr, false);
  return parsed.is_discarded() ? Json(steps) : parsed;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

Json row_json(const DriveRow& row) {
  return {{"id", row.id},
          {"serial", row.serial},
          {"station", row.station},
          {"target", row.target},
          {"family", row.family},
          {"capacity_sectors", row.capacitySectors},
          {"vid", row.vid},
          {"pid", row.pid},
          {"started_at", row.startedAt},
          {"finished_at", row.finishedAt},
          {"result", row.result.empty() ? Json() : Json(row.result)},
          {"current_step", row.currentStep},
          {"failed_step", row.failedStep},
          {"reason", row.reason},
          {"result_name", row.resultName},
          {"recipe_digest", row.recipeDigest},
          {"tool_version", row.toolVersion},
          {"library_version", row.libraryVersion},
          {"steps", steps_json(row.steps)}};
}

Json rows_json(const std::vector<DriveRow>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(row_json(row));
  return list;
}

std::string csv_header() {
  return "id,serial,station,target,family,capacity_sectors,vid,pid,started_at,finished_at,result,"
         "failed_step,reason,result_name,recipe_digest,tool_version,library_version\n";
}

std::string csv_line(const DriveRow& row) {
  const std::vector<std::string> fields{std::to_string(row.id), row.serial, row.station, row.target, row.family,
                                        std::to_string(row.capacitySectors), row.vid, row.pid, row.startedAt,
                                        row.finishedAt, row.result, row.failedStep, row.reason, row.resultName,
                                        row.recipeDigest, row.toolVersion, row.libraryVersion};
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + csv_field(fields[i]);
  return line + "\n";
}

}  // namespace ufdk::tool::records
