// The bodies of `ufdk records list | show | repair | serve`, in ufdk-line.so
// with the records and views they use; the tool parses the verb and calls in.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>

#include "../tool.h"
#include "line_entry.h"
#include "record_store.h"
#include "row_text.h"
#include "view_assets.h"
#include "view_server.h"

namespace ufdk::tool {
namespace {

const line::RecordsRequest* current = nullptr;
const line::RecordsRequest& args_of() { return *current; }
#define args args_of()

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
  if (args.json) {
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
  if (args.json) {
    print_json(rows.size() == 1 ? records::row_json(rows[0]) : records::rows_json(rows));
    return;
  }
  for (const auto& row : rows) std::cout << records::row_json(row).dump(2) << "\n";
}

void repair_records() {
  try {
    const auto report = open_records()->repair(given(args.station));
    if (args.json) {
      print_json({{"runs_closed", report.runs}, {"rows_voided", report.rows}});
      return;
    }
    std::cout << "closed " << report.runs << " stopped run(s); marked " << report.rows
              << " unfinished drive(s) void\n";
  } catch (const records::RecordsError& e) {
    throw ToolError(e.what());
  }
}

records::RowFilter filter_from(const view::Query& query) {
  records::RowFilter filter;
  const auto take = [&](const char* key, std::optional<std::string>& into) {
    if (const auto found = query.find(key); found != query.end() && !found->second.empty()) into = found->second;
  };
  take("station", filter.station);
  take("result", filter.result);
  take("serial", filter.serial);
  take("since", filter.since);
  take("day", filter.day);
  filter.limit = 10000;  // a page shows the latest ten thousand at most
  return filter;
}

// Blocks until SIGINT or SIGTERM; the signals are blocked in every thread
// started after the call that blocks them.
void wait_for_stop_signal(const sigset_t& signals) {
  int received = 0;
  sigwait(&signals, &received);
}

void serve_records() {
  view::ViewOptions viewOptions;
  try {
    viewOptions.listen = view::parse_listen_address(args.listen);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  viewOptions.token = view::view_token(args.token);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto store = open_records();
  std::unique_ptr<view::ViewServer> server;
  try {
    server = std::make_unique<view::ViewServer>(viewOptions);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  for (const char* path : {"/records.js", "/view.css"}) {
    const auto a = view::asset(path);
    server->page(path, std::string(a.contentType), a.body);
  }
  const auto page = view::asset("/records.html");
  server->page("/", std::string(page.contentType), page.body);
  server->json("/api/records", [&](const view::Query& query) {
    return records::rows_json(store->list(filter_from(query))).dump(-1, ' ', false, Json::error_handler_t::replace);
  });
  try {
    server->start();
  } catch (const std::runtime_error& e) {
    throw ToolError(e.what());
  }
  std::cerr << "ufdk: the records view is at " << server->url() << (viewOptions.token.empty() ? "" : " (token required)")
            << "\n";

  // New rows reach the open pages once a second.
  std::atomic<bool> stopping{false};
  std::thread poller([&] {
    records::RowFilter newer;
    try {
      const auto existing = store->list({});
      newer.afterId = existing.empty() ? 0 : existing.back().id;
    } catch (const records::RecordsError&) {
    }
    while (!stopping) {
      try {
        for (const auto& row : store->list(newer)) {
          newer.afterId = row.id;
          server->events().publish("row", records::row_json(row).dump(-1, ' ', false, Json::error_handler_t::replace));
        }
      } catch (const records::RecordsError&) {
        // The database is away for a moment; the page keeps what it has.
      }
      for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  wait_for_stop_signal(signals);
  stopping = true;
  poller.join();
  server->stop();
}


}  // namespace
}  // namespace ufdk::tool

using ufdk::tool::line::LineFailure;
using ufdk::tool::line::RecordsRequest;

extern "C" __attribute__((visibility("default"))) void ufdk_line_run_records_verb(
    const RecordsRequest& request, LineFailure& failure) {
  using namespace ufdk::tool;
  current = &request;
  try {
    if (request.verb == "list") list_records();
    else if (request.verb == "show") show_record();
    else if (request.verb == "repair") repair_records();
    else if (request.verb == "serve") serve_records();
    else throw UsageError("records: unknown verb " + request.verb);
  } catch (const ToolError& e) {
    failure = {exit_status(e.exit), e.what()};
  } catch (const std::exception& e) {
    failure = {exit_status(ExitCode::Failed), e.what()};
  }
}

extern "C" __attribute__((visibility("default"))) ufdk::tool::records::RecordStore*
ufdk_line_open_record_store(const std::string& url, LineFailure& failure) {
  using namespace ufdk::tool;
  try {
    return records::open_record_store(url.empty() ? records::default_records_url() : url).release();
  } catch (const std::exception& e) {
    failure = {exit_status(ExitCode::Failed), e.what()};
    return nullptr;
  }
}
