// Runs one test command so that it meets no other test and leaves nothing
// behind:
//
//   qv_test_launcher [--x-screen WxHxD] -- CMD...
//
// --x-screen: a private Xvfb of that screen on a display number of its own,
// DISPLAY set to it; without it DISPLAY is unset, so a test never
// draws on a display it shares. CMD runs in a process group of its own, and
// this launcher is the subreaper of everything below it: when CMD ends, or a
// signal or the death of the runner (ctest) ends the launcher, whatever CMD
// left is ended (TERM, then KILL), the X server last. The exit status is
// CMD's; a CMD killed by a signal ends the launcher by the same signal.
//
// The work is done by a keeper: a child in a process group of its own, whose
// death signal is this process's end. A runner that kills the launcher (ctest
// at a time-out kills it outright) or its whole process group (a CI job
// cancelled) misses the keeper, which then stops the test as for a signal; a
// keeper killed outright leaves what it ran to this process, which ends it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a loaded machine; only a failing start waits it out.
constexpr auto kXStartLimit = 60s;
// A test told to stop gets this long to end on its own (a lab it made is
// taken down by its own script) before everything below is ended.
constexpr auto kSignalGrace = 5s;
// Between TERM and KILL for what is left. Both together stay below the
// wait of scripts/lab's removal, which kills a launcher still at work.
constexpr auto kTermGrace = 5s;
// The display numbers the launcher's X servers take: above those that
// xvfb-run (from 99) and -displayfd servers (from 0) take.
constexpr int kXFirst = 400;
constexpr int kXNumbers = 600;

void say(const std::string& text) {
  const std::string line = "test launcher: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&set, s);
  return set;
}

struct ProcInfo {
  pid_t ppid;
  char state;
  std::string comm;
};

std::map<pid_t, ProcInfo> process_table() {
  std::map<pid_t, ProcInfo> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    table[static_cast<pid_t>(std::atol(name.c_str()))] = {ppid, stat[close + 2], stat.substr(open + 1, close - open - 1)};
  }
  return table;
}

struct Descendant {
  pid_t pid;
  bool zombie;
  std::string comm;
};

// Every process below this one, except `spare`.
std::vector<Descendant> descendants(pid_t spare) {
  const auto table = process_table();
  std::set<pid_t> below{::getpid()};
  std::vector<Descendant> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : table) {
      if (below.contains(pid) || !below.contains(info.ppid)) continue;
      below.insert(pid);
      grew = true;
      if (pid != spare) out.push_back({pid, info.state == 'Z', info.comm});
    }
  }
  return out;
}

// Up to the signal mask and the death signal, what a child of ours starts
// with: SIGPIPE as usual.
void reset_child_signals() {
  std::signal(SIGPIPE, SIG_DFL);
  const sigset_t set = handled_signals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// " PID (name)" for each live process below this one but `spare`.
std::string running(pid_t spare) {
  std::string names;
  for (const auto& d : descendants(spare))
    if (!d.zombie) names += " " + std::to_string(d.pid) + " (" + d.comm + ")";
  return names;
}

class Launcher {
 public:
  // The runner's child: starts the keeper, passes the stop signals on to it,
  // and ends with it.
  int run(const std::optional<std::string>& screen, char** command) {
    if (!become_reaper()) return finish_signal(SIGTERM);
    const pid_t self = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      ::setpgid(0, 0);
      std::exit(keep(screen, command, self));
    }
    if (keeper < 0) {
      say(std::string("cannot fork: ") + std::strerror(errno));
      return 1;
    }
    ::setpgid(keeper, keeper);
    std::optional<int> status;
    while (!status) {
      const int sig = wait_signal(std::chrono::milliseconds(-1));
      if (sig > 0 && sig != SIGCHLD && sig != SIGUSR1) ::kill(keeper, sig);
      // Also reaps the orphans of a keeper that was killed.
      for (int st = 0;;) {
        const pid_t pid = ::waitpid(-1, &st, WNOHANG);
        if (pid <= 0) break;
        if (pid == keeper) status = st;
      }
    }
    if (const auto names = running(-1); !names.empty()) {
      say("the keeper ended; ending what it left running:" + names);
      end_everything();
    }
    if (WIFSIGNALED(*status)) return finish_signal(WTERMSIG(*status));
    return WEXITSTATUS(*status);
  }

 private:
  // Subreaper of everything below, the handled signals waited for, and the
  // parent's death a SIGTERM; false when the parent already died.
  static bool become_reaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) say(std::string("no subreaper: ") + std::strerror(errno));
    const sigset_t set = handled_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // A runner whose read end is gone would end us by SIGPIPE midway.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return ::getppid() == parent;
  }

  int keep(const std::optional<std::string>& screen, char** command, pid_t front) {
    // The front's death (the runner killed it, or its group) ends the test too.
    if (!become_reaper() || ::getppid() != front) return finish_signal(SIGTERM);

    if (screen) {
      if (!start_x(*screen)) {
        end_everything();
        return 1;
      }
    } else {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
    }
    test_ = spawn_test(command);
    if (test_ < 0) {
      end_everything();
      return 1;
    }

    std::optional<int> stop_signal;
    std::optional<Clock::time_point> give_up;
    while (!test_status_) {
      const int sig = wait_signal(give_up ? *give_up - Clock::now() : std::chrono::milliseconds(-1));
      if (sig == SIGCHLD || sig == 0) reap();
      if (sig > 0 && sig != SIGCHLD && sig != SIGUSR1 && !stop_signal) {
        stop_signal = sig;
        // As a terminal would: the whole group hears it.
        ::kill(-test_, sig);
        give_up = Clock::now() + kSignalGrace;
      }
      if (give_up && Clock::now() >= *give_up && !test_status_) {
        say("the test did not end within " + std::to_string(kSignalGrace.count()) + " s of the signal");
        break;
      }
    }

    if (test_status_) {
      if (const auto names = running(x_); !names.empty()) say("ending what the test left running:" + names);
    }
    end_everything();
    if (stop_signal) return finish_signal(*stop_signal);
    if (WIFSIGNALED(*test_status_)) return finish_signal(WTERMSIG(*test_status_));
    return WEXITSTATUS(*test_status_);
  }

  // Waits for one of the handled signals; 0 once `wait` (negative: none) ran out.
  static int wait_signal(Clock::duration wait) {
    const sigset_t set = handled_signals();
    timespec limit{};
    timespec* lp = nullptr;
    if (wait >= Clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      limit.tv_sec = ns / 1000000000;
      limit.tv_nsec = ns % 1000000000;
      lp = &limit;
    }
    for (;;) {
      const int sig = lp ? ::sigtimedwait(&set, nullptr, lp) : ::sigwaitinfo(&set, nullptr);
      if (sig > 0) return sig;
      if (errno == EAGAIN) return 0;
      if (errno != EINTR) return 0;
    }
  }

  // Collects every ended child: the test, the X server, orphans handed to us.
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      if (pid == test_) test_status_ = status;
      if (pid == x_) {
        x_ = -1;
        if (!test_status_) say("the X server ended while the test ran");
      }
    }
  }

  // Xvfb on a display number of its own. Not -displayfd: that takes no lock
  // file and finds a number free in its own network namespace only, so a
  // server in another namespace (a test that starts its own) can take the
  // same number and replace the socket in /tmp/.X11-unix that our test, in
  // a namespace of its own, connects through. A numbered server takes the
  // lock file atomically and refuses a number another server holds.
  bool start_x(const std::string& screen) {
    const auto deadline = Clock::now() + kXStartLimit;
    std::string last_log;
    for (int attempt = 0; attempt < kXNumbers && Clock::now() < deadline; ++attempt) {
      const int number = kXFirst + (::getpid() + attempt) % kXNumbers;
      if (lock_held(number)) continue;
      const auto outcome = try_x(number, screen, deadline, last_log);
      if (outcome == XStart::ready) {
        ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        return true;
      }
      if (outcome == XStart::failed) break;
    }
    say("Xvfb did not start" + (last_log.empty() ? std::string() : ":\n" + last_log));
    return false;
  }

  // Whether a live server holds display `number`'s lock file.
  static bool lock_held(int number) {
    std::ifstream in("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  enum class XStart { ready, taken, failed };

  // One Xvfb on `number`: ready once it says so (SIGUSR1 to its parent, as
  // an X server does whose SIGUSR1 is ignored when it starts).
  XStart try_x(int number, const std::string& screen, Clock::time_point deadline, std::string& log_text) {
    // Its messages stay out of the test's output unless it fails to start.
    const int log = ::memfd_create("xvfb-log", MFD_CLOEXEC);
    const std::string display = ":" + std::to_string(number);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      reset_child_signals();
      std::signal(SIGUSR1, SIG_IGN);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(log >= 0 ? log : null, 1);
      ::dup2(log >= 0 ? log : null, 2);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               nullptr);
      const std::string why = std::string("cannot run Xvfb: ") + std::strerror(errno) + "\n";
      (void)!::write(2, why.data(), why.size());
      ::_exit(127);
    }
    if (pid < 0) {
      if (log >= 0) ::close(log);
      log_text = std::string("cannot fork: ") + std::strerror(errno);
      return XStart::failed;
    }
    x_ = pid;
    auto read_log = [&] {
      std::string out;
      if (log < 0) return out;
      char buf[4096];
      ssize_t n;
      while ((n = ::pread(log, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
        out.append(buf, static_cast<std::size_t>(n));
      ::close(log);
      return out;
    };
    sigset_t set = handled_signals();
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      siginfo_t info{};
      const int sig = ::sigtimedwait(&set, &info, &limit);
      if (sig < 0 && errno == EINTR) continue;
      if (sig < 0) break;
      if (sig == SIGUSR1 && info.si_pid == pid) {
        if (log >= 0) ::close(log);
        return XStart::ready;
      }
      if (sig == SIGCHLD) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          x_ = -1;
          log_text = read_log();
          // Another server holds the number: the next one.
          if (log_text.find("already active") != std::string::npos) return XStart::taken;
          return XStart::failed;
        }
      }
      // A stop asked for now: given up, the test never starts.
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) break;
    }
    log_text = read_log();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    x_ = -1;
    return XStart::failed;
  }

  static pid_t spawn_test(char** command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      reset_child_signals();
      // Out of the terminal's foreground group, a read from it would stop the test.
      if (::isatty(0)) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      ::execvp(command[0], command);
      const std::string why = std::string("test launcher: cannot run ") + command[0] + ": " + std::strerror(errno) + "\n";
      (void)!::write(2, why.data(), why.size());
      ::_exit(127);
    }
    if (pid < 0) {
      say(std::string("cannot fork: ") + std::strerror(errno));
      return -1;
    }
    // Both sides set the group, so a signal sent right after this already reaches it.
    ::setpgid(pid, pid);
    return pid;
  }

  // Sends `sig` to every process below us but the X server (and to the
  // test's group while its leader lives: one that forks now is not missed).
  void signal_all(int sig) {
    if (test_ > 0 && !test_status_) ::kill(-test_, sig);
    for (const auto& d : descendants(x_)) ::kill(d.pid, sig);
  }

  // Waits until no child but the X server is left, or the time is up.
  bool wait_children(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      reap();
      if (descendants(x_).empty()) return true;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // A child's end wakes us (SIGCHLD); the short wait also notices a
      // grandchild that ends while its parent lives on.
      (void)wait_signal(std::min<Clock::duration>(left, 50ms));
    }
  }

  void end_everything() {
    if (!descendants(x_).empty()) {
      signal_all(SIGTERM);
      if (!wait_children(kTermGrace)) {
        // Orphans of what KILL ends come to us: again until none is left.
        for (int round = 0; round < 50 && !descendants(x_).empty(); ++round) {
          signal_all(SIGKILL);
          wait_children(200ms);
        }
      }
    }
    if (x_ > 0) {
      ::kill(x_, SIGTERM);
      const auto deadline = Clock::now() + kTermGrace;
      while (x_ > 0 && Clock::now() < deadline) {
        reap();
        if (x_ > 0) (void)wait_signal(std::min<Clock::duration>(deadline - Clock::now(), 50ms));
      }
      if (x_ > 0) {
        ::kill(x_, SIGKILL);
        ::waitpid(x_, nullptr, 0);
        x_ = -1;
      }
    }
    reap();
  }

  static int finish_signal(int sig) {
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    return 128 + sig;
  }

  pid_t test_ = -1;
  pid_t x_ = -1;
  std::optional<int> test_status_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> screen;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--x-screen" && i + 1 < argc) {
      screen = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: qv_test_launcher [--x-screen WxHxD] -- CMD...\n");
    return 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: qv_test_launcher [--x-screen WxHxD] -- CMD...\n");
    return 2;
  }
  return Launcher().run(screen, argv + i);
}
