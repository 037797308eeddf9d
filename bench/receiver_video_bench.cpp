// Decode-to-display cost of the phone picture: a 1080x2400 60 fps H.264
// stream (a moving test picture with black bars) pushed in real time into the
// desktop media backend, decoded on its media thread and painted by the
// overlay in a window, against ffmpeg decoding the same stream and scaling it
// to the size it has on screen (-vf scale=540:1080 -f null -) in the
// same run, in alternating rounds. Needs an X display (xvfb-run). Prints CPU
// per frame (best and median), the ratio, the latency figures and the
// conversions per painted frame.
//
//   qv_receiver_video_bench [seconds [rounds]]
#include "receiver/media/backend.hpp"
#include "receiver/media/internal.hpp"
#include "receiver/media/surface.hpp"
#include "receiver/media/video_layer.hpp"
#include "shell/video_overlay.hpp"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// CPU seconds of a child run to its end (user + system).
double child_cpu(const std::string& cmd) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return cpu_seconds(u);
}

// Access units of an Annex-B stream: a new one at each first slice, SPS or AUD after a picture.
std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& data) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> cur;
  bool has_vcl = false;
  for (auto u : receiver::media::macos::split_nal_units(data)) {
    const int t = u[0] & 0x1F;
    const bool first_slice = (t == 1 || t == 5) && u.size() > 1 && (u[1] & 0x80);
    if (((t == 9 || t == 7 || t == 8 || t == 6) && has_vcl) || (first_slice && has_vcl)) {
      out.push_back(std::move(cur));
      cur.clear();
      has_vcl = false;
    }
    static constexpr std::uint8_t sc[4] = {0, 0, 0, 1};
    cur.insert(cur.end(), sc, sc + 4);
    cur.insert(cur.end(), u.begin(), u.end());
    if (t == 1 || t == 5) has_vcl = true;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

struct Round {
  double ms_per_frame = 0;  // CPU
  double fps = 0;           // painted
  double convert_ms = 0;    // per painted frame
  double conversions = 0;   // per painted frame
  std::uint64_t skipped = 0;
  std::vector<double> decode_to_display, due_to_display;
};

// One real-time run of the stream through a new backend into the window.
Round run_ours(QApplication& app, const std::vector<std::vector<std::uint8_t>>& aus) {
  auto backend = *receiver::media::create();
  (void)backend->play();
  receiver::media::update_video_surface({10, 10, 540, 1080, true, {}, std::nullopt});
  std::atomic<bool> done{false};
  std::atomic<std::size_t> pushed{0};
  double cpu_start = 0;
  Clock::time_point t_start;
  std::uint64_t presented_start = 0, renders_start = 0, render_ns_start = 0;
  std::size_t pushed_start = 0;
  std::thread feeder([&] {
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < aus.size(); ++i) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000 / 60));
      backend->push_video(aus[i], std::uint64_t(i) * 1000000 / 60);
      pushed = i + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the last frames fall due
    done = true;
  });
  // One second of warm-up; the event loop sleeps between paints, as the application's does.
  QTimer::singleShot(1000, [&] {
    t_start = Clock::now();
    cpu_start = self_cpu();
    pushed_start = pushed;
    auto layer = receiver::media::macos::current_display_layer();
    presented_start = layer ? layer->stats().presented : 0;
    renders_start = receiver::media::macos::PICTURE_RENDERS.load();
    render_ns_start = receiver::media::macos::PICTURE_RENDER_NS.load();
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done) app.quit();
  });
  poll.start(50);
  app.exec();
  const double cpu = self_cpu() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - t_start).count();
  feeder.join();
  const auto stats = receiver::media::macos::current_display_layer()->stats();
  Round r;
  const std::size_t frames = pushed - pushed_start;
  const std::uint64_t painted = stats.presented - presented_start;
  const std::uint64_t renders = receiver::media::macos::PICTURE_RENDERS.load() - renders_start;
  const double render_ms = double(receiver::media::macos::PICTURE_RENDER_NS.load() - render_ns_start) / 1e6;
  r.ms_per_frame = cpu / double(frames) * 1e3;
  r.fps = double(painted) / wall;
  r.convert_ms = painted ? render_ms / double(painted) : 0;
  r.conversions = painted ? double(renders) / double(painted) : 0;
  r.skipped = stats.skipped;
  r.decode_to_display = stats.decode_to_display_ms;
  r.due_to_display = stats.due_to_display_ms;
  (void)backend->stop();
  return r;
}

double best(std::vector<double> v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  // "--round CLIP": one run of ours in this process, its figures on stdout as one line.
  if (argc > 2 && std::string_view(argv[1]) == "--round") {
    QApplication app(argc, argv);
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    const auto aus = access_units(data);
    // The window as a desktop shows a phone: the picture at half size, 540x1080 on screen.
    QWidget window;
    window.resize(560, 1100);
    window.show();
    shell::OverlayHostHooks hooks;
    hooks.find_window = [&](std::string_view) -> QWidget* { return &window; };
    hooks.post = [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
    receiver::media::set_overlay_host(shell::make_video_overlay_host(hooks));
    const auto r = run_ours(app, aus);
    receiver::media::set_overlay_host(nullptr);
    std::printf("ROUND %.4f %.2f %.4f %.4f %llu %.3f %.3f %.3f %.3f %.3f\n", r.ms_per_frame, r.fps, r.convert_ms,
                r.conversions, (unsigned long long)r.skipped, percentile(r.decode_to_display, 0.5),
                percentile(r.decode_to_display, 0.9), percentile(r.decode_to_display, 0.99),
                percentile(r.due_to_display, 0.5), percentile(r.due_to_display, 0.9));
    return 0;
  }
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("qv-rxbench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto clip = (dir / "phone.h264").string();
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=s=1080x2160:r=60 -t " + std::to_string(seconds) +
      " -vf pad=1080:2400:0:120:black,format=yuv420p -c:v libx264 -preset veryfast -profile:v main -b:v 10M "
      "-maxrate 10M -bufsize 5M -g 60 -bf 0 -x264-params repeat-headers=1 -f h264 " + clip;
  if (std::system(make.c_str()) != 0) return 1;
  std::ifstream in(clip, std::ios::binary);
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  const auto frames = access_units(data).size();
  std::printf("stream: 1080x2400 60 fps H.264 main, %zu access units, %.1f Mbit/s; %d rounds of %d s\n", frames,
              double(data.size()) * 8 / seconds / 1e6, rounds, seconds);

  // Ours (a process of its own per round, as one receiver run) and ffmpeg
  // decoding and scaling to the same size, alternately.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string ffmpeg = "ffmpeg -v error -i " + clip + " -vf scale=540:1080 -f null -";
  const std::string ffmpeg1 = "ffmpeg -v error -threads 1 -i " + clip + " -vf scale=540:1080 -f null -";
  std::vector<double> ours, ff, ff1, fps;
  std::string last;
  for (int i = 0; i < rounds; ++i) {
    const std::string out = (dir / "round.txt").string();
    if (std::system((self + " --round " + clip + " 2>/dev/null | grep '^ROUND ' > " + out).c_str()) != 0) return 1;
    std::ifstream r(out);
    std::getline(r, last);
    Round x;
    if (std::sscanf(last.c_str(), "ROUND %lf %lf", &x.ms_per_frame, &x.fps) != 2) return 1;
    ours.push_back(x.ms_per_frame);
    fps.push_back(x.fps);
    ff.push_back(child_cpu(ffmpeg) / double(frames) * 1e3);
    ff1.push_back(child_cpu(ffmpeg1) / double(frames) * 1e3);
    std::printf("round %d: ours %.2f ms CPU per frame (%.1f fps painted), ffmpeg scale %.2f ms (%.2f ms one thread)\n",
                i + 1, ours.back(), x.fps, ff.back(), ff1.back());
  }
  double convert = 0, conversions = 0, d50 = 0, d90 = 0, d99 = 0, u50 = 0, u90 = 0, f = 0, ms = 0;
  unsigned long long skipped = 0;
  std::sscanf(last.c_str(), "ROUND %lf %lf %lf %lf %llu %lf %lf %lf %lf %lf", &ms, &f, &convert, &conversions,
              &skipped, &d50, &d90, &d99, &u50, &u90);
  std::printf("ours:   best %.2f, median %.2f ms CPU per frame; median %.1f fps painted\n", best(ours),
              percentile(ours, 0.5), percentile(fps, 0.5));
  std::printf("ffmpeg: best %.2f, median %.2f ms CPU per frame (-vf scale=540:1080, default threads); one thread: "
              "best %.2f, median %.2f\n",
              best(ff), percentile(ff, 0.5), best(ff1), percentile(ff1, 0.5));
  std::printf("ratio:  %.2fx (median against median), %.2fx (best against best); one-thread ffmpeg: %.2fx median\n",
              percentile(ours, 0.5) / percentile(ff, 0.5), best(ours) / best(ff),
              percentile(ours, 0.5) / percentile(ff1, 0.5));
  std::printf("last round: %.2f ms per painted frame converting into window pixels (off the GUI thread), "
              "%.2f conversions per painted frame, %llu decoded pictures replaced before a paint\n",
              convert, conversions, skipped);
  std::printf("latency decode->display: median %.2f ms, p90 %.2f ms, p99 %.2f ms (frame interval 16.67 ms)\n", d50,
              d90, d99);
  std::printf("latency due->display:    median %.2f ms, p90 %.2f ms\n", u50, u90);
  fs::remove_all(dir);
  return 0;
}
