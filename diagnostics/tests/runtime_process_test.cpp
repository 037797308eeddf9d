// The records across real processes: a run killed with SIGKILL is reported by
// the next start; an uncaught exception or a fatal signal ends the process
// with a panic record.
#include "common/json.hpp"
#include "diagnostics/app_facts.hpp"

#include "temp_home.hpp"
#include "tests/support/time_factor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using diagnostics::testing::TempHome;

class RuntimeProcess : public TempHome {
 protected:
  // Starts the helper; returns its pid and, for "run", waits for "ready".
  pid_t start(const char* mode) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QE_RTSP_SMOKE_TEST", "1", 1);  // log lines to the file only, not into the pipe
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::execl(std::getenv("QV_RUNTIME_CHILD"), "diag_runtime_child", mode, nullptr);
      ::_exit(127);
    }
    ::close(pipefd[1]);
    if (std::string(mode) == "run") {
      char buf[16] = {};
      EXPECT_GT(::read(pipefd[0], buf, sizeof buf - 1), 0);
      EXPECT_EQ(std::string(buf), "ready\n");
    }
    ::close(pipefd[0]);
    return pid;
  }
  int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  nlohmann::json record(std::string_view name) {
    auto v = common::json::parse_strict(read(log_dir / name));
    EXPECT_TRUE(v) << name;
    return v ? *v : nlohmann::json();
  }
};

TEST_F(RuntimeProcess, KilledRunIsReportedByTheNextStart) {
  const pid_t first = start("run");
  ::kill(first, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_for(first)));
  EXPECT_EQ(record("runtime_state.json")["status"], "running");
  EXPECT_FALSE(exists(log_dir / "last_abnormal_exit.json"));

  const pid_t second = start("run");
  auto report = record("last_abnormal_exit.json");
  EXPECT_EQ(report["previous_state"]["pid"], first);
  EXPECT_EQ(report["previous_state"]["status"], "running");
  EXPECT_NE(report["current_session_id"], report["previous_state"]["session_id"]);
  auto state = record("runtime_state.json");
  EXPECT_EQ(state["pid"], second);
  EXPECT_EQ(state["status"], "running");
  ::kill(second, SIGKILL);
  wait_for(second);

  // The line is in the application's log file, in the sink's format.
  const auto log = read(log_dir / (diagnostics::app_facts().product_name + ".log"));
  const std::string line = "][ERROR][quorvane_desktop] [Runtime][session:" +
                           report["current_session_id"].get<std::string>() +
                           "] Detected previous abnormal exit. Report saved to " +
                           (log_dir / "last_abnormal_exit.json").string() + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(RuntimeProcess, FatalSignalWhileTheSinkIsLockedEndsAtOnceWithAPanicRecord) {
  // The child's standard output (the sink writes there with the smoke-test
  // switch off) is a small pipe nobody reads, so its logging thread blocks
  // inside the sink holding the lock; standard error says when it faults.
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("QE_RTSP_SMOKE_TEST");
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execl(std::getenv("QV_RUNTIME_CHILD"), "diag_runtime_child", "segv", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd armed{err[0], POLLIN, 0};
  ASSERT_EQ(::poll(&armed, 1, 20000), 1) << "the child never got to the fault";
  char buf[16] = {};
  ASSERT_GT(::read(err[0], buf, sizeof buf - 1), 0);
  ASSERT_EQ(std::string(buf), "armed\n");

  // A handler that waited for the sink's lock would never end (the lock's
  // holder is blocked on the pipe for good), so the bound only tells a hang
  // from an end: generous, as a loaded machine may take seconds to get there.
  const auto faulted = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() - faulted < test_support::scaled(std::chrono::seconds(30))) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  ::close(err[0]);
  ASSERT_TRUE(ended) << "the handler hung";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  // Both records in the files' own style: what nlohmann writes for them.
  const auto panic_text = read(log_dir / "panic_latest.json");
  const auto panic = record("panic_latest.json");
  EXPECT_EQ(diagnostics::pretty(panic), panic_text);
  EXPECT_EQ(panic["message"], "fatal signal SIGSEGV (11)");
  EXPECT_EQ(panic["location"], "unknown");
  EXPECT_EQ(panic["thread"], "qv-faulting");
  const auto captured = panic["captured_at"].get<std::string>();
  EXPECT_TRUE(std::regex_match(captured, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
      << captured;
  EXPECT_EQ(captured.substr(0, 10), diagnostics::rfc3339_now().substr(0, 10));
  EXPECT_EQ(captured.substr(captured.size() - 6), diagnostics::rfc3339_now().substr(diagnostics::rfc3339_now().size() - 6));
  // Frames name the module and the offset in it.
  EXPECT_TRUE(std::regex_search(panic["backtrace"].get<std::string>(), std::regex(R"(   0: \S+\+0x[0-9a-f]+ \[0x[0-9a-f]+\]\n)")))
      << panic["backtrace"];
  EXPECT_NE(panic["backtrace"].get<std::string>().find("diag_runtime_child+0x"), std::string::npos) << panic["backtrace"];

  const auto state_text = read(log_dir / "runtime_state.json");
  const auto state = record("runtime_state.json");
  EXPECT_EQ(diagnostics::pretty(state), state_text);
  EXPECT_EQ(state["status"], "panic");
  EXPECT_EQ(state["note"], "panic_hook_captured");
  EXPECT_EQ(state["pid"], pid);
  EXPECT_EQ(state["extra"], panic);
  EXPECT_EQ(state["updated_at"], captured);
  EXPECT_EQ(state["session_id"], panic["session_id"]);

  const auto log = read(log_dir / (diagnostics::app_facts().product_name + ".log"));
  const std::string line = "][ERROR][quorvane_desktop] [Runtime Panic][session:" +
                           panic["session_id"].get<std::string>() +
                           "] message=fatal signal SIGSEGV (11) location=unknown thread=qv-faulting\n";
  EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 2000);
  // No temporary is left beside the records.
  for (const auto& e : std::filesystem::directory_iterator(log_dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(RuntimeProcess, UncaughtExceptionLeavesAPanicRecord) {
  const pid_t pid = start("terminate");
  const int status = wait_for(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto panic = record("panic_latest.json");
  EXPECT_EQ(panic["message"], "std::terminate: nobody catches this");
  EXPECT_EQ(panic["thread"], "qv-doomed");
  EXPECT_EQ(record("runtime_state.json")["status"], "panic");
  // A run that ended in a panic is not reported as an abnormal exit.
  const pid_t next = start("run");
  EXPECT_FALSE(exists(log_dir / "last_abnormal_exit.json"));
  ::kill(next, SIGKILL);
  wait_for(next);
}

}  // namespace
