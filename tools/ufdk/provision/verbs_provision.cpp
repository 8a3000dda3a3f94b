// ufdk provision RECIPE TARGET...: one recipe applied to many drives at once,
// each verified, with a report. Everything that can be checked without a
// drive is checked before the first drive is touched.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "../drive_text.h"
#include "../tool.h"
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
  std::string recipe, report, secretsFile;
  std::vector<std::string> targets;
  unsigned jobs = 0;  // 0: every drive of a batch at once
  bool watch = false;
  std::string records, station, serve, token;
};
Args args;

std::unique_ptr<RunRecords> run_records;

constexpr size_t kDrivesPerBatch = 26 / kLettersPerDrive;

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

// One status line per drive on a terminal, redrawn in place; plain lines
// (one per finished step) elsewhere.
class Status {
 public:
  explicit Status(const std::vector<DriveJob>& jobs)
      : terminal_(::isatty(STDERR_FILENO) != 0), jobs_(jobs), lines_(jobs.size()) {
    if (!terminal_) return;
    for (size_t i = 0; i < jobs.size(); ++i) lines_[i] = jobs[i].target + ": waiting";
    draw();
  }

  void step(const DriveJob& job, const StepRecord& step) {
    const std::lock_guard lock(mutex_);
    const size_t i = index_of(job);
    std::string line = job.target + ": " + step.name + " " + position(step.name) + " ";
    if (step.result.empty()) {
      line += "...";
    } else {
      line += step.result + " (" + std::to_string(step.ms) + " ms)";
      if (step.result == "failed") line += ": " + step.detail;
    }
    lines_[i] = shown(line);
    if (terminal_)
      draw(true);
    else if (!step.result.empty())
      std::cerr << lines_[i] << "\n" << std::flush;
  }

  void done(const DriveResult& d) {
    const std::lock_guard lock(mutex_);
    lines_[index_of(d.job)] =
        d.job.target + ": " + (d.passed ? "passed" : "failed at " + d.failedStep);
    if (terminal_) draw(true);
  }

 private:
  // "(3/8)": how far along the drive is.
  static std::string position(const std::string& name) {
    static const std::vector<std::string> names = step_names();
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) return "";
    return "(" + std::to_string(at - names.begin() + 1) + "/" + std::to_string(names.size()) + ")";
  }
  size_t index_of(const DriveJob& job) const {
    for (size_t i = 0; i < jobs_.size(); ++i)
      if (jobs_[i].target == job.target) return i;
    return 0;
  }
  void draw(bool again = false) {
    if (again) std::cerr << "\x1b[" << lines_.size() << "A";
    for (const auto& line : lines_) std::cerr << "\r\x1b[2K" << line << "\n";
    std::cerr << std::flush;
  }

  bool terminal_;
  std::vector<DriveJob> jobs_;
  std::vector<std::string> lines_;
  std::mutex mutex_;
};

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

// One batch: its drives attached at their letters, worked by at most `jobs`
// workers, then taken away again. Each drive's state reaches the report as it changes.
void run_batch(const RunInputs& inputs, const std::vector<DriveJob>& batch, unsigned jobs,
               RunReport& report) {
  Status status(batch);
  std::vector<bool> attached(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    attached[i] = attach_drive(batch[i]);
    if (!attached[i]) {
      const DriveResult failed = not_attached(batch[i]);
      report.finish(failed);
      run_emitter().drive_end(failed);
      status.done(failed);
    }
  }
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    for (size_t i; (i = next++) < batch.size();) {
      if (!attached[i]) continue;
      // A database lost under the run: no further drive is started.
      if (run_records && !run_records->lost().empty()) continue;
      const DriveResult done =
          provision_drive(inputs, batch[i], [&](const DriveJob& job, const StepRecord& s) {
            report.step(job, s);
            status.step(job, s);
            run_emitter().step(job, s);
          });
      report.finish(done);
      run_emitter().drive_end(done);
      status.done(done);
    }
  };
  std::vector<std::thread> workers;
  const size_t count = std::min<size_t>(jobs == 0 ? batch.size() : jobs, batch.size());
  for (size_t w = 0; w < count; ++w) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < batch.size(); ++i)
    if (attached[i]) detach_drive(batch[i]);
}

// Every target's job, in target order, with its letters and its serial. The
// numbers are taken from the state only once everything else has been
// checked, and the report holds them before the state moves on.
std::vector<DriveJob> reserve_drives(const RunRecipe& recipe, const std::vector<std::string>& all,
                                     RunReport& report) {
  std::vector<DriveJob> jobs;
  for (size_t i = 0; i < all.size(); ++i)
    jobs.push_back({all[i], letter_of(i % kDrivesPerBatch), {}});
  if (jobs.empty()) return jobs;
  if (!recipe.serial || recipe.serial->state.empty()) {
    if (run_records) run_records->reserve(jobs);
    report.reserve(jobs);
    return jobs;
  }
  const SerialRecipe& s = *recipe.serial;
  take_serial_numbers(s.state, s.start, jobs.size(), [&](uint64_t first) {
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i].serial = s.pattern.format(first + i);
    report.reserve(jobs);
    if (run_records) run_records->reserve(jobs);
  });
  return jobs;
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
  if (d.passed)
    std::cout << d.job.target << ": passed" << (d.job.serial.empty() ? "" : ", serial ")
              << d.job.serial << "\n";
  else
    std::cout << d.job.target << ": failed at " << d.failedStep << ": " << shown(d.error) << "\n";
}

// A plain line for every finished step, as drives come and go.
void plain_step_line(const DriveJob& job, const StepRecord& step) {
  if (step.result.empty()) return;
  static std::mutex m;
  const std::lock_guard lock(m);
  std::cerr << job.target << ": " << step.name << " " << step.result << " (" << step.ms << " ms)"
            << (step.result == "failed" ? ": " + shown(step.detail) : "") << "\n"
            << std::flush;
}

void watch_arrivals(const RunRecipe& recipe, const RunInputs& inputs, RunReport& report) {
  WatchHooks hooks;
  hooks.next_serial = [&recipe, &report](const DriveJob& job) -> std::string {
    DriveJob reserved = job;
    if (run_records && !run_records->lost().empty()) throw ToolError(run_records->lost());
    if (!recipe.serial || recipe.serial->state.empty()) {
      std::vector<DriveJob> one{reserved};
      if (run_records) run_records->reserve(one);
      report.reserve(one);
      return one[0].serial;
    }
    const SerialRecipe& s = *recipe.serial;
    take_serial_numbers(s.state, s.start, 1, [&](uint64_t first) {
      reserved.serial = s.pattern.format(first);
      report.reserve({reserved});
      if (run_records) {
        std::vector<DriveJob> one{reserved};
        run_records->reserve(one);
      }
    });
    return reserved.serial;
  };
  hooks.drive_done = [&](const DriveResult& d) {
    report.finish(d);
    run_emitter().drive_end(d);
    print_result(d);
    std::cout << std::flush;
  };
  hooks.observe = [&report](const DriveJob& job, const StepRecord& step) {
    report.step(job, step);
    plain_step_line(job, step);
    run_emitter().step(job, step);
  };
  watch_usb_drives(inputs, args.jobs, hooks);
}

void provision_verb() {
  if (args.watch && !watch_available())
    throw ToolError("--watch is not available: this ufdk was built without libudev");
  const RunRecipe recipe = load_recipe(args.recipe);
  const std::vector<std::string> all = targets();
  RunSecrets secrets;
  secrets.read(recipe, args.secretsFile);
  // The database is reached, and refused with its cause, before any drive is touched.
  if (args.records != kNoRecords)
    run_records = std::make_unique<RunRecords>(
        args.records, args.station.empty() ? this_host() : args.station, recipe);
  check_serial_room(recipe, all.size());
  const RunInputs inputs{&recipe, &secrets.text()};
  // The view is up before the question, so the page can be opened before the run starts.
  std::unique_ptr<RunView> view;
  if (!args.serve.empty()) view = std::make_unique<RunView>(args.serve, args.token);
  const std::string what = std::to_string(all.size()) + " drive(s)" +
                           (args.watch ? " and every supported USB drive that arrives" : "");
  if (!confirm("Provision " + what + " with " + args.recipe + "? Everything on them is lost."))
    throw ToolError("cancelled");

  if (run_records) run_events().add(run_records.get());
  if (view) run_events().add(view.get());
  RunReport report(recipe, args.report);
  const std::vector<DriveJob> jobs = reserve_drives(recipe, all, report);
  for (size_t first = 0; first < jobs.size(); first += kDrivesPerBatch) {
    const auto end =
        jobs.begin() + static_cast<ptrdiff_t>(std::min(jobs.size(), first + kDrivesPerBatch));
    run_batch(inputs, std::vector<DriveJob>(jobs.begin() + static_cast<ptrdiff_t>(first), end),
              args.jobs, report);
  }
  for (const auto& d : report.finished()) print_result(d);
  if (args.watch) watch_arrivals(recipe, inputs, report);
  const auto results = report.finished();
  const auto failed =
      std::count_if(results.begin(), results.end(), [](const DriveResult& d) { return !d.passed; });
  run_emitter().summary(static_cast<int>(results.size() - static_cast<size_t>(failed)),
                        static_cast<int>(failed), 0);
  report.complete();
  if (run_records) {
    run_records->complete();
    if (const std::string lost = run_records->lost(); !lost.empty())
      throw ToolError("the run stopped: the records were lost: " + lost);
  }
  if (failed != 0)
    throw ToolError(std::to_string(failed) + " of " + std::to_string(results.size()) +
                    " drives failed");
}

const VerbRegistration provision_verbs(60, [](CLI::App& app) {
  auto* p = app.add_subcommand(
      "provision", "apply a recipe to many drives in parallel, verify each, write a report");
  p->add_option("RECIPE", args.recipe, "the recipe (JSON)")->required();
  p->add_option("TARGET", args.targets, "virtual drive images or device nodes (/dev/sdX)");
  p->add_option("--report", args.report, "write the run's report (JSON) to FILE");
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
                "this station's name in the records (default: the host name)");
  p->add_option("--serve", args.serve,
                "serve the station's live view at ADDR:PORT while the run goes on");
  p->add_option(
      "--token", args.token,
      "the token a browser must present to --serve (required off loopback; also UFDK_VIEW_TOKEN)");
  p->callback(provision_verb);
});

}  // namespace
}  // namespace ufdk::tool::provision
