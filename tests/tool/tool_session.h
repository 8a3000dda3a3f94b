// Runs the real ufdk binary as a user would: an argument vector (no shell),
// its own data directory and home, stdin fed from a string or typed at a
// pseudo-terminal, stdout, stderr and the exit status captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ufdk::tooltest {

struct ToolRun {
  int exit = -1;  // exit status; 128 + signal when killed
  std::string out, err;
  std::string terminal;  // what the pseudo-terminal showed, when one was used
  bool ok() const { return exit == 0; }
  nlohmann::json json() const { return nlohmann::json::parse(out); }
};

inline std::ostream& operator<<(std::ostream& os, const ToolRun& r) {
  return os << "exit " << r.exit << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The tool's exit statuses.
enum Exit : int {
  kDone = 0,
  kFailed = 1,
  kUsage = 2,
  kNoDrive = 3,
  kRefused = 4,
  kUnsound = 5,
  kCancelled = 6,
  kAnswerNo = 7
};

// A refusal as the tool gives it: exit status `exit`, nothing on standard
// output and one "ufdk: " line on standard error that says `says`.
inline void expect_one_line_failure(const ToolRun& run, const std::string& says,
                                    int exit = kFailed) {
  EXPECT_EQ(run.exit, exit) << run;
  EXPECT_EQ(run.out, "") << run;
  EXPECT_EQ(run.err.rfind("ufdk: ", 0), 0u) << run;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run;
  EXPECT_TRUE(contains(run.err, says)) << run;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that look like nothing in particular, the same on every run.
inline std::string pattern_bytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed | 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

class ToolSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a tool that leaves stdin unread must not kill the test
    std::string pattern = (std::filesystem::temp_directory_path() / "ufdk-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::filesystem::path data_home() const { return dir_ / "xdg"; }
  std::filesystem::path builtin_image() const { return data_home() / "ufdk" / "builtin-drive.img"; }

  // Later runs get no XDG_DATA_HOME at all (the tool falls back to the home).
  void unset_data_home() { unsetDataHome_ = true; }

  ToolRun ufdk(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return fail("pipe");
    const pid_t pid = spawn(args, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return fail("posix_spawn");
    write_all(in[1], input);
    ::close(in[1]);
    return finish(pid, out[0], err[0], -1);
  }

  // Runs with nothing on stdin and kills the tool with SIGKILL after `delay`,
  // as a power loss would stop it; a tool that ends first is not killed.
  ToolRun ufdk_killed_after(const std::vector<std::string>& args, std::chrono::microseconds delay) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return fail("pipe");
    const pid_t pid = spawn(args, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return fail("posix_spawn");
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);  // a zombie not reaped yet takes it harmlessly
    return finish(pid, out[0], err[0], -1);
  }

  // Starts the tool with /dev/null as stdin and pipes for its output; the
  // read ends out[0] and err[0] stay open for finish(). -1 when it cannot.
  pid_t spawn_with_null_stdin(const std::vector<std::string>& args, int (&out)[2], int (&err)[2]) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn(args, in, out[1], err[1]);
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    return pid;
  }

  // Runs with nothing on stdin and sends `signal` once standard output holds
  // `mark` (a tool that never prints it is not signalled).
  ToolRun ufdk_signalled_at(const std::vector<std::string>& args, const std::string& mark,
                            int signal) {
    int out[2], err[2];
    const pid_t pid = spawn_with_null_stdin(args, out, err);
    if (pid < 0) return fail("pipe or posix_spawn");
    std::string seen;
    char buf[4096];
    for (ssize_t n; !contains(seen, mark) && (n = ::read(out[0], buf, sizeof buf)) > 0;)
      seen.append(buf, static_cast<size_t>(n));
    if (contains(seen, mark)) ::kill(pid, signal);
    ToolRun run = finish(pid, out[0], err[0], -1);
    run.out = seen + run.out;
    return run;
  }

  // Runs with a pseudo-terminal as standard error, where progress bars go,
  // and sends `signal` once it has shown `mark`, then `then` (0: none) right
  // after; run.err holds what it showed.
  ToolRun ufdk_signalled_at_progress(const std::vector<std::string>& args, const std::string& mark,
                                     int signal, int then = 0) {
    TerminalStderr t;
    if (const auto failed = spawn_with_terminal_stderr(args, t)) return *failed;
    const pid_t pid = t.pid;
    const int master = t.master;
    std::string shown;
    char buf[4096];
    for (ssize_t n; !contains(shown, mark) && (n = ::read(master, buf, sizeof buf)) > 0;)
      shown.append(buf, static_cast<size_t>(n));
    if (contains(shown, mark)) send(pid, signal, then);
    ToolRun run = finish(pid, t.out, master, -1);
    run.err = shown + run.err;
    return run;
  }

  // Runs with nothing on stdin and sends `signal` (then `then`, 0: none) once
  // the tool holds SIGINT blocked in its main thread, as it does from the
  // start of a change that must not stop midway; a tool that ends first is
  // not signalled.
  ToolRun ufdk_signalled_when_held(const std::vector<std::string>& args, int signal, int then = 0) {
    int out[2], err[2];
    const pid_t pid = spawn_with_null_stdin(args, out, err);
    if (pid < 0) return fail("pipe or posix_spawn");
    if (wait_for_sigint_blocked(pid)) send(pid, signal, then);
    return finish(pid, out[0], err[0], -1);
  }

  // Runs with a pseudo-terminal as stdin and types line once the terminal's
  // echo is off, as a person answering a password prompt would.
  ToolRun ufdk_at_terminal(const std::vector<std::string>& args, const std::string& line) {
    int master = -1, slave = -1, out[2], err[2];
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return fail("openpty");
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return fail("pipe");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    const pid_t pid = spawn(args, slave, out[1], err[1]);
    ::close(slave);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return fail("posix_spawn");
    std::string shown;
    const bool quiet = wait_for_echo_off(master, shown);
    if (quiet) write_all(master, line + "\n");
    ToolRun run = finish(pid, out[0], err[0], master);
    run.terminal = shown + run.terminal;
    ::close(master);
    if (!quiet) ADD_FAILURE() << "the terminal's echo never went off\n" << run;
    return run;
  }

  // Runs with a pseudo-terminal as stdin and presses Ctrl-C (SIGINT) once the
  // terminal's echo is off; echoBack says whether echo was on again afterwards.
  ToolRun ufdk_interrupted_at_prompt(const std::vector<std::string>& args, bool& echoBack) {
    int master = -1, slave = -1, out[2], err[2];
    echoBack = false;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return fail("openpty");
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return fail("pipe");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    const pid_t pid = spawn(args, slave, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return fail("posix_spawn");
    std::string shown;
    const bool quiet = wait_for_echo_off(master, shown);
    if (quiet) ::kill(pid, SIGINT);
    ToolRun run = finish(pid, out[0], err[0], master);
    termios after{};
    echoBack = ::tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO) != 0;
    ::close(slave);
    ::close(master);
    if (!quiet) ADD_FAILURE() << "the terminal's echo never went off\n" << run;
    return run;
  }

  // Runs with a pseudo-terminal as standard error, where progress bars go;
  // run.err holds what the terminal showed.
  ToolRun ufdk_with_terminal_stderr(const std::vector<std::string>& args) {
    TerminalStderr t;
    if (const auto failed = spawn_with_terminal_stderr(args, t)) return *failed;
    return finish(t.pid, t.out, t.master, -1);
  }

  // The tool started with nothing on stdin and a pseudo-terminal as standard
  // error: its pid, the terminal's master side and the read end of its stdout.
  struct TerminalStderr {
    pid_t pid = -1;
    int master = -1, out = -1;
  };
  std::optional<ToolRun> spawn_with_terminal_stderr(const std::vector<std::string>& args,
                                                    TerminalStderr& t) {
    int slave = -1, in[2], out[2];
    if (::openpty(&t.master, &slave, nullptr, nullptr, nullptr) != 0) return fail("openpty");
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
    ::fcntl(t.master, F_SETFD, FD_CLOEXEC);
    t.pid = spawn(args, in[0], out[1], slave);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[1]);
    ::close(slave);
    if (t.pid < 0) return fail("posix_spawn");
    t.out = out[0];
    return std::nullopt;
  }

  // Runs with a pseudo-terminal as standard output; run.out holds what the
  // terminal showed.
  ToolRun ufdk_with_terminal_stdout(const std::vector<std::string>& args) {
    int master = -1, slave = -1, in[2], err[2];
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return fail("openpty");
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return fail("pipe");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    const pid_t pid = spawn(args, in[0], slave, err[1]);
    ::close(in[0]);
    ::close(in[1]);
    ::close(err[1]);
    ::close(slave);
    if (pid < 0) return fail("posix_spawn");
    return finish(pid, master, err[0], -1);
  }

  // Later runs start the tool through this command (for example setpriv, to
  // run it as another user); empty: the tool itself.
  void run_through(std::vector<std::string> command) { through_ = std::move(command); }

  // Later runs get this variable as well ("NAME=value").
  void add_environment(std::string variable) { extraEnvironment_.push_back(std::move(variable)); }

  // Every byte the tool has shown in this test, for secrets that must never appear.
  const std::string& transcript() const { return transcript_; }

  // Creates an image with ufdk emu create; extra options follow --family and --size.
  std::filesystem::path create_image(const std::string& name, const std::string& family,
                                     const std::string& size,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"emu",    "create", path(name).string(), "--family", family,
                                     "--size", size};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = ufdk(args);
    EXPECT_TRUE(run.ok()) << run;
    return path(name);
  }

  nlohmann::json image_info(const std::filesystem::path& image) {
    const ToolRun run = ufdk({"emu", "info", image.string(), "--json"});
    EXPECT_TRUE(run.ok()) << run;
    return run.json();
  }

 private:
  static ToolRun fail(const char* what) {
    ADD_FAILURE() << what << " failed: " << std::strerror(errno);
    return {};
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 && std::strncmp(*e, "HOME=", 5) != 0)
        env.emplace_back(*e);
    env.push_back("HOME=" + (dir_ / "home").string());
    if (!unsetDataHome_) env.push_back("XDG_DATA_HOME=" + data_home().string());
    env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return env;
  }

  pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<std::string> argv = through_;
    argv.push_back(UFDK_TOOL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = environment();
    std::vector<char*> argp, envp;
    for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    return pid;
  }

  static void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;  // the tool closed its stdin
      done += static_cast<size_t>(n);
    }
  }

  static void send(pid_t pid, int signal, int then) {
    ::kill(pid, signal);
    if (then != 0) ::kill(pid, then);
  }

  // Polls the main thread's blocked set (SigBlk, hexadecimal) for SIGINT.
  static bool wait_for_sigint_blocked(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(status);
      bool ended = !in;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("State:", 0) == 0 && contains(line, "Z")) ended = true;
        if (line.rfind("SigBlk:", 0) == 0 &&
            (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0)
          return true;
      }
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static bool wait_for_echo_off(int master, std::string& shown) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 1) > 0 && (p.revents & POLLIN)) {
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      }
    }
    return false;
  }

  // Reads stdout, stderr (and the terminal) until the tool exits; a tool that
  // hangs is killed after 20 s.
  ToolRun finish(pid_t pid, int outFd, int errFd, int terminalFd) {
    ToolRun run;
    std::string* sinks[3] = {&run.out, &run.err, &run.terminal};
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {terminalFd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool killed = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
        ADD_FAILURE() << "ufdk did not finish in 20 s";
      }
      if (::poll(fds, 3, 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 3; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          if (i < 2) ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) ::close(fds[i].fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (terminalFd >= 0) {
      ::fcntl(terminalFd, F_SETFL, O_NONBLOCK);
      char buf[4096];
      for (ssize_t n; (n = ::read(terminalFd, buf, sizeof buf)) > 0;)
        run.terminal.append(buf, static_cast<size_t>(n));
    }
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    {
      // Stations run the tool from several threads at once.
      const std::lock_guard lock(transcriptMutex_);
      transcript_ += run.out + run.err + run.terminal;
    }
    return run;
  }

  std::filesystem::path dir_;
  std::vector<std::string> through_;
  bool unsetDataHome_ = false;
  std::vector<std::string> extraEnvironment_;
  std::string transcript_;
  std::mutex transcriptMutex_;
};

}  // namespace ufdk::tooltest
