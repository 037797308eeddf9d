// The display-capture stand-in as a page receives it: serves the screen of
// $DISPLAY to a bench page (bench.html, written to the given folder with the
// same stand-in script the application injects) and reports, once the page
// receives frames, the frames sent and this process's CPU time over a window.
// Usage: qv_display_bench ORIGIN DIR SECONDS   (driven by display_capture_bench.py)
#include "platform/display_stream.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace ds = platform::display_stream;

static double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qv_display_bench ORIGIN DIR SECONDS\n");
    return 2;
  }
  auto endpoint = ds::start_for_origin(argv[1]);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().c_str());
    return 1;
  }
  std::ofstream(std::string(argv[2]) + "/bench.html")
      << "<!doctype html><meta charset=utf-8><script>" << ds::display_capture_script(*endpoint, false) << "</script>\n"
      << R"(<video id=v muted autoplay playsinline></video><script>
let n = 0
navigator.mediaDevices.getDisplayMedia({ video: { width: { max: 1920, ideal: 1920 }, height: { max: 1080, ideal: 1080 }, frameRate: { ideal: 30, max: 60 } } })
  .then((s) => {
    v.srcObject = s
    const f = () => { n++; v.requestVideoFrameCallback(f) }
    v.requestVideoFrameCallback(f)
    setInterval(() => fetch('/frames?n=' + n), 1000)
  }, (e) => fetch('/error?e=' + encodeURIComponent(String(e))))
</script>)";
  std::printf("ready\n");
  std::fflush(stdout);
  while (ds::stats().frames < 30) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up
  const double seconds = std::stod(argv[3]);
  const auto f0 = ds::stats().frames;
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::printf("measuring\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto frames = ds::stats().frames - f0;
  std::printf("{\"frames\": %llu, \"fps\": %.1f, \"cpu_s\": %.3f, \"cpu_per_s\": %.3f}\n",
              static_cast<unsigned long long>(frames), double(frames) / wall, cpu_seconds() - c0,
              (cpu_seconds() - c0) / wall);
  std::fflush(stdout);
  ds::stop_all(std::chrono::seconds(2));
  return 0;
}
