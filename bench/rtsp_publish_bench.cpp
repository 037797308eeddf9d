// CPU of publishing one fixed H.264 + AAC clip to the media server: our
// publisher thread (fed by the recorded-clip capture stand-in, which demuxes
// the file as ffmpeg does) against `ffmpeg -re -i clip -c copy -f rtsp` over
// interleaved TCP, to the same server, alternating in one run. The server
// runs on free loopback ports of its own, so no lab is needed.
//
//   qv_rtsp_publish_bench [seconds per round] [rounds]
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/tests/capture_stand_in.hpp"
#include "rtsp/tests/fake_host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
namespace np = publisher::native_rtsp_publisher;
using namespace std::chrono_literals;

namespace {

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("qv-rtsp-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path clip = dir / "clip.mp4";
  // 1280x720 at 25 fps, about 3 Mbit/s, AAC-LC stereo at 128 kbit/s.
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds + 2), "-c:v", "libx264", "-preset",
           "veryfast", "-profile:v", "baseline", "-b:v", "3M", "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a",
           "aac", "-b:a", "128k", "-ac", "2", clip.string()}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  const std::uint16_t rtsp_port = free_port(), http_port = free_port();
  const fs::path ini = dir / "server.ini";
  std::ofstream(ini) << "[api]\nsecret=bench-only-secret\n[http]\nip=127.0.0.1\nport=" << http_port
                     << "\n[rtsp]\nport=" << rtsp_port << "\nrtp_port=0\n";
  const pid_t server = spawn({QV_MEDIA_SERVER, "-c", ini.string(), "--log-dir", (dir / "logs").string()});
  if (server < 0) {
    std::fprintf(stderr, "cannot start the media server\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  std::vector<double> ratios, native_cpu, ffmpeg_cpu;
  for (int r = 0; r < rounds; ++r) {
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/live/bench" + std::to_string(r);

    // Native: process CPU over the run (publisher thread and both file feeders).
    rtsp_test::FakeHost host(1);
    np::CaptureStarters starters{
        [&](publisher::native_h264_stream::NativeH264StreamRequest) {
          return rtsp_test::start_file_video_stream({clip.string(), false});
        },
        [&](publisher::native_system_audio_stream::NativeSystemAudioStreamRequest) {
          return rtsp_test::start_file_audio_stream({clip.string(), false});
        }};
    np::NativeRtspPublishConfig cfg;
    cfg.publish_url = base + "n";
    cfg.audio_enabled = true;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto handle = np::start_native_rtsp_publish(host, cfg, starters);
    if (!handle) {
      std::fprintf(stderr, "native publish failed: %s\n", handle.error().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)handle->shutdown();
    ::getrusage(RUSAGE_SELF, &after);
    const double native = cpu_seconds(after) - cpu_seconds(before);

    // ffmpeg: the child's own CPU for the same length of clip.
    const pid_t ff = spawn({"ffmpeg", "-v", "error", "-re", "-i", clip.string(), "-t", std::to_string(seconds), "-c",
                            "copy", "-f", "rtsp", "-rtsp_transport", "tcp", base + "f"});
    int status = 0;
    rusage child{};
    if (ff < 0 || ::wait4(ff, &status, 0, &child) < 0) {
      std::fprintf(stderr, "ffmpeg publish failed\n");
      break;
    }
    const double peer = cpu_seconds(child);
    native_cpu.push_back(native);
    ffmpeg_cpu.push_back(peer);
    ratios.push_back(native / peer);
    std::printf("round %d: native %.3f s CPU, ffmpeg %.3f s CPU (exit %d), native/ffmpeg %.3f\n", r + 1, native, peer,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, native / peer);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  if (ratios.empty()) return 1;
  std::printf("native/ffmpeg CPU over %d s of a 1280x720 H.264 + AAC clip: best %.3f, median %.3f "
              "(native median %.3f s, ffmpeg median %.3f s)\n",
              seconds, *std::min_element(ratios.begin(), ratios.end()), median(ratios), median(native_cpu),
              median(ffmpeg_cpu));
  return 0;
}
