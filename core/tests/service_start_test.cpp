// The real program in the lab: its LAN services (the media share set to start
// with the application, the advertised service, the mDNS records, the phone
// receiver) listen only once the main window has drawn its first frame; a
// start that keeps the window hidden starts them all the same, later.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kMediaPort = 18631;
constexpr unsigned kMdnsPort = 5353;
constexpr unsigned kMediaDiscoveryPort = 8296;
constexpr std::string_view kPaintedLine = "main window painted: starting the network services\n";
constexpr std::string_view kFallbackLine = "no frame of the main window within 3 s: starting the network services\n";

struct Listening {
  std::set<unsigned> tcp;  // ports listening beyond loopback
  std::set<unsigned> udp;  // ports of unconnected sockets beyond loopback
  bool empty() const { return tcp.empty() && udp.empty(); }
  std::string text() const {
    std::string s = "tcp";
    for (auto p : tcp) s += " " + std::to_string(p);
    s += ", udp";
    for (auto p : udp) s += " " + std::to_string(p);
    return s;
  }
};

bool loopback(const std::string& local) {
  const auto addr = local.substr(0, local.find(':'));
  if (addr.size() == 8) return addr.ends_with("7F");  // 127.x.x.x, little-endian
  return addr == "00000000000000000000000001000000";  // ::1
}

// The process's own sockets (its descriptors) matched with the kernel's tables.
Listening listening_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    const auto target = fs::read_symlink(it->path(), lec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  Listening out;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    const bool tcp = std::string_view(table).starts_with("tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.contains(inode) || loopback(local)) continue;
      const unsigned port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      if (tcp && state == "0A") out.tcp.insert(port);
      const bool unconnected = remote.substr(remote.find(':') + 1) == "0000";
      if (!tcp && unconnected) out.udp.insert(port);
    }
  }
  return out;
}

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    char tmpl[] = "/tmp/qv-start-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    fs::create_directories(home_ / ".quorvane");
    fs::create_directories(home_ / "share");
    std::ofstream(home_ / ".quorvane" / "media_server.json")
        << R"({"path": ")" << (home_ / "share").string() << R"(", "port": )" << kMediaPort
        << R"(, "stats": {"videos": 0, "music": 0, "images": 0, "documents": 0, "total_size": "0 B"}, "auto_start": true})";
    std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string()};
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("QV_LAN_SERVICES=")) continue;
      env.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::string bin = std::getenv("QV_DESKTOP_BIN") ? std::getenv("QV_DESKTOP_BIN") : "";
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    out_fd_ = pipefd[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      drain_until_end();
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    fs::remove_all(home_);
  }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

  // Reads what the program has written so far, waiting at most `wait`.
  void read_some(std::chrono::milliseconds wait) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[8192];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
  }

 private:
  void drain_until_end() {
    char buf[8192];
    for (ssize_t n; (n = read(out_fd_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<std::size_t>(n));
  }
  fs::path home_;
  pid_t pid_ = 0;
  int out_fd_ = -1;
  std::string out_;
};

// Until the program says it starts its services, every look at its sockets
// finds none beyond loopback. Each look is taken before the output is read,
// so a look that comes before the line was written is never counted as after.
void expect_nothing_listens_until(Program& p, std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto seen = listening_of(p.pid());
    p.read_some(5ms);
    if (p.out().find(line) != std::string::npos) return;
    ASSERT_TRUE(seen.empty()) << "listening before \"" << line.substr(0, line.size() - 1) << "\": " << seen.text()
                              << "\n" << p.out();
    int status = 0;
    ASSERT_EQ(waitpid(p.pid(), &status, WNOHANG), 0) << "the program ended:\n" << p.out();
  }
  FAIL() << "no line \"" << line.substr(0, line.size() - 1) << "\" within 120 s:\n" << p.out();
}

// Every service ends up listening: the media share on its port with its
// discovery responder, the mDNS records' responder and the advertised
// service's server beside them. The phone receiver needs a Wi-Fi adapter,
// which the lab has not: its start is seen by its outcome's line.
void expect_services_listen(Program& p) {
  Listening seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto complete = [&] {
    return seen.tcp.contains(kMediaPort) && seen.tcp.size() >= 2 && seen.udp.contains(kMdnsPort) &&
           seen.udp.contains(kMediaDiscoveryPort) &&
           p.out().find("[Tidelink Receiver] background receiver service") != std::string::npos;
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    p.read_some(50ms);
    seen = listening_of(p.pid());
  }
  EXPECT_TRUE(complete()) << seen.text() << "\n" << p.out();
  EXPECT_NE(p.out().find("[MediaServer] Auto-starting service..."), std::string::npos) << p.out();
}

TEST(ServiceStart, TheServicesListenOnlyAfterTheMainWindowsFirstFrame) {
  ASSERT_NE(std::getenv("QV_DESKTOP_BIN"), nullptr);
  Program p({});
  ASSERT_GT(p.pid(), 0);
  expect_nothing_listens_until(p, kPaintedLine);
  expect_services_listen(p);
  EXPECT_EQ(p.out().find(kFallbackLine), std::string::npos) << p.out();
}

TEST(ServiceStart, AHiddenStartStartsThemWithoutAFrame) {
  ASSERT_NE(std::getenv("QV_DESKTOP_BIN"), nullptr);
  Program p({"--autostart"});
  ASSERT_GT(p.pid(), 0);
  expect_nothing_listens_until(p, kFallbackLine);
  EXPECT_NE(p.out().find("[MediaServer] Launched with --autostart, keeping window hidden."), std::string::npos);
  expect_services_listen(p);
  EXPECT_EQ(p.out().find(kPaintedLine), std::string::npos) << p.out();
}

}  // namespace
