// ufdk records list | show | repair: the line's provisioning records.
#include <iostream>
#include <optional>

#include "../tool.h"
#include "record_store.h"
#include "row_text.h"

namespace ufdk::tool {
namespace {

struct Args {
  std::string url;
  std::string station, result, since, serial;
  bool csv = false;
};
Args args;

std::unique_ptr<records::RecordStore> open_records() {
  try {
    return records::open_record_store(args.url.empty() ? records::default_records_url() : args.url);
  } catch (const records::RecordsError& e) {
    throw ToolError(e.what());
  }
}

std::optional<std::string> given(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

void print_rows(const std::vector<records::DriveRow>& rows) {
  if (options().json) {
    print_json(records::rows_json(rows));
    return;
  }
  if (args.csv) {
    std::cout << records::csv_header();
    for (const auto& row : rows) std::cout << records::csv_line(row);
    return;
  }
  for (const auto& row : rows)
    std::cout << row.serial << "  " << row.station << "  " << row.target << "  "
              << (row.result.empty() ? "(running: " + row.currentStep + ")" : row.result)
              << (row.failedStep.empty() ? "" : " at " + row.failedStep)
              << (row.reason.empty() ? "" : ": " + row.reason) << "  " << row.startedAt << "\n";
}

void list_records() {
  records::RowFilter filter;
  filter.station = given(args.station);
  filter.result = given(args.result);
  filter.since = given(args.since);
  filter.serial = given(args.serial);
  try {
    print_rows(open_records()->list(filter));
  } catch (const records::RecordsError& e) {
    throw ToolError(e.what());
  }
}

void show_record() {
  records::RowFilter filter;
  filter.serial = args.serial;
  std::vector<records::DriveRow> rows;
  try {
    rows = open_records()->list(filter);
  } catch (const records::RecordsError& e) {
    throw ToolError(e.what());
  }
  if (rows.empty()) throw ToolError("no record of serial " + args.serial);
  if (options().json) {
    print_json(rows.size() == 1 ? records::row_json(rows[0]) : records::rows_json(rows));
    return;
  }
  for (const auto& row : rows) std::cout << records::row_json(row).dump(2) << "\n";
}

void repair_records() {
  try {
    const auto report = open_records()->repair(given(args.station));
    if (options().json) {
      print_json({{"runs_closed", report.runs}, {"rows_voided", report.rows}});
      return;
    }
    std::cout << "closed " << report.runs << " stopped run(s); marked " << report.rows
              << " unfinished drive(s) void\n";
  } catch (const records::RecordsError& e) {
    throw ToolError(e.what());
  }
}

void add_records_option(CLI::App* verb) {
  verb->add_option("--records", args.url, "sqlite:PATH or postgresql://... (default: sqlite in the data folder)");
}

const VerbRegistration registration(80, [](CLI::App& app) {
  auto* records = app.add_subcommand("records", "the line's provisioning records");
  records->require_subcommand(1);

  auto* list = records->add_subcommand("list", "list drives' records");
  add_records_option(list);
  list->add_option("--station", args.station, "only this station's drives");
  list->add_option("--result", args.result, "only this result")
      ->check(CLI::IsMember({"passed", "failed", "cancelled", "void"}));
  list->add_option("--since", args.since, "drives started at or after this UTC time (YYYY-MM-DD[THH:MM[:SS]])");
  list->add_option("--serial", args.serial, "only this serial number");
  list->add_flag("--csv", args.csv, "comma-separated values with a header row");
  list->callback(list_records);

  auto* show = records->add_subcommand("show", "show one serial number's record");
  show->add_option("SERIAL", args.serial, "serial number")->required();
  add_records_option(show);
  show->callback(show_record);

  auto* repair = records->add_subcommand("repair", "close runs of stations that stopped, voiding their unfinished drives");
  add_records_option(repair);
  repair->add_option("--station", args.station, "only this station's runs");
  repair->callback(repair_records);
});

}  // namespace
}  // namespace ufdk::tool
