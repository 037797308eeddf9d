// The records across real processes: a run killed with SIGKILL is reported by
// the next start; an uncaught exception ends the process with a panic record.
#include "common/json.hpp"
#include "diagnostics/app_facts.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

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
