// ufdk records list | show | repair | serve: the line's provisioning records.
// The work is done in ufdk-line.so, loaded by these verbs only.
#include "../tool.h"
#include "line_entry.h"

namespace ufdk::tool {
namespace {

line::RecordsRequest args{"", "", "", "", "", "", "127.0.0.1:8080", "", false, false};

// Completes the shared request with the verb's name and the tool-wide --json choice, then hands it
// over. It runs from a verb's callback, after parsing has filled the other fields.
void run(const char* verb) {
  args.verb = verb;
  args.json = options().json;
  line::LineFailure failure;
  line::run_records_verb()(args, failure);
  // A failure comes back as a message and a status, with 0 meaning success; it becomes a ToolError
  // here, so these verbs end the way the tool's other verbs do.
  if (failure.exit != 0) throw ToolError(failure.message, static_cast<ExitCode>(failure.exit));
}

void list_records() { run("list"); }
void show_record() { run("show"); }
void repair_records() { run("repair"); }
void serve_records() { run("serve"); }

void add_records_option(CLI::App* verb) {
  verb->add_option("--records", args.url, "sqlite:PATH or postgresql://... (default: sqlite in the data folder)");
}

const VerbRegistration registration(80, [](CLI::App& app) {
  auto* records = app.add_subcommand("records", "the line's provisioning records");
  records->require_subcommand(1);

  auto* list = records->add_subcommand("list", "list drives' records");
  add_records_option(list);
  list->add_option("--station", args.station, "only this station's drives");
  // Any other word is refused while parsing, so list_records does not run with it.
  list->add_option("--result", args.result, "only this result")
      ->check(CLI::IsMember({"passed", "failed", "cancelled", "void"}));
  list->add_option("--since", args.since, "drives started at or after this UTC time (YYYY-MM-DD[THH:MM[:SS]])");
  list->add_option("--serial", args.serial, "only this serial number");
  list->add_flag("--csv", args.csv, "comma-separated values with a header row");
  list->callback(list_records);

  auto* show = records->add_subcommand("show", "show one serial number's record");
  // The positional SERIAL fills the same field as --serial of list, but here it must be given.
  show->add_option("SERIAL", args.serial, "serial number")->required();
  add_records_option(show);
  show->callback(show_record);

  auto* repair = records->add_subcommand("repair", "close runs of stations that stopped, voiding their unfinished drives");
  add_records_option(repair);
  repair->add_option("--station", args.station, "only this station's runs");
  repair->callback(repair_records);

  auto* serve = records->add_subcommand("serve", "serve a read-only view of the records to browsers");
  add_records_option(serve);
  serve->add_option("--listen", args.listen, "ADDR:PORT to listen on (default 127.0.0.1:8080)");
  serve->add_option("--token", args.token,
                    "the token a browser must present (required off loopback; also UFDK_VIEW_TOKEN)");
  serve->callback(serve_records);
});

}  // namespace
}  // namespace ufdk::tool
