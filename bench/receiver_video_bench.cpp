// Decode-to-display cost of the phone picture: a 1080x2400 60 fps H.264
// stream (a moving test picture with black bars) pushed in real time into the
// desktop media backend, decoded on its media thread and painted by the
// overlay in a window, against ffmpeg decoding the same stream to null in the
// same run. Needs an X display (xvfb-run). Prints CPU per frame, the ratio,
// the latency figures and the conversions per painted frame.
//
//   qv_receiver_video_bench [seconds]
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  QApplication app(argc, argv);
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
  const auto aus = access_units(data);
  std::printf("stream: 1080x2400 60 fps H.264 main, %zu access units, %.1f Mbit/s\n", aus.size(),
              double(data.size()) * 8 / seconds / 1e6);

  // The window as a desktop shows a phone: the picture at half size.
  QWidget window;
  window.resize(560, 1100);
  window.show();
  shell::OverlayHostHooks hooks;
  hooks.find_window = [&](std::string_view) -> QWidget* { return &window; };
  hooks.post = [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
  receiver::media::set_overlay_host(shell::make_video_overlay_host(hooks));
  auto backend = *receiver::media::create();
  (void)backend->play();
  receiver::media::update_video_surface({10, 10, 540, 1080, true, {}, std::nullopt});

  std::atomic<bool> done{false};
  std::atomic<std::size_t> pushed{0};
  const auto warmup = std::chrono::seconds(1);
  double cpu_start = 0, cpu_end = 0;
  Clock::time_point t_start, t_end;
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
  // The event loop sleeps between paints, as the application's does.
  QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(warmup), [&] {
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
  cpu_end = self_cpu();
  t_end = Clock::now();
  feeder.join();
  const auto layer = receiver::media::macos::current_display_layer();
  const auto stats = layer->stats();
  const std::size_t frames = pushed - pushed_start;
  const std::uint64_t painted = stats.presented - presented_start;
  const std::uint64_t renders = receiver::media::macos::PICTURE_RENDERS.load() - renders_start;
  const double render_ms = double(receiver::media::macos::PICTURE_RENDER_NS.load() - render_ns_start) / 1e6;
  const double wall = std::chrono::duration<double>(t_end - t_start).count();
  const double ours = (cpu_end - cpu_start) / double(frames);
  (void)backend->stop();
  receiver::media::set_overlay_host(nullptr);

  const double ff1 = child_cpu("ffmpeg -v error -threads 1 -i " + clip + " -f null -") / double(aus.size());
  const double ffauto = child_cpu("ffmpeg -v error -i " + clip + " -f null -") / double(aus.size());

  std::printf("ours:   %.2f ms CPU per frame (%.0f%% of one core over %.1f s, %zu frames in, %llu painted, "
              "%.1f fps)\n",
              ours * 1e3, (cpu_end - cpu_start) / wall * 100, wall, frames, (unsigned long long)painted,
              double(painted) / wall);
  std::printf("ffmpeg: %.2f ms CPU per frame decoding to null with one thread (%.2f ms with its default threads)\n",
              ff1 * 1e3, ffauto * 1e3);
  std::printf("ratio:  %.2fx ffmpeg (one thread, as ours decodes), %.2fx ffmpeg (default threads)\n", ours / ff1,
              ours / ffauto);
  std::printf("        of which %.2f ms per painted frame converting into window pixels (scale + YUV to RGB)\n",
              painted ? render_ms / double(painted) : 0.0);
  std::printf("latency decode->display: median %.2f ms, p90 %.2f ms, p99 %.2f ms (frame interval 16.67 ms)\n",
              percentile(stats.decode_to_display_ms, 0.5), percentile(stats.decode_to_display_ms, 0.9),
              percentile(stats.decode_to_display_ms, 0.99));
  std::printf("latency due->display:    median %.2f ms, p90 %.2f ms\n", percentile(stats.due_to_display_ms, 0.5),
              percentile(stats.due_to_display_ms, 0.9));
  std::printf("copies: %.2f conversions per painted frame (decoder frame referenced, converted once into the "
              "window's pixels); %llu decoded pictures replaced before a paint\n",
              painted ? double(renders) / double(painted) : 0.0, (unsigned long long)stats.skipped);
  fs::remove_all(dir);
  return 0;
}
