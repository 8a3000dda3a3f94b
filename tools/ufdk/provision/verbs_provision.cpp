// ufdk provision RECIPE TARGET...: one recipe applied to many drives at once,
// each verified, with a report. Everything that can be checked without a
// drive is checked before the first drive is touched.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "../drive_text.h"
#include "../tool.h"
#include "cancel_on_signal.h"
#include "json_lines.h"
#include "live_view.h"
#include "provision_drive.h"
#include "report.h"
#include "run_emit.h"
#include "run_line.h"
#include "run_recipe.h"
#include "run_secrets.h"
#include "serial_state.h"
#include "ufdk/ufdk.h"
#include "watch.h"

namespace ufdk::tool::provision {
namespace {

struct Args {
  std::string recipe, report, secretsFile, retryFailed;
  std::vector<std::string> targets;
  unsigned jobs = 0;  // 0: every drive of a batch at once
  bool watch = false;
  bool append = false;
  std::string records, station, serve, token;
};
// At file scope, since the options registered below are bound to these fields and filled in when
// the command line is parsed, after the registering function has returned.
Args args;

std::unique_ptr<RunRecords> run_records;

constexpr size_t kDrivesPerBatch = 26 / kLettersPerDrive;

// The first letter of a drive's range. With two letters a drive, slot 0 would get A, slot 1 C and
// slot 12 Y; slot must stay below kDrivesPerBatch to end within Z.
char letter_of(size_t slot) {
  return static_cast<char>('A' + kLettersPerDrive * slot);
}

// Disks of the machine behind USB that a supported controller answers for,
// as /dev paths; probing only reads.
std::vector<std::string> usb_disks() {
  std::vector<std::string> disks;
  for (const std::string& node : usb_disk_nodes()) {
    char vid[8] = {}, pid[8] = {};
    const bool supported =
        UFDK_AttachDrive('A', node.c_str()) == 1 && UFDK_GetSysInfo('A', vid, pid) == 1;
    UFDK_DetachDrive('A');
    if (supported)
      disks.push_back(node);
    else
      std::cerr << "ufdk: " << node << " is not a supported drive; left out\n";
  }
  std::sort(disks.begin(), disks.end());
  return disks;
}

std::vector<std::string> targets() {
  std::vector<std::string> all = args.targets;
  if (options().usb)
    for (const auto& disk : usb_disks())
      if (std::find(all.begin(), all.end(), disk) == all.end()) all.push_back(disk);
  if (all.empty() && !args.watch)
    throw ToolError("no targets: name images or device nodes, or give --usb or --watch");
  std::vector<std::filesystem::path> seen;
  for (const auto& t : all) {
    std::error_code ec;
    if (!std::filesystem::exists(t, ec)) throw ToolError("no such target: " + t);
    // A folder, FIFO or character device is no drive; refused before a serial is taken.
    const auto type = std::filesystem::status(t, ec).type();
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::block)
      throw UsageError("not a drive image or block device: " + t);
    // Two names of one drive would have it provisioned twice at once.
    const auto real = std::filesystem::canonical(t, ec);
    if (std::find(seen.begin(), seen.end(), real) != seen.end())
      throw ToolError("target named twice: " + t);
    seen.push_back(real);
  }
  return all;
}

DriveResult not_attached(const DriveJob& job) {
  DriveResult r;
  r.job = job;
  r.failedStep = "attach";
  const std::string problem = drive_access_problem(job.letter);
  r.error = "cannot attach " + job.target + " at " + std::string(1, job.letter) + ":" +
            (problem.empty() ? "" : " " + problem);
  r.steps.push_back({"attach", "failed", r.error, 0});
  return r;
}

// A drive the run never worked on: its end is told like any other's.
void untouched(const RunInputs& inputs, const DriveResult& d, RunReport& report) {
  report.finish(d);
  if (run_records) run_records->add_untouched(d.job);
  if (inputs.events)
    inputs.events->drive_end(d.job.target, d.job.serial, result_text(d), d.failedStep, d.resultName,
                             d.reason, 0);
}

// A drive's serial, taken as it starts: the report holds it before the state
// moves on, and a drive never started takes none.
DriveJob with_serial(const RunRecipe& recipe, DriveJob job, RunReport& report) {
  if (run_records && !run_records->lost().empty()) throw ToolError(run_records->lost());
  std::vector<DriveJob> one{job};
  // Without a state file the records number the drives, as each gets its row.
  if (!recipe.serial || recipe.serial->state.empty()) {
    if (run_records) run_records->reserve(one);
    report.reserve(one);
    return one[0];
  }
  const SerialRecipe& s = *recipe.serial;
  take_serial_numbers(s.state, s.start, 1, [&](uint64_t first) {
    one[0].serial = s.pattern.format(first);
    report.reserve(one);
    if (run_records) run_records->reserve(one);
  });
  return one[0];
}

DriveResult serial_failed(const DriveJob& job, const std::string& why) {
  DriveResult r;
  r.job = job;
  r.failedStep = "serial";
  r.error = r.reason = "no serial number was taken: " + why;
  r.started = r.ended = utc_now();
  return r;
}

// One batch: its drives attached at their letters, worked by at most `jobs`
// workers, then taken away again. Each drive's state reaches the report as it
// changes; drives not started when the run is interrupted are cancelled.
void run_batch(const RunInputs& inputs, const std::vector<DriveJob>& batch, unsigned jobs,
               RunReport& report) {
  std::vector<bool> attached(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    attached[i] = attach_drive(batch[i]);
    if (!attached[i]) untouched(inputs, not_attached(batch[i]), report);
  }
  std::mutex starting;
  size_t next = 0;
  const auto worker = [&] {
    for (;;) {
      std::unique_lock lock(starting);
      const size_t i = next++;
      if (i >= batch.size()) return;
      if (!attached[i]) continue;
      DriveJob job = batch[i];
      DriveResult done;
      bool started = false;
      // Interrupted, or the database lost under the run: no further drive is started.
      if (inputs.interrupted->load() || (run_records && !run_records->lost().empty())) {
        done = not_started(job);
      } else {
        // Under the lock, so that serials follow the targets' order.
        try {
          job = with_serial(*inputs.recipe, job, report);
          started = true;
        } catch (const std::exception& e) {
          done = serial_failed(job, e.what());
        }
      }
      lock.unlock();
      if (!started) {
        untouched(inputs, done, report);
        continue;
      }
      done = provision_drive(inputs, job,
                             [&](const DriveJob& j, const StepRecord& s) { report.step(j, s); });
      report.finish(done);
    }
  };
  std::vector<std::thread> workers;
  const size_t count = std::min<size_t>(jobs == 0 ? batch.size() : jobs, batch.size());
  for (size_t w = 0; w < count; ++w) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < batch.size(); ++i)
    if (attached[i]) detach_drive(batch[i]);
}

// Why a password of the secrets is longer than the drive's family keeps
// (never quoting it), or empty.
std::string password_too_long(const std::string& secrets, char letter) {
  const ProtectionInfo protection = protection_of(letter);
  if (!protection.found || protection.longestPassword == 0) return {};
  size_t line = 0;
  for (size_t at = 0; at < secrets.size(); ++line) {
    const size_t end = std::min(secrets.find('\n', at), secrets.size());
    // Password and hint lines take turns, a password first.
    if (line % 2 == 0 && end - at > protection.longestPassword)
      return "luns: the password of private part " + std::to_string(line / 2 + 1) + " has " +
             std::to_string(end - at) + " characters; this drive's family keeps at most " +
             std::to_string(protection.longestPassword);
    at = end + 1;
  }
  return {};
}

// Every target is held to the recipe at its letter before the first write to
// any drive. A drive that cannot take it is refused by name and never
// touched; the others go on. Returns which may go on.
std::vector<bool> preflight(const RunInputs& inputs, const std::vector<DriveJob>& jobs,
                            RunReport& report) {
  const RunRecipe& recipe = *inputs.recipe;
  std::vector<bool> fit(jobs.size(), false);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const DriveJob& job = jobs[i];
    if (!attach_drive(job)) {
      fit[i] = true;  // the batch reports what keeps it from attaching
      continue;
    }
    char message[1024] = {};
    int sound = UFDK_CheckRecipe(recipe.text.c_str(), recipe.folder.c_str(), job.letter, message,
                                 sizeof message);
    uint32_t cause = UFDK_GetLastResult();
    if (sound == 1) {
      // The recipe check has no secrets: their lengths are held to the family here.
      const std::string why = password_too_long(*inputs.secrets, job.letter);
      if (!why.empty()) {
        sound = 0;
        cause = UFDK_RESULT_PASSWORD_TOO_LONG;
        std::snprintf(message, sizeof message, "%s", why.c_str());
      }
    }
    DriveResult refused;
    refused.job = job;
    refused.job.serial.clear();
    refused.family = family_name(job.letter);
    detach_drive(job);
    if (sound == 1) {
      fit[i] = true;
      continue;
    }
    refused.failedStep = "check";
    refused.reason = message;
    refused.resultName = UFDK_ResultName(cause);
    refused.error = std::string(message) + " (" + refused.resultName + ")";
    refused.started = refused.ended = utc_now();
    refused.steps.push_back({"check", "failed", message, 0});
    std::cerr << "ufdk: " << job.target << " refused, left untouched: " << shown(message) << "\n"
              << std::flush;
    untouched(inputs, refused, report);
  }
  return fit;
}

void check_serial_room(const RunRecipe& recipe, size_t count) {
  if (!recipe.serial) return;
  const SerialRecipe& s = *recipe.serial;
  if (s.state.empty() && !run_records)
    throw UsageError("recipe " + recipe.path.string() +
                     ": serial.state: missing, and the run keeps no records to number the drives");
  // The records' counter is checked as each number is taken.
  const uint64_t next = s.state.empty() ? s.start : peek_serial_state(s.state, s.start);
  if (s.pattern.format(next + std::max<size_t>(count, 1) - 1).size() > kSerialLength)
    throw UsageError(
        "recipe " + recipe.path.string() +
        ": serial.pattern: the serials of this run would be longer than 24 characters");
}

void print_result(const DriveResult& d) {
  if (options().json) return;  // the events said it
  if (d.passed)
    std::cout << d.job.target << ": passed" << (d.job.serial.empty() ? "" : ", serial ")
              << d.job.serial << "\n";
  else
    std::cout << d.job.target << ": " << result_text(d) << " at " << d.failedStep << ": "
              << shown(d.error) << "\n";
}

void watch_arrivals(const RunRecipe& recipe, const RunInputs& inputs, RunReport& report,
                    const CancelOnSignal& signals) {
  WatchHooks hooks;
  hooks.interrupt_fd = signals.fd();
  // A database lost under the watch ends it, as it ends a batch.
  hooks.must_stop = [] { return run_records && !run_records->lost().empty(); };
  hooks.next_serial = [&recipe, &report](const DriveJob& job) {
    return with_serial(recipe, job, report).serial;
  };
  hooks.drive_done = [&](const DriveResult& d) {
    report.finish(d);
    print_result(d);
    std::cout << std::flush;
  };
  hooks.observe = [&report](const DriveJob& job, const StepRecord& step) {
    report.step(job, step);
  };
  watch_usb_drives(inputs, args.jobs, hooks);
}

// --retry-failed REPORT: its failed and cancelled targets, with its recipe,
// appended to it.
void take_retry() {
  if (args.retryFailed.empty()) return;
  if (!args.targets.empty() || options().usb || args.watch)
    throw UsageError("--retry-failed takes its targets from the report: name no others");
  const RetryList list = failed_targets(args.retryFailed);
  if (!args.recipe.empty() && args.recipe != list.recipe)
    throw UsageError("--retry-failed: the report was made with " + list.recipe + ", not " +
                     args.recipe);
  if (!args.report.empty() && args.report != args.retryFailed)
    throw UsageError("--retry-failed appends to its own report: give no other --report");
  args.recipe = list.recipe;
  args.report = args.retryFailed;
  args.append = true;
  args.targets = list.targets;
  if (args.targets.empty()) throw ToolError("no failed or cancelled drive in " + args.retryFailed);
}

void provision_verb() {
  take_retry();
  if (args.recipe.empty()) throw UsageError("provision: name the RECIPE");
  if (args.watch && !watch_available())
    throw ToolError("--watch is not available: this ufdk was built without libudev");
  const RunRecipe recipe = load_recipe(args.recipe);
  if (!args.retryFailed.empty() && recipe.sha256 != failed_targets(args.retryFailed).recipeSha256)
    throw UsageError("--retry-failed: " + args.recipe + " has changed since the report was made");
  const std::vector<std::string> all = targets();
  RunReport report(recipe, args.report, args.append, args.station);
  RunSecrets secrets;
  secrets.read(recipe, args.secretsFile);
  std::unique_ptr<RunView> served;
  {
    // Their threads must never take the interrupt that cancels the run.
    const SignalsBlockedInNewThreads blocked;
    // The database is reached, and refused with its cause, before any drive is touched.
    if (args.records != kNoRecords)
      run_records = std::make_unique<RunRecords>(
          args.records, args.station.empty() ? this_host() : args.station, recipe);
    // The view is up before the question, so the page can be opened before the run starts.
    if (!args.serve.empty()) served = std::make_unique<RunView>(args.serve, args.token);
  }
  check_serial_room(recipe, all.size());
  const std::string what = std::to_string(all.size()) + " drive(s)" +
                           (args.watch ? " and every supported USB drive that arrives" : "");
  if (!confirm("Provision " + what + " with " + args.recipe + "? Everything on them is lost."))
    throw ToolError("cancelled");

  const CancelOnSignal signals;
  RunEvents& events = run_events();
  if (run_records) events.add(run_records.get());
  if (served) events.add(served.get());
  JsonLines lines;
  if (options().json) events.add(&lines);
  LiveView view(::isatty(STDERR_FILENO) != 0, step_names());
  events.add(&view);
  const RunInputs inputs{&recipe, &secrets.text(), &events, &signals.flag()};
  const auto start = std::chrono::steady_clock::now();

  std::vector<DriveJob> jobs;
  for (size_t i = 0; i < all.size(); ++i)
    jobs.push_back({all[i], letter_of(i % kDrivesPerBatch), {}});
  report.add(jobs);
  const std::vector<bool> fit = preflight(inputs, jobs, report);
  std::vector<DriveJob> going;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (fit[i]) going.push_back(jobs[i]);
  for (size_t first = 0; first < going.size(); first += kDrivesPerBatch) {
    const auto end =
        going.begin() + static_cast<ptrdiff_t>(std::min(going.size(), first + kDrivesPerBatch));
    const std::vector<DriveJob> batch(going.begin() + static_cast<ptrdiff_t>(first), end);
    if (signals.interrupted()) {
      for (const DriveJob& job : batch) untouched(inputs, not_started(job), report);
      continue;
    }
    run_batch(inputs, batch, args.jobs, report);
  }
  for (const auto& d : report.finished()) print_result(d);
  if (args.watch && !signals.interrupted()) watch_arrivals(recipe, inputs, report, signals);
  const auto results = report.finished();
  const auto count = [&](const char* result) {
    return static_cast<int>(
        std::count_if(results.begin(), results.end(),
                      [&](const DriveResult& d) { return result_text(d) == result; }));
  };
  const int failed = count("failed"), cancelled = count("cancelled");
  events.summary(count("passed"), failed, cancelled,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  report.complete();
  if (run_records) {
    run_records->complete();
    if (const std::string lost = run_records->lost(); !lost.empty())
      throw ToolError("the run stopped: the records were lost: " + lost);
  }
  if (signals.interrupted())
    throw ToolError("interrupted: " + std::to_string(cancelled) + " of " +
                        std::to_string(results.size()) + " drives cancelled",
                    ExitCode::Cancelled);
  if (failed != 0)
    throw ToolError(std::to_string(failed) + " of " + std::to_string(results.size()) +
                    " drives failed");
}

const VerbRegistration provision_verbs(60, [](CLI::App& app) {
  auto* p = app.add_subcommand(
      "provision", "apply a recipe to many drives in parallel, verify each, write a report");
  p->add_option("RECIPE", args.recipe, "the recipe (JSON); with --retry-failed, the report's");
  p->add_option("TARGET", args.targets, "virtual drive images or device nodes (/dev/sdX)");
  p->add_option("--report", args.report,
                "write the run's report (JSON) to FILE, which must not exist unless --append");
  p->add_flag("--append", args.append, "add this run's drives to an existing --report");
  p->add_option("--retry-failed", args.retryFailed,
                "provision again the targets REPORT lists as failed or cancelled, with its "
                "recipe, and append to it");
  p->add_option("--jobs", args.jobs, "at most N drives at once (default: all)")
      ->check(CLI::PositiveNumber);
  p->add_flag("--watch", args.watch,
              "then provision every supported USB drive as it arrives, until interrupted "
              "(Linux, with udev)");
  p->add_option("--secrets-file", args.secretsFile,
                "password and hint of each LUN with a private part, a line each, LUN 0 first "
                "(else they are asked for once)");
  p->add_option("--records", args.records,
                "where each drive's row goes: sqlite:PATH or postgresql://... (default: sqlite in "
                "the data folder); none: keep no records");
  p->add_option("--station", args.station,
                "this station's name in the records and the report (default: the host name)");
  p->add_option("--serve", args.serve,
                "serve the station's live view at ADDR:PORT while the run goes on");
  p->add_option(
      "--token", args.token,
      "the token a browser must present to --serve (required off loopback; also UFDK_VIEW_TOKEN)");
  p->callback(provision_verb);
});

}  // namespace
}  // namespace ufdk::tool::provision
