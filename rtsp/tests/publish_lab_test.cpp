// The native publisher against real RTSP servers, with a recorded H.264 +
// AAC clip standing in for the capture: ffmpeg listening as the recording
// server (the file it writes holds both streams), and the media-server
// sidecar for 30 s while ffprobe pulls the stream, then killed under it.
#include "common/process.hpp"
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/tests/capture_stand_in.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/zlm_runtime.hpp"
#include "tests/support/file_io.hpp"

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <iostream>
#include <sstream>

#include <sys/stat.h>
#include <thread>

namespace np = publisher::native_rtsp_publisher;
namespace nh = publisher::native_h264_stream;
namespace na = publisher::native_system_audio_stream;
namespace lr = publisher::legacy_rtsp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A 4 s clip as the capture would deliver it: baseline H.264 with a key
// frame every second, AAC-LC stereo.
fs::path make_clip(const fs::path& dir) {
  const fs::path clip = dir / "clip.mp4";
  auto r = common::process::run_blocking(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-profile:v", "baseline", "-g", "25",
       "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", clip.string()});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  return clip;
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

std::string probe_codecs(const std::string& what, bool over_rtsp) {
  std::vector<std::string> argv = {"timeout", "15", "ffprobe", "-v", "error"};
  if (over_rtsp) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
  argv.insert(argv.end(), {"-show_entries", "stream=codec_name", "-of", "csv=p=0", what});
  auto r = common::process::run_blocking(argv);
  return r ? r->out : "";
}

struct FileCapture {
  explicit FileCapture(fs::path c) : clip(std::move(c)) {}
  fs::path clip;
  std::shared_ptr<nh::StreamShared> video;
  std::shared_ptr<na::StreamShared> audio;
  np::CaptureStarters starters() {
    return {[this](nh::NativeH264StreamRequest) { return rtsp_test::start_file_video_stream({clip.string()}, &video); },
            [this](na::NativeSystemAudioStreamRequest) { return rtsp_test::start_file_audio_stream({clip.string()}, &audio); }};
  }
};

np::NativeRtspPublishConfig config(const std::string& url) {
  np::NativeRtspPublishConfig c;
  c.publish_url = url;
  c.session_id = 1;
  c.audio_enabled = true;
  return c;
}

std::vector<std::string> states(rtsp_test::FakeHost& h) {
  std::vector<std::string> out;
  for (auto& e : h.events())
    if (e.name == "rtsp-sender-state") out.push_back(common::plain_json(e.payload)["state"].get<std::string>());
  return out;
}

}  // namespace

TEST(NativeRtspPublishLab, FfmpegRecordsBothStreamsOfTheClip) {
  test_support::TempDir dir("rtsp-publish");
  const auto clip = make_clip(dir.path);
  const fs::path out = dir.path / "recorded.mkv";
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(free_port()) + "/live/test";
  auto ffmpeg = common::process::Child::spawn({"ffmpeg", "-v", "error", "-y", "-rtsp_flags", "listen", "-i", url, "-c",
                                               "copy", out.string()},
                                              {common::process::Stdio::Discard, common::process::Stdio::Capture});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  auto done = std::async(std::launch::async, [&] { return ffmpeg->wait_blocking(); });

  FileCapture cap{clip};
  rtsp_test::FakeHost host;  // outlives the publisher
  std::optional<np::NativeRtspPublishHandle> handle;
  for (int i = 0; i < 50 && !handle; ++i) {  // until ffmpeg listens
    auto h = np::start_native_rtsp_publish(host, config(url), cap.starters());
    if (h) handle.emplace(std::move(*h));
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handle) << "ffmpeg never accepted the session";
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(handle->shutdown());  // TEARDOWN ends ffmpeg's input
  EXPECT_TRUE(cap.video->stop && cap.audio->stop);
  if (done.wait_for(15s) != std::future_status::ready) ffmpeg->kill();
  auto end = done.get();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_EQ(probe_codecs(out.string(), false), "h264\naac\n");
}

TEST(NativeRtspPublishLab, StaysUpOnTheMediaServerAndFailsWhenItIsKilled) {
  if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab (fixed ports)";
  test_support::TempDir dir("rtsp-publish-ms");
  const auto clip = make_clip(dir.path);
  const std::string secret = "3c9b0a61-5e2d-4f7a-8b1c-0d6e2f4a9b37";
  lr::ZlmRuntimeSources src{fs::path(std::getenv("QV_SOURCE_DIR")) / "rtsp" / "zlmediakit.ini", dir.path / "none",
                            dir.path / "data", secret};
  auto paths = lr::prepare_zlm_runtime_from(src);
  ASSERT_TRUE(paths) << paths.error();
  std::vector<std::string> argv = {lr::media_server_program().string()};
  for (auto& a : lr::build_media_server_args(*paths)) argv.push_back(a);
  auto server = common::process::Child::spawn(argv, {common::process::Stdio::Discard, common::process::Stdio::Discard});
  ASSERT_TRUE(server) << server.error();

  const std::string url = "rtsp://127.0.0.1:8554/live/lab";
  rtsp_test::FakeHost host;
  FileCapture cap{clip};
  std::optional<np::NativeRtspPublishHandle> handle;
  for (int i = 0; i < 50 && !handle; ++i) {
    host.clear_events();
    auto h = np::start_native_rtsp_publish(host, config(url), cap.starters());
    if (h) handle.emplace(std::move(*h));
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handle) << "the media server never accepted the session";

  // 30 s: six keep-alives; a player pulls both tracks now and then.
  const auto until = std::chrono::steady_clock::now() + 30s;
  int pulls = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (pulls < 3) {
      EXPECT_EQ(probe_codecs(url, true), "h264\naac\n");
      ++pulls;
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(states(host), (std::vector<std::string>{"handshaking", "streaming"}));
  EXPECT_FALSE(cap.video->stop);

  server->kill();
  (void)server->wait_blocking();
  for (int i = 0; i < 100 && states(host).size() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(states(host), (std::vector<std::string>{"handshaking", "streaming", "failed"}));
  for (int i = 0; i < 100 && !(cap.video->stop && cap.audio->stop); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cap.video->stop && cap.audio->stop);
  auto hist = (*host.streaming->sender_state_history.lock())->back();
  ASSERT_TRUE(hist.last_error);
  EXPECT_TRUE(hist.last_error->starts_with("Failed to write RTP packet into RTSP TCP session: ") ||
              hist.last_error->starts_with("Failed to read RTSP response") ||
              hist.last_error->starts_with("RTSP server closed the socket"))
      << *hist.last_error;
  EXPECT_TRUE(hist.recoverable);
  for (int i = 0; i < 100 && handle->running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handle->running());  // the liveness a start asks for
  EXPECT_TRUE(handle->shutdown());
}

namespace {

// Flashes and beeps that begin together on every whole second.
fs::path make_sync_clip(const fs::path& dir) {
  const fs::path clip = dir / "sync.mp4";
  auto r = common::process::run_blocking(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "color=c=black:s=320x240:r=25,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.12)'", "-f", "lavfi", "-i",
       "aevalsrc='if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)':s=48000",
       "-t", "6", "-c:v", "libx264", "-profile:v", "baseline", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-b:a", "128k", clip.string()});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  return clip;
}

// Times (s) at which the recording's picture turns white and its sound starts.
std::pair<std::vector<double>, std::vector<double>> flashes_and_beeps(const fs::path& file) {
  std::vector<double> flashes;
  {
    auto r = common::process::run_blocking({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                            "movie=" + file.string() + ",signalstats", "-show_entries",
                                            "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
    if (r) {
      std::istringstream in(r->out);
      bool bright = false;
      for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const bool now = std::stod(line.substr(comma + 1)) > 128;
        if (now && !bright) flashes.push_back(std::stod(line.substr(0, comma)));
        bright = now;
      }
    }
  }
  std::vector<double> beeps;
  {
    auto r = common::process::run_blocking({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                            "amovie=" + file.string() + ",silencedetect=n=-30dB:d=0.3",
                                            "-show_entries", "frame_tags=lavfi.silence_end", "-of", "csv=p=0"});
    if (r) {
      std::istringstream in(r->out);
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) beeps.push_back(std::stod(line));
    }
  }
  return {flashes, beeps};
}

// Sound minus picture (ms) for each beep with a flash within half a second.
std::vector<double> offsets_ms(const std::vector<double>& flashes, const std::vector<double>& beeps, double after) {
  std::vector<double> out;
  for (double b : beeps) {
    if (b < after) continue;
    double best = 1e9;
    for (double f : flashes)
      if (std::abs(b - f) < std::abs(best)) best = b - f;
    if (std::abs(best) < 0.5) out.push_back(best * 1000);
  }
  return out;
}

}  // namespace

TEST(NativeRtspPublishLab, PlayersOnThePeerHostGetBothTracksSenderReportsAndLipSync) {
  if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab (fixed ports, the peer host)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build cannot feed and publish the clip in real time, and
  // late packets say nothing about the timestamps' sync.
  GTEST_SKIP() << "a timing measurement: not in sanitizer builds";
#endif
  const std::string peer_ns = std::getenv("NETLAB_PEER_NS"), self_ip = std::getenv("NETLAB_SELF_IP");
  test_support::TempDir dir("rtsp-players");
  ::chmod(dir.path.c_str(), 0755);
  const auto clip = make_sync_clip(dir.path);
  lr::ZlmRuntimeSources src{fs::path(std::getenv("QV_SOURCE_DIR")) / "rtsp" / "zlmediakit.ini", dir.path / "none",
                            dir.path / "data", "6d1f0c2e-8a4b-4c7d-9e3f-1a2b3c4d5e6f"};
  auto paths = lr::prepare_zlm_runtime_from(src);
  ASSERT_TRUE(paths) << paths.error();
  std::vector<std::string> argv = {lr::media_server_program().string()};
  for (auto& a : lr::build_media_server_args(*paths)) argv.push_back(a);
  auto server = common::process::Child::spawn(argv, {common::process::Stdio::Discard, common::process::Stdio::Discard});
  ASSERT_TRUE(server) << server.error();

  rtsp_test::FakeHost host;
  FileCapture cap{clip};
  std::optional<np::NativeRtspPublishHandle> handle;
  for (int i = 0; i < 50 && !handle; ++i) {
    auto h = np::start_native_rtsp_publish(host, config("rtsp://127.0.0.1:8554/live/sync"), cap.starters());
    if (h) handle.emplace(std::move(*h));
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(handle) << "the media server never accepted the session";
  const std::string url = "rtsp://" + self_ip + ":8554/live/sync";
  auto on_peer = [&](std::vector<std::string> cmd) {
    std::vector<std::string> full = {"ip", "netns", "exec", peer_ns, "timeout", "40"};
    full.insert(full.end(), cmd.begin(), cmd.end());
    return common::process::run_blocking(full);
  };

  // The description a network player reads names the address it reached.
  auto sdp = on_peer({"ffprobe", "-v", "debug", "-rtsp_transport", "udp", "-show_entries", "stream=codec_name", "-of",
                      "csv=p=0", url});
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->out, "h264\naac\n") << sdp->err.substr(0, 4000);
  EXPECT_NE(sdp->err.find("c=IN IP4 " + self_ip), std::string::npos);
  EXPECT_EQ(sdp->err.find("127.0.0.1"), std::string::npos) << "a loopback address reached the player";

  // ffmpeg and GStreamer record over UDP; GStreamer's log shows the sender reports.
  // GStreamer places packets by their timestamps and the sender reports only, as
  // ffmpeg does: by default it also follows their arrival, which a busy machine
  // delays unevenly, and that measures the machine rather than the sync.
  const fs::path by_ffmpeg = dir.path / "ffmpeg.mkv", by_gst = dir.path / "gst.mkv";
  auto ff = std::async(std::launch::async, [&] {
    return on_peer({"ffmpeg", "-v", "error", "-y", "-rtsp_transport", "udp", "-i", url, "-t", "14", "-c", "copy",
                    by_ffmpeg.string()});
  });
  auto gst = std::async(std::launch::async, [&] {
    return on_peer({"env", "GST_DEBUG=rtpsession:5", "timeout", "-s", "INT", "16", "gst-launch-1.0", "-e", "rtspsrc",
                    "location=" + url, "protocols=udp", "latency=300", "buffer-mode=none", "name=s", "s.", "!", "rtph264depay", "!",
                    "h264parse", "!", "queue", "!", "mux.", "s.", "!", "rtpmp4gdepay", "!", "aacparse", "!", "queue",
                    "!", "mux.", "matroskamux", "name=mux", "!", "filesink", "location=" + by_gst.string()});
  });
  auto ff_done = ff.get();
  auto gst_done = gst.get();
  ASSERT_TRUE(ff_done && gst_done);
  EXPECT_EQ(ff_done->exit_code, 0) << ff_done->err;
  EXPECT_NE(gst_done->err.find("got SR packet"), std::string::npos) << gst_done->err.substr(0, 3000);
  EXPECT_TRUE(handle->running());

  for (const auto& [name, file] : {std::pair{"ffmpeg", by_ffmpeg}, std::pair{"GStreamer", by_gst}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probe_codecs(file.string(), false), "h264\naac\n");
    auto [flashes, beeps] = flashes_and_beeps(file);
    // From the first sender report on (at most 5 s in), within 40 ms.
    const auto offsets = offsets_ms(flashes, beeps, 6.0);
    ASSERT_GE(offsets.size(), 4u) << flashes.size() << " flashes, " << beeps.size() << " beeps";
    for (double o : offsets) EXPECT_LE(std::abs(o), 40.0) << "sound minus picture, ms";
    std::cout << name << ": sound minus picture (ms):";
    for (double o : offsets) std::cout << " " << o;
    std::cout << "\n";
  }
  EXPECT_TRUE(handle->shutdown());
  server->kill();
}
