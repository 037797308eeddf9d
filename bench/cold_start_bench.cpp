// Cold start to the first painted page: the application against a minimal Qt
// WebEngine window on a static page (qv_cold_start_peer), each started cold
// under an X server of its own, in alternating rounds.
//
// Painted: the first frame on the X server from which the screen differs from
// its settled picture (the last frame of the run, which must have stood for
// 2 s) in at most --threshold of its pixels. The probe reads the screen from outside, so it treats both programs
// alike and needs nothing from either page. Memory: the process tree's resident
// set (the program and every web-engine helper under it), summed and sampled
// every 20 ms: the peak, and the proportional set (PSS) at the end.
//
// Usage (inside the lab: scripts/lab run -- build/bench/qv_cold_start_bench ...):
//   qv_cold_start_bench [--rounds N] [--observe S] [--warm] [--dbus] [--shots DIR]
//                       [--threshold F] [--flags "CHROMIUM FLAGS"] [--ours PATH] [--peer PATH]
//                       [--only ours|peer] [--before PATH]
// --before: another build of the application, run as a third side in the same rounds.
// --warm: every run starts from a copy of a home that one untimed run of the
// same program left (a returning user's profile); otherwise from an empty one.
// --dbus: each run gets a private session bus, outside the measured tree.
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QImage>

#include <fmt/format.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScreenW = 1100, kScreenH = 720;
constexpr int kStep = 4;  // the settled-picture comparison samples every 4th pixel of every 4th row
constexpr std::size_t kMaxFrames = 1000;
constexpr double kSettle = 2.0;  // s without a change before the end, or the run does not count

struct Options {
  int rounds = 5;
  double observe = 15.0;
  double threshold = 0.005;
  bool warm = false;
  bool dbus = false;
  std::string flags = ::geteuid() == 0 ? "--no-sandbox" : "";
  std::string ours = QV_APP;
  std::string peer = QV_PEER;
  std::string before;  // another build of the application, run in the same rounds
  std::string only;
  std::string shots;
};

struct Run {
  bool ok = false;
  std::string error;
  double first_change = 0;  // s from exec to the first frame that differs from the empty screen
  double painted = 0;       // s from exec to the first frame within the threshold of the settled one
  double peak_rss = 0;      // MiB, the tree's summed resident set at its highest sample
  double end_pss = 0;       // MiB, the tree's summed proportional set at the end
  int processes = 0;        // the most processes seen in the tree at once
  int frames = 0;           // distinct frames seen
  std::string load;         // /proc/loadavg before the run
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string load_average() {
  auto s = read_file("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// pid -> parent pid for every process now.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[512];
    const int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) == 2) out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<pid_t> tree_of(pid_t root) {
  const auto all = parents();
  std::multimap<pid_t, pid_t> children;
  for (auto [pid, ppid] : all) children.emplace(ppid, pid);
  std::vector<pid_t> out;
  if (!all.contains(root)) return out;
  out.push_back(root);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

double rss_mib(const std::vector<pid_t>& pids) {
  static const long page = ::sysconf(_SC_PAGESIZE);
  double total = 0;
  for (pid_t p : pids) {
    std::istringstream in(read_file(fmt::format("/proc/{}/statm", p)));
    long size = 0, resident = 0;
    if (in >> size >> resident) total += double(resident) * double(page);
  }
  return total / (1024.0 * 1024.0);
}

double pss_mib(const std::vector<pid_t>& pids) {
  double kib = 0;
  for (pid_t p : pids) {
    std::istringstream in(read_file(fmt::format("/proc/{}/smaps_rollup", p)));
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:" && in >> value >> unit) {
        kib += double(value);
        break;
      }
    }
  }
  return kib / 1024.0;
}

// Ends `pid`'s process group: SIGTERM, then SIGKILL after `grace`.
void end_group(pid_t pid, std::chrono::seconds grace) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto until = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& output, int keep_fd = -1) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view s(*e);
    const auto eq = s.find('=');
    if (eq != std::string_view::npos && env.contains(std::string(s.substr(0, eq)))) continue;
    if (s.starts_with("QTWEBENGINE_") || s.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    envs.emplace_back(s);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    ::execve(av[0], av.data(), ev.data());
    std::_Exit(127);
  }
  return pid;
}

// A line from `fd` within `timeout`, without the newline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, int(std::max<long>(left, 1))) <= 0) continue;
    char c;
    const auto n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// An X server of its own, a shared-memory screen grab of it.
class Screen {
 public:
  explicit Screen(const fs::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[1], F_SETFD, 0);
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                   fmt::format("{}x{}x24", kScreenW, kScreenH), "-nolisten", "tcp", "-noreset", "-br"},
                  {}, log, fds[1]);
    ::close(fds[1]);
    auto number = read_line(fds[0], std::chrono::seconds(60));
    ::close(fds[0]);
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not start (see " + log.string() + ")");
    display_ = ":" + *number;
    c_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot reach " + display_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    shmid_ = ::shmget(IPC_PRIVATE, std::size_t(kScreenW) * kScreenH * 4, IPC_CREAT | 0600);
    if (shmid_ < 0) throw std::runtime_error("shmget");
    data_ = static_cast<std::uint8_t*>(::shmat(shmid_, nullptr, 0));
    ::shmctl(shmid_, IPC_RMID, nullptr);
    seg_ = xcb_generate_id(c_);
    xcb_shm_attach(c_, seg_, std::uint32_t(shmid_), 0);
  }
  ~Screen() {
    if (c_) xcb_disconnect(c_);
    if (data_) ::shmdt(data_);
    end_group(xvfb_, std::chrono::seconds(5));
  }
  const std::string& display() const { return display_; }

  // The whole screen as 0x00RRGGBB, kScreenW x kScreenH.
  const std::uint32_t* grab() {
    auto cookie = xcb_shm_get_image(c_, root_, 0, 0, kScreenW, kScreenH, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
    auto* reply = xcb_shm_get_image_reply(c_, cookie, nullptr);
    if (!reply) throw std::runtime_error("screen grab failed");
    std::free(reply);
    return reinterpret_cast<const std::uint32_t*>(data_);
  }

 private:
  pid_t xvfb_ = -1;
  std::string display_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int shmid_ = -1;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

using Sample = std::vector<std::uint32_t>;

Sample sample(const std::uint32_t* px) {
  Sample s;
  s.reserve(std::size_t(kScreenW / kStep) * (kScreenH / kStep));
  for (int y = 0; y < kScreenH; y += kStep)
    for (int x = 0; x < kScreenW; x += kStep) s.push_back(px[std::size_t(y) * kScreenW + x] & 0xffffffu);
  return s;
}

double differing(const Sample& a, const Sample& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return double(n) / double(a.size());
}

void save_png(const std::uint32_t* px, const fs::path& to) {
  QImage img(reinterpret_cast<const uchar*>(px), kScreenW, kScreenH, kScreenW * 4, QImage::Format_RGB32);
  img.save(QString::fromStdString(to.string()));
}

struct Home {
  fs::path dir;
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir},
            {"XDG_CONFIG_HOME", dir / ".config"},
            {"XDG_DATA_HOME", dir / ".local/share"},
            {"XDG_CACHE_HOME", dir / ".cache"},
            {"XDG_STATE_HOME", dir / ".local/state"},
            {"XDG_RUNTIME_DIR", dir / "run"}};
  }
};

// Folders, regular files and links of `from` (a profile's sockets and pipes are
// its running program's, not state).
void copy_tree(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const auto target = to / fs::relative(e.path(), from);
    const auto st = e.symlink_status();
    if (fs::is_symlink(st)) fs::copy_symlink(e.path(), target);
    else if (fs::is_directory(st)) fs::create_directories(target);
    else if (fs::is_regular_file(st)) fs::copy_file(e.path(), target);
  }
}

Home make_home(const std::optional<fs::path>& from) {
  char tmpl[] = "/tmp/qv-cold-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  Home h{tmpl};
  if (from) copy_tree(*from, h.dir);
  for (auto sub : {".config", ".local/share", ".cache", ".local/state"}) fs::create_directories(h.dir / sub);
  fs::create_directories(h.dir / "run");
  fs::permissions(h.dir / "run", fs::perms::owner_all);
  return h;
}

Run run_once(const Options& o, const std::string& program, const std::optional<fs::path>& template_home,
             const std::string& shot_name, bool keep_home, fs::path* kept = nullptr) {
  Run r;
  r.load = load_average();
  Home home = make_home(template_home);
  const fs::path output = home.dir / "output.txt";
  try {
    Screen screen(home.dir / "xvfb.txt");
    auto env = home.env();
    env["DISPLAY"] = screen.display();
    if (!o.flags.empty()) env["QTWEBENGINE_CHROMIUM_FLAGS"] = o.flags;
    pid_t bus = -1;
    if (o.dbus) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      ::fcntl(fds[1], F_SETFD, 0);
      bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])},
                  home.env(), home.dir / "dbus.txt", fds[1]);
      ::close(fds[1]);
      auto address = read_line(fds[0], std::chrono::seconds(30));
      ::close(fds[0]);
      if (!address) throw std::runtime_error("dbus-daemon did not start");
      env["DBUS_SESSION_BUS_ADDRESS"] = *address;
    }
    const Sample empty = sample(screen.grab());
    std::vector<std::pair<double, Sample>> frames;
    const auto* before = screen.grab();
    std::vector<std::uint32_t> last(before, before + std::size_t(kScreenW) * kScreenH);
    std::vector<std::vector<std::uint32_t>> full;  // with --shots only

    const auto t0 = Clock::now();
    const pid_t pid = spawn({program}, env, output);
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.observe));
    auto next_tree = t0;
    std::vector<pid_t> tree;
    bool ended = false;
    while (Clock::now() < end) {
      const auto* px = screen.grab();
      const auto now = Clock::now();
      if (std::memcmp(px, last.data(), last.size() * 4) != 0) {
        std::memcpy(last.data(), px, last.size() * 4);
        ++r.frames;
        auto s = sample(px);
        if (frames.empty() || s != frames.back().second) {
          if (frames.size() == kMaxFrames) frames.pop_back();
          frames.emplace_back(seconds(now - t0), std::move(s));
          if (!o.shots.empty()) {
            if (full.size() == kMaxFrames) full.pop_back();
            full.push_back(last);
          }
        }
      }
      if (now >= next_tree) {
        tree = tree_of(pid);
        r.peak_rss = std::max(r.peak_rss, rss_mib(tree));
        r.processes = std::max(r.processes, int(tree.size()));
        next_tree = now + std::chrono::milliseconds(20);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          r.error = fmt::format("the program ended after {:.2f} s (status {:#x})", seconds(now - t0), status);
          break;
        }
      }
      std::this_thread::sleep_until(now + std::chrono::milliseconds(4));
    }
    if (!ended) {
      r.end_pss = pss_mib(tree_of(pid));
      end_group(pid, std::chrono::seconds(15));
    }
    for (pid_t p : tree) ::kill(p, SIGKILL);  // a helper that left the group
    if (bus > 0) end_group(bus, std::chrono::seconds(5));
    if (!ended) {
      if (frames.empty()) {
        r.error = "nothing was ever drawn";
      } else {
        const Sample& settled = frames.back().second;
        r.first_change = frames.front().first;
        std::size_t at = frames.size() - 1;
        for (std::size_t i = 0; i < frames.size(); ++i)
          if (differing(frames[i].second, settled) <= o.threshold) {
            at = i;
            break;
          }
        r.painted = frames[at].first;
        if (differing(empty, settled) <= o.threshold) r.error = "the settled screen is the empty one";
        else if (frames.back().first > o.observe - kSettle)
          r.error = fmt::format("still drawing at {:.2f} s: not settled (a longer --observe?)", frames.back().first);
        else r.ok = true;
        if (!o.shots.empty() && !full.empty()) {
          fs::create_directories(o.shots);
          save_png(full[std::min(at, full.size() - 1)].data(), fs::path(o.shots) / (shot_name + "-painted.png"));
          save_png(full.back().data(), fs::path(o.shots) / (shot_name + "-settled.png"));
          if (at > 0) save_png(full[at - 1].data(), fs::path(o.shots) / (shot_name + "-before.png"));
        }
      }
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (!r.ok) {
    auto text = read_file(output);
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    r.error += "\n--- its output:\n" + text;
  }
  if (keep_home && kept) *kept = home.dir;
  else {
    std::error_code ec;
    fs::remove_all(home.dir, ec);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void usage() {
  std::fprintf(stderr,
               "usage: qv_cold_start_bench [--rounds N] [--observe S] [--warm] [--dbus] [--shots DIR]\n"
               "                           [--threshold F] [--flags \"...\"] [--ours PATH] [--peer PATH]\n"
               "                           [--only ours|peer] [--before PATH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--observe") o.observe = std::stod(value());
    else if (a == "--threshold") o.threshold = std::stod(value());
    else if (a == "--warm") o.warm = true;
    else if (a == "--dbus") o.dbus = true;
    else if (a == "--flags") o.flags = value();
    else if (a == "--ours") o.ours = value();
    else if (a == "--peer") o.peer = value();
    else if (a == "--before") o.before = value();
    else if (a == "--only") o.only = value();
    else if (a == "--shots") o.shots = value();
    else usage();
  }
  if (!std::getenv("NETLAB_NAME"))
    std::fprintf(stderr, "note: not inside the lab; the application's LAN services need it (scripts/lab run --)\n");

  struct Side {
    std::string name, program;
    std::optional<fs::path> home;
    std::vector<Run> runs;
  };
  std::vector<Side> sides = {{"ours", o.ours, {}, {}}, {"peer", o.peer, {}, {}}};
  if (!o.before.empty()) sides.push_back({"before", o.before, {}, {}});
  if (!o.only.empty())
    std::erase_if(sides, [&](const Side& s) { return s.name != o.only; });
  std::printf("cold start: screen %dx%d, observe %.1f s, threshold %.3f, flags \"%s\", %s homes%s\n", kScreenW,
              kScreenH, o.observe, o.threshold, o.flags.c_str(), o.warm ? "warm (copied)" : "empty",
              o.dbus ? ", private session bus" : "");
  if (o.warm) {
    for (auto& s : sides) {
      fs::path kept;
      auto r = run_once(o, s.program, std::nullopt, s.name + "-template", true, &kept);
      if (!r.ok) std::fprintf(stderr, "%s: the untimed run failed: %s\n", s.name.c_str(), r.error.c_str());
      s.home = kept;
      std::error_code ec;
      for (auto f : {"output.txt", "xvfb.txt", "dbus.txt"}) fs::remove(kept / f, ec);
    }
  }
  for (int round = 0; round < o.rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      // Two sides: each goes first every other round; three: each goes first, second, last in turn.
      const std::size_t n = sides.size();
      auto& s = sides[n == 2 ? (round % 2 ? n - 1 - k : k) : (k + std::size_t(round)) % n];
      auto r = run_once(o, s.program, s.home, fmt::format("{}-{}", s.name, round), false);
      if (r.ok)
        std::printf("round %d %-4s painted %.3f s (first change %.3f s), peak RSS %.1f MiB, PSS %.1f MiB, "
                    "%d processes, %d frames, load %s\n",
                    round, s.name.c_str(), r.painted, r.first_change, r.peak_rss, r.end_pss, r.processes, r.frames,
                    r.load.c_str());
      else
        std::printf("round %d %-4s FAILED: %s\n", round, s.name.c_str(), r.error.c_str());
      std::fflush(stdout);
      s.runs.push_back(std::move(r));
    }
  }
  struct Figures {
    double best_paint, median_paint, best_rss, median_rss, median_pss;
  };
  std::map<std::string, Figures> figures;
  for (auto& s : sides) {
    std::vector<double> paint, rss, pss;
    for (auto& r : s.runs)
      if (r.ok) {
        paint.push_back(r.painted);
        rss.push_back(r.peak_rss);
        pss.push_back(r.end_pss);
      }
    if (paint.empty()) continue;
    figures[s.name] = {*std::min_element(paint.begin(), paint.end()), median(paint),
                       *std::min_element(rss.begin(), rss.end()), median(rss), median(pss)};
    const auto& f = figures[s.name];
    std::printf("%-4s %zu/%zu runs: painted best %.3f s, median %.3f s; peak RSS best %.1f MiB, median %.1f MiB; "
                "PSS median %.1f MiB\n",
                s.name.c_str(), paint.size(), s.runs.size(), f.best_paint, f.median_paint, f.best_rss, f.median_rss,
                f.median_pss);
  }
  if (figures.contains("ours") && figures.contains("peer")) {
    const auto& a = figures["ours"];
    const auto& b = figures["peer"];
    std::printf("ours / peer: painted %.2fx best, %.2fx median; peak RSS %.2fx best, %.2fx median; PSS %.2fx median\n",
                a.best_paint / b.best_paint, a.median_paint / b.median_paint, a.best_rss / b.best_rss,
                a.median_rss / b.median_rss, a.median_pss / b.median_pss);
  }
  if (figures.contains("before") && figures.contains("peer")) {
    const auto& a = figures["before"];
    const auto& b = figures["peer"];
    std::printf("before / peer: painted %.2fx best, %.2fx median; peak RSS %.2fx best, %.2fx median\n",
                a.best_paint / b.best_paint, a.median_paint / b.median_paint, a.best_rss / b.best_rss,
                a.median_rss / b.median_rss);
  }
  std::printf("load after: %s\n", load_average().c_str());
  for (auto& s : sides)
    if (s.home) {
      std::error_code ec;
      fs::remove_all(*s.home, ec);
    }
  return 0;
}
