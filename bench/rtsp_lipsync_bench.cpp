// Lip sync at a player on the lab's peer host: one clip whose picture turns
// white and whose sound beeps at the start of every second, published to the
// media server by our publisher (the recorded-clip capture stand-in feeding
// start_native_rtsp_publish) and by `ffmpeg -re -stream_loop -1 -i clip -c copy
// -f rtsp`, alternating in one run. Per round and publisher, ffmpeg on the peer
// host records the stream over UDP; the offsets (sound minus picture) of the
// beeps after the first 6 s give the median, the worst and the drift (mean of
// the last five minus mean of the first five). Runs inside the lab:
//
//   scripts/lab run -- build/bench/qv_rtsp_lipsync_bench [seconds per round] [rounds]
#include "common/process.hpp"
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/tests/capture_stand_in.hpp"
#include "rtsp/tests/fake_host.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace np = publisher::native_rtsp_publisher;
using namespace std::chrono_literals;
using common::process::run_blocking;

namespace {

std::string out_of(const std::vector<std::string>& argv) {
  auto r = run_blocking(argv);
  return r ? r->out : "";
}

std::vector<double> flashes(const fs::path& file) {
  std::vector<double> out;
  std::istringstream in(out_of({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + file.string() + ",signalstats",
                                "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"}));
  bool bright = false;
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const bool now = std::stod(line.substr(comma + 1)) > 128;
    if (now && !bright) out.push_back(std::stod(line.substr(0, comma)));
    bright = now;
  }
  return out;
}

std::vector<double> beeps(const fs::path& file) {
  std::vector<double> out;
  std::istringstream in(out_of({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                "amovie=" + file.string() + ",silencedetect=n=-30dB:d=0.3", "-show_entries",
                                "frame_tags=lavfi.silence_end", "-of", "csv=p=0"}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) out.push_back(std::stod(line));
  return out;
}

struct Figures {
  std::size_t n = 0;
  double median = 0, worst = 0, drift = 0;
};

Figures measure(const fs::path& file) {
  const auto f = flashes(file), b = beeps(file);
  std::vector<double> off;
  for (double t : b) {
    if (t < 6.0) continue;
    double best = 1e9;
    for (double x : f)
      if (std::abs(t - x) < std::abs(best)) best = t - x;
    if (std::abs(best) < 0.5) off.push_back(best * 1000);
  }
  Figures r;
  r.n = off.size();
  if (off.empty()) return r;
  auto sorted = off;
  std::sort(sorted.begin(), sorted.end());
  r.median = sorted[sorted.size() / 2];
  for (double o : off) r.worst = std::max(r.worst, std::abs(o));
  const std::size_t k = std::min<std::size_t>(5, off.size());
  r.drift = std::accumulate(off.end() - k, off.end(), 0.0) / k - std::accumulate(off.begin(), off.begin() + k, 0.0) / k;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const char* peer = std::getenv("NETLAB_PEER_NS");
  const char* self = std::getenv("NETLAB_SELF_IP");
  if (!peer || !self || seconds < 10 || rounds < 1) {
    std::fprintf(stderr, "usage (inside the lab): qv_rtsp_lipsync_bench [seconds >= 10] [rounds]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("qv-lipsync-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path clip = dir / "sync.mp4";
  auto made = run_blocking(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "color=c=black:s=640x360:r=25,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.12)'", "-f", "lavfi", "-i",
       "aevalsrc='if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)':s=48000",
       "-t", "60", "-c:v", "libx264", "-profile:v", "baseline", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-b:a", "128k", clip.string()});
  if (!made || made->exit_code != 0) {
    std::fprintf(stderr, "cannot make the clip\n");
    return 1;
  }
  std::ofstream(dir / "config.ini") << "[api]\nsecret=5b0e7f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b\n[http]\nip=127.0.0.1\n"
                                       "port=39345\n[rtsp]\nport=8554\n";
  common::process::SpawnOptions quiet;
  quiet.out = quiet.err = common::process::Stdio::Discard;
  auto server = common::process::Child::spawn({QV_MEDIA_SERVER, "-c", (dir / "config.ini").string(), "--log-dir",
                                               (dir / "log").string(), "-l", "3"},
                                              quiet);
  if (!server) return 1;
  std::this_thread::sleep_for(1s);

  auto record = [&](const std::string& name, int round) {
    const fs::path out = dir / (name + "-" + std::to_string(round) + ".mkv");
    (void)run_blocking({"ip", "netns", "exec", peer, "ffmpeg", "-v", "error", "-y", "-rtsp_transport", "udp", "-i",
                        "rtsp://" + std::string(self) + ":8554/live/" + name, "-t", std::to_string(seconds), "-c",
                        "copy", out.string()});
    return measure(out);
  };
  auto native = [&](int round) {
    rtsp_test::FakeHost host;
    std::shared_ptr<publisher::native_h264_stream::StreamShared> v;
    std::shared_ptr<publisher::native_system_audio_stream::StreamShared> a;
    np::CaptureStarters starters{
        [&](publisher::native_h264_stream::NativeH264StreamRequest) { return rtsp_test::start_file_video_stream({clip.string()}, &v); },
        [&](publisher::native_system_audio_stream::NativeSystemAudioStreamRequest) {
          return rtsp_test::start_file_audio_stream({clip.string()}, &a);
        }};
    np::NativeRtspPublishConfig c;
    c.publish_url = "rtsp://127.0.0.1:8554/live/native";
    c.audio_enabled = true;
    auto h = np::start_native_rtsp_publish(host, c, starters);
    if (!h) {
      std::fprintf(stderr, "native publish: %s\n", h.error().c_str());
      return Figures{};
    }
    std::this_thread::sleep_for(2s);
    auto f = record("native", round);
    (void)h->shutdown();
    return f;
  };
  auto ffmpeg = [&](int round) {
    auto p = common::process::Child::spawn({"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip.string(),
                                            "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                                            "rtsp://127.0.0.1:8554/live/ffmpeg"},
                                           quiet);
    if (!p) return Figures{};
    std::this_thread::sleep_for(2s);
    auto f = record("ffmpeg", round);
    p->kill();
    return f;
  };

  std::printf("| round | publisher | beeps | median ms | worst ms | drift ms |\n|---|---|---|---|---|---|\n");
  std::vector<double> worst[2];
  for (int r = 1; r <= rounds; ++r)
    for (int i = 0; i < 2; ++i) {
      const bool ours = (r + i) % 2 == 1;  // alternate who goes first
      const Figures f = ours ? native(r) : ffmpeg(r);
      worst[ours ? 0 : 1].push_back(f.worst);
      std::printf("| %d | %s | %zu | %.0f | %.0f | %.0f |\n", r, ours ? "native" : "ffmpeg", f.n, f.median, f.worst,
                  f.drift);
      std::fflush(stdout);
    }
  for (int i = 0; i < 2; ++i) {
    std::sort(worst[i].begin(), worst[i].end());
    std::printf("%s: worst offset best %.0f ms, median %.0f ms\n", i == 0 ? "native" : "ffmpeg", worst[i].front(),
                worst[i][worst[i].size() / 2]);
  }
  server->kill();
  fs::remove_all(dir);
  return 0;
}
