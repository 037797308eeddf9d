// The native H.264 stream (X11 shared-memory grab with the pointer, swscale,
// libx264 through libavcodec) against ffmpeg's x11grab + libx264 with the
// same settings, on one private 1920x1080 Xvfb showing the mirroring test
// screen (redrawn every 5 ms), in the same run.
// Usage: qv_h264_stream_bench SCREEN_COUNTER [SECONDS] [ROUNDS]
// Prints CPU seconds per second of captured-and-encoded video for both, the
// ratio (best and median over the rounds), frames per second and memory.
#include "capture/publisher/native_h264_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(std::vector<std::string> argv, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double cpu_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Figures {
  double cpu_per_s = 0, fps = 0;
  long mem_kib = 0;
};

Figures native_round(double seconds) {
  namespace ns = publisher::native_h264_stream;
  ns::NativeH264StreamRequest r;
  r.width = 1920;
  r.height = 1080;
  r.fps = 30;
  r.bitrate_kbps = 6000;
  const long before = rss_kib();
  auto stream = ns::start_native_h264_stream(r);
  if (!stream) {
    std::fprintf(stderr, "native stream: %s\n", stream.error().c_str());
    std::exit(1);
  }
  // Past the start-up, as ffmpeg's figure below is past its own by -ss.
  const auto warm = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < warm) (void)stream->recv_timeout(std::chrono::milliseconds(100));
  const double c0 = cpu_self();
  const auto t0 = Clock::now();
  std::uint64_t frames = 0;
  long peak = 0;
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    if (stream->recv_timeout(std::chrono::milliseconds(100))) ++frames;
    peak = std::max(peak, rss_kib());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double c1 = cpu_self();
  (void)stream->shutdown();
  return {(c1 - c0) / wall, double(frames) / wall, peak - before};
}

// utime + stime of a running process, in seconds.
double cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char ch : all.substr(close_paren + 2)) {
    if (ch == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (fields.size() < 13) return 0;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

Figures ffmpeg_round(const std::string& display, double seconds) {
  // Equal settings: 30 fps, pointer drawn, Constrained Baseline, zero
  // latency, the same preset, 6000 kbit/s, a key frame a second. Measured
  // over the same window as the native stream: after one second, while it runs.
  const pid_t pid =
      spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "1",
             "-framerate", "30", "-video_size", "1920x1080", "-i", display, "-t", std::to_string(seconds + 2.0),
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline", "-b:v",
             "6000k", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "null", "-"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double c0 = cpu_of(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpu_of(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  return {(c1 - c0) / wall, 30.0, u.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCREEN_COUNTER [SECONDS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  const pid_t xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, p[1]);
  close(p[1]);
  std::string n;
  for (char ch; read(p[0], &ch, 1) == 1 && ch != '\n';) n += ch;
  close(p[0]);
  const std::string display = ":" + n;
  setenv("DISPLAY", display.c_str(), 1);
  const pid_t counter = spawn({argv[1], "0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> ratios, native_cpu, ffmpeg_cpu;
  for (int i = 0; i < rounds; ++i) {
    const Figures a = native_round(seconds);
    const Figures b = ffmpeg_round(display, seconds);
    ratios.push_back(a.cpu_per_s / b.cpu_per_s);
    native_cpu.push_back(a.cpu_per_s);
    ffmpeg_cpu.push_back(b.cpu_per_s);
    std::printf("round %d: native %.3f CPU s/s at %.1f fps, resident +%ld KiB; ffmpeg %.3f CPU s/s, max resident "
                "%ld KiB; ratio %.2f\n",
                i + 1, a.cpu_per_s, a.fps, a.mem_kib, b.cpu_per_s, b.mem_kib, ratios.back());
    std::fflush(stdout);
  }
  std::printf("native median %.3f, ffmpeg median %.3f CPU s/s; ratio best %.2f, median %.2f\n", median(native_cpu),
              median(ffmpeg_cpu), *std::min_element(ratios.begin(), ratios.end()), median(ratios));
  kill(counter, SIGTERM);
  waitpid(counter, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
