// The real program, started as the launch at login starts it, ends in order
// on SIGTERM and SIGINT, and ends on SIGTERM even while a keyring call holds
// its start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string log;
};

struct RunSetup {
  std::string ready = "[MediaServer] Launched with --autostart, keeping window hidden.\n";
  std::function<void(const fs::path& home, std::vector<std::string>& env)> prepare;
  std::chrono::steady_clock::duration signalled_to_end{};  // measured
};

Run run_until_signal(int sig, RunSetup* setup = nullptr) {
  Run r;
  char tmpl[] = "/tmp/qv-sig-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string()};
  if (setup && setup->prepare) setup->prepare(home, env);
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
    if (setup && kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (pipe(pipefd) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  if (setup) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);  // the last resort's line too
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  const char* bin = std::getenv("QV_DESKTOP_BIN");
  std::string b = bin ? bin : "";
  char arg1[] = "--autostart";
  char* argv[] = {b.data(), arg1, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, b.c_str(), &fa, nullptr, argv, envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool ready = false;
  char buf[4096];
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    ready = r.out.find(setup ? setup->ready : "[MediaServer] Launched with --autostart, keeping window hidden.\n") !=
            std::string::npos;
  }
  kill(pid, ready ? sig : SIGKILL);
  const auto signalled = std::chrono::steady_clock::now();
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  waitpid(pid, &r.status, 0);
  if (setup) setup->signalled_to_end = std::chrono::steady_clock::now() - signalled;
  std::ifstream in(home / ".local/state/tv.brellin.tessaly.cast.pc/logs/runtime_state.json");
  std::stringstream ss;
  ss << in.rdbuf();
  r.log = ss.str();
  fs::remove_all(home);
  return r;
}

}  // namespace

TEST(AppSignals, TermAndIntTakeTheOrderlyExit) {
  ASSERT_NE(std::getenv("QV_DESKTOP_BIN"), nullptr);
  for (int sig : {SIGTERM, SIGINT}) {
    const auto r = run_until_signal(sig);
    ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << sig << "\n" << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    // r.log: the runtime record the run left behind.
    const auto record = nlohmann::json::parse(r.log, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "signal " << sig << ": " << r.log;
    EXPECT_EQ(record.value("status", ""), "clean_exit");
    EXPECT_EQ(record.value("note", ""), "application_exit");
    // Every record is on standard output too, once.
    EXPECT_NE(r.out.find("[MediaServer] Launched with --autostart"), std::string::npos);
    EXPECT_NE(r.out.find("[Debug Startup][session:"), std::string::npos);
  }
}

// A session bus whose secret service never comes up (its activation starts a
// program that never takes the name), and a media share whose password is
// read from the keyring at start: the read holds the start up to its
// time-out (25 s). SIGTERM ends the process within the exit grace (15 s) all
// the same, by the last resort, which says so on standard error.
TEST(AppSignals, TermEndsTheProcessWhileTheKeyringHoldsItsStart) {
  ASSERT_NE(std::getenv("QV_DESKTOP_BIN"), nullptr);
  pid_t bus = 0;
  RunSetup setup;
  setup.ready = "[Debug Startup]";
  setup.prepare = [&](const fs::path& home, std::vector<std::string>& env) {
    fs::create_directories(home / "services");
    std::ofstream(home / "services" / "org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 60\n";
    std::ofstream(home / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>unix:path=" << (home / "bus").string() << "</listen><servicedir>" << (home / "services").string()
        << "</servicedir><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (home / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()), const_cast<char*>("--nofork"),
                    nullptr};
    ASSERT_EQ(posix_spawnp(&bus, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 250 && !fs::exists(home / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(home / "bus"));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "bus").string());
    fs::create_directories(home / ".quorvane");
    std::ofstream(home / ".quorvane" / "media_server.json")
        << R"({"path": ")" << home.string()
        << R"(", "port": 0, "username": "u", "stats": {"videos": 0, "music": 0, "images": 0, "documents": 0, "total_size": "0 B"}, "auto_start": false})";
  };
  const auto r = run_until_signal(SIGTERM, &setup);
  if (bus) {
    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
  }
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_LT(setup.signalled_to_end, std::chrono::seconds(23)) << r.out;
  EXPECT_NE(r.out.find("did not stop in time after a termination request"), std::string::npos) << r.out;
}
