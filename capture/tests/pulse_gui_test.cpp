// The virtual audio device and the system-audio stream against a private
// PulseAudio daemon (its own socket and folders) and a private Xvfb for the
// display target; paplay plays a tone, ffprobe reads the packets as ADTS.
#include "capture/audio_driver.hpp"
#include "capture/publisher/native_h264_bridge.hpp"
#include "capture/publisher/native_system_audio_stream.hpp"
#include "capture/services.hpp"
#include "capture/tests/child.hpp"
#include "capture/tests/event_host.hpp"
#include "common/process.hpp"
#include "common/json_text.hpp"
#include "platform/system_audio.hpp"
#include "tests/support/file_io.hpp"

#include <pulse/simple.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using capture::testing::Child;
using capture::testing::run;
namespace fs = std::filesystem;
namespace nsa = publisher::native_system_audio_stream;

template <class T>
T await(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// Standard output of a program run through popen-free posix_spawn: the
// test reads it from a file.
std::string output_of(std::vector<std::string> argv, const fs::path& out) {
  const std::string cmd_out = out.string();
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" > \"$QV_OUT\" 2>/dev/null"});
  ::setenv("QV_OUT", cmd_out.c_str(), 1);
  run(argv);
  return test_support::read_file(out);
}

// The ADTS header (no CRC) for one access unit, from the AudioSpecificConfig.
std::vector<std::uint8_t> adts(const std::vector<std::uint8_t>& asc, std::size_t payload) {
  const int object = asc[0] >> 3, freq = ((asc[0] & 7) << 1) | (asc[1] >> 7), chan = (asc[1] >> 3) & 0xF;
  const std::size_t len = payload + 7;
  return {0xFF, 0xF1, std::uint8_t(((object - 1) << 6) | (freq << 2) | (chan >> 2)),
          std::uint8_t(((chan & 3) << 6) | (len >> 11)), std::uint8_t((len >> 3) & 0xFF),
          std::uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
}

class PulseDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("pulse");
    const fs::path d = dir_->path;
    ::setenv("HOME", d.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    const std::string socket = (d / "native").string();
    // One ordinary output to begin with; the virtual device comes from the tests.
    test_support::write_file(d / "pa.cfg", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                                               "\nload-module module-null-sink sink_name=Speakers "
                                               "sink_properties=device.description=Speakers\n");
    daemon_ = new Child({"pulseaudio", "-n", "-F", (d / "pa.cfg").string(), "--daemonize=no", "--exit-idle-time=-1",
                         "--log-target=file:" + (d / "pulse.log").string()});
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = run({"pactl", "info"}) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << test_support::read_file(d / "pulse.log");

    xserver_ = new Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"}, true);
    auto n = xserver_->ready_line(std::chrono::seconds(20));
    ASSERT_TRUE(n) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + *n).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete xserver_;
    delete dir_;
  }

  static bool sink_listed() {
    return output_of({"pactl", "list", "short", "sinks"}, dir_->path / "sinks.txt").find("BlackHole_2ch") !=
           std::string::npos;
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline Child* daemon_ = nullptr;
  static inline Child* xserver_ = nullptr;
};

TEST_F(PulseDevice, InstallDefaultCheckAndUninstall) {
  using namespace capture::audio_driver;
  ASSERT_TRUE(await(uninstall_audio_driver()));  // nothing installed: still true
  EXPECT_FALSE(await(check_blackhole_driver_installed()));
  EXPECT_FALSE(await(blackhole_visible()));

  auto installed = await(install_blackhole(false));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(sink_listed());
  EXPECT_TRUE(await(check_blackhole_driver_installed()));
  EXPECT_TRUE(await(blackhole_visible()));
  const std::string sources = output_of({"pactl", "list", "sources"}, dir_->path / "sources.txt");
  EXPECT_THAT(sources, ::testing::HasSubstr("Monitor of BlackHole 2ch"));

  // Present: no second sink; a reinstall replaces it.
  ASSERT_TRUE(await(install_blackhole(false)));
  ASSERT_TRUE(await(install_blackhole(true)));
  const std::string sinks = output_of({"pactl", "list", "short", "sinks"}, dir_->path / "sinks.txt");
  EXPECT_EQ(std::count(sinks.begin(), sinks.end(), '\n'), 2) << sinks;

  auto is_default = [] { return await(check_is_blackhole_default_output()); };
  ASSERT_TRUE(is_default());
  EXPECT_FALSE(*is_default());
  ASSERT_EQ(run({"pactl", "set-default-sink", "BlackHole_2ch"}), 0);
  EXPECT_TRUE(*is_default());
  ASSERT_EQ(run({"pactl", "set-default-sink", "Speakers"}), 0);
  EXPECT_FALSE(*is_default());

  auto removed = await(capture::uninstall_audio_driver());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(sink_listed());
  EXPECT_FALSE(await(check_blackhole_driver_installed()));
}

TEST_F(PulseDevice, WithoutASoundServerTheChecksAnswerPlainly) {
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + (dir_->path / "nobody").string()).c_str(), 1);
  using namespace capture::audio_driver;
  EXPECT_FALSE(await(blackhole_visible()));
  EXPECT_FALSE(await(check_blackhole_driver_installed()));
  EXPECT_EQ(await(check_is_blackhole_default_output()).error(), "pactl failed");
  EXPECT_THAT(await(install_blackhole(false)).error(), ::testing::StartsWith("Installation failed or cancelled: "));
  EXPECT_THAT(await(uninstall_audio_driver()).error(), ::testing::StartsWith("Uninstall failed or cancelled: "));
  EXPECT_THAT(nsa::start_native_system_audio_stream({}).error(),
              ::testing::StartsWith("Failed to start ScreenCaptureKit system audio capture: PulseAudio: "));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir_->path.c_str(), 1);
  EXPECT_THAT(await(check_is_blackhole_default_output()).error(), ::testing::StartsWith("Failed to execute pactl: "));
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
}

TEST_F(PulseDevice, ATonePlayedIntoTheDeviceStreamsAsAacLc) {
  ASSERT_TRUE(await(capture::audio_driver::install_blackhole(false)));
  ASSERT_EQ(run({"pactl", "set-default-sink", "BlackHole_2ch"}), 0);
  const fs::path tone = dir_->path / "tone.wav";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:duration=20", "-ac", "2",
                 "-ar", "48000", tone.string()}),
            0);
  Child player({"paplay", "-d", "BlackHole_2ch", tone.string()});

  auto h = nsa::start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2});
  ASSERT_TRUE(h) << h.error();
  const auto& r = h->ready_report();
  EXPECT_EQ(r.audio_specific_config, (std::vector<std::uint8_t>{0x11, 0x90, 0x56, 0xE5, 0x00}));
  EXPECT_EQ(r.first_packet_seq, 0u);
  EXPECT_EQ(r.source_id, "monitor-0");

  std::string adts_stream;
  std::vector<std::uint64_t> pts;
  for (int i = 0; i < 100; ++i) {
    auto p = h->recv_timeout(std::chrono::milliseconds(2000));
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(*p) << "no packet within 2 s at " << i;
    EXPECT_EQ((*p)->sequence, std::uint64_t(i));
    ASSERT_TRUE((*p)->pts_ns);
    pts.push_back(*(*p)->pts_ns);
    auto head = adts(r.audio_specific_config, (*p)->payload.size());
    adts_stream.append(head.begin(), head.end());
    adts_stream.append((*p)->payload.begin(), (*p)->payload.end());
  }
  EXPECT_TRUE(h->shutdown());
  // 21,333,333 ns per packet; a FIFO that empties re-anchors on the exact
  // frame time, taking back the nanoseconds the whole-number steps lost: a
  // third of a nanosecond per step since the last re-anchoring, so at most
  // 33 ns over these 100 packets (a busy machine empties the FIFO less often).
  for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_NEAR(double(pts[i] - pts[i - 1]), 21'333'333.0, 34.0) << i;
  EXPECT_NEAR(double(pts.back() - pts.front()), 99 * 1024 * 1e9 / 48000, 100.0);

  const fs::path aac = dir_->path / "capture.aac";
  test_support::write_file(aac, adts_stream);
  const std::string probe = output_of({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_name,profile,sample_rate,channels", "-of", "default=nw=1",
                                       aac.string()},
                                      dir_->path / "probe.txt");
  EXPECT_THAT(probe, ::testing::HasSubstr("codec_name=aac"));
  EXPECT_THAT(probe, ::testing::HasSubstr("profile=LC"));
  EXPECT_THAT(probe, ::testing::HasSubstr("sample_rate=48000"));
  EXPECT_THAT(probe, ::testing::HasSubstr("channels=2"));
  const std::string frames = output_of({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                        "stream=nb_read_frames", "-of", "default=nw=1", aac.string()},
                                       dir_->path / "frames.txt");
  EXPECT_THAT(frames, ::testing::HasSubstr("nb_read_frames=100"));
  // The tone is there: decoded, its level is far above silence.
  const std::string level = output_of({"sh", "-c", "ffmpeg -v info -i \"$0\" -af volumedetect -f null - 2>&1 | "
                                                   "grep mean_volume", aac.string()},
                                      dir_->path / "level.txt");
  EXPECT_THAT(level, ::testing::HasSubstr("mean_volume"));
  const auto at = level.find("mean_volume: ");
  ASSERT_NE(at, std::string::npos) << level;
  EXPECT_GT(std::stod(level.substr(at + 13)), -40.0) << level;
  ASSERT_EQ(run({"pactl", "set-default-sink", "Speakers"}), 0);
}

// This process playing a sine on an output, as the phone receiver plays its sound.
class OwnTone {
 public:
  OwnTone(const char* sink, double hz) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    int error = 0;
    pa_ = pa_simple_new(nullptr, "own tone", PA_STREAM_PLAYBACK, sink, "own tone", &spec, nullptr, nullptr, &error);
    if (!pa_) return;
    thread_ = std::thread([this, hz] {
      std::vector<float> chunk(480);
      std::uint64_t n = 0;
      while (!stop_) {
        for (auto& v : chunk) v = float(0.5 * std::sin(2 * M_PI * hz * double(n++) / 48000));
        int e = 0;
        if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(float), &e) < 0) return;
      }
    });
  }
  ~OwnTone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }
  bool playing() const { return pa_ != nullptr; }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The power of one frequency in a mono signal (Goertzel), per sample.
double power_at(const std::vector<float>& x, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / 48000);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(x.size() * x.size());
}

TEST_F(PulseDevice, OurOwnPlaybackIsLeftOutOfTheSystemSound) {
  ASSERT_EQ(run({"pactl", "set-default-sink", "Speakers"}), 0);
  const fs::path tone = dir_->path / "other-tone.wav";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:duration=30", "-ac", "2",
                 "-ar", "48000", tone.string()}),
            0);
  // Another program's sound, playing before the capture starts.
  Child other({"paplay", "-d", "Speakers", tone.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::mutex m;
  std::vector<float> left;  // the captured left channel
  auto stream = platform::system_audio::pulse().create_stream(
      {48000, 2}, [&](const platform::system_audio::SampleBuffer& b) {
        const auto& buf = (*b.buffers)[0];
        const auto* f = reinterpret_cast<const float*>(buf.data);
        std::lock_guard lock(m);
        for (std::int64_t i = 0; i < b.num_samples; ++i) left.push_back(f[2 * i]);
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  const auto captured_for = [&](std::size_t samples) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(m);
        if (left.size() >= samples) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(captured_for(24000)) << "no system sound captured";
  {
    // Alone, the other program is captured as the monitor has it.
    std::lock_guard lock(m);
    const std::vector<float> last(left.end() - 12000, left.end());
    EXPECT_GT(power_at(last, 1000), 0.001);  // ffmpeg's sine: amplitude 1/8, power 0.004
  }

  // Our own playback starts while the capture runs.
  OwnTone own("Speakers", 440);
  ASSERT_TRUE(own.playing());
  const fs::path raw = dir_->path / "monitor.raw";
  // The output's monitor as any other program records it: both tones, so our
  // tone does play there.
  ASSERT_EQ(run({"sh", "-c",
                 "timeout 1.5 parec -d Speakers.monitor --format=float32le --rate=48000 --channels=1 --raw > \"$0\"; "
                 "true",
                 raw.string()}),
            0);
  std::size_t from = 0;
  {
    std::lock_guard lock(m);
    from = left.size();
  }
  ASSERT_TRUE(captured_for(from + 48000));
  (*stream)->stop();
  const std::string monitor_bytes = test_support::read_file(raw);
  ASSERT_GE(monitor_bytes.size(), 4u * 24000);
  std::vector<float> monitor(monitor_bytes.size() / 4);
  std::memcpy(monitor.data(), monitor_bytes.data(), monitor.size() * 4);
  monitor.erase(monitor.begin(), monitor.begin() + std::ptrdiff_t(monitor.size() / 2));
  EXPECT_GT(power_at(monitor, 440), 0.01);
  EXPECT_GT(power_at(monitor, 1000), 0.001);

  const std::vector<float> mine(left.begin() + std::ptrdiff_t(from + 12000), left.end());
  const double p440 = power_at(mine, 440), p1000 = power_at(mine, 1000);
  EXPECT_GT(p1000, 0.001);
  EXPECT_LT(p440, p1000 / 1000) << "our own tone reached the captured sound: " << p440 << " against " << p1000;
}

TEST_F(PulseDevice, BridgeFeedsARealFfmpegH264AndAac) {
  const fs::path tone = dir_->path / "bridge-tone.wav";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-ac", "2",
                 "-ar", "48000", tone.string()}),
            0);
  Child player({"paplay", "-d", "Speakers", tone.string()});
  auto input = publisher::native_h264_bridge::open_audio_input();
  ASSERT_TRUE(input) << input.error();
  const fs::path out = dir_->path / "bridged.mkv";
  common::process::SpawnOptions o;
  o.in = common::process::Stdio::Capture;
  o.out = common::process::Stdio::Discard;
  o.err = common::process::Stdio::Discard;
  o.pass_fds = {input->theirs.fd()};
  // As the start mode runs it: video on standard input, ADTS on the
  // descriptor it was started with.
  auto spawned = common::process::Child::spawn(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-fflags", "+genpts+nobuffer", "-probesize",
       "32", "-analyzeduration", "0", "-f", "h264", "-r", "25", "-i", "pipe:0", "-thread_queue_size", "512", "-f",
       "aac", "-i", "pipe:3", "-map", "0:v", "-map", "1:a", "-c", "copy", "-f",
       "matroska", out.string()},
      o);
  ASSERT_TRUE(spawned) << spawned.error();
  input->theirs = publisher::native_h264_bridge::AudioWriter(-1);
  auto ffmpeg = std::make_shared<common::process::Child>(std::move(*spawned));
  auto slot = std::make_shared<publisher::native_h264_bridge::FfmpegChildSlot>();
  **slot->lock() = ffmpeg;
  capture::testing::EventHost host;
  publisher::native_h264_bridge::NativeH264PublishBridgeRequest req;
  req.audio_input = std::make_shared<publisher::native_h264_bridge::AudioWriter>(std::move(input->ours));
  req.width = 640;
  req.height = 360;
  req.fps = 25;
  req.bitrate_kbps = 1500;
  auto bridge = publisher::native_h264_bridge::start_native_h264_publish_bridge(host, slot, req);
  ASSERT_TRUE(bridge) << bridge.error();
  for (int i = 0; i < 150 && !host.saw("forwarded audio_packets=60 "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  slot->lock().value()->reset();
  ASSERT_TRUE(bridge->shutdown());
  ffmpeg->close_stdin();
  auto done = ffmpeg->wait_blocking();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_TRUE(host.saw("[Native H264 Publish] Native system audio ready for ffmpeg mux: source="));
  EXPECT_TRUE(host.saw("audio_input=pipe:3"));
  EXPECT_TRUE(host.saw("[Native H264 Publish] First encoded AAC packet pumped into ffmpeg audio input"));
  EXPECT_TRUE(host.saw("[Native H264 Publish] shutting down audio writer"));
  const std::string probe = output_of({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,sample_rate",
                                       "-of", "default=nw=1", out.string()},
                                      dir_->path / "bridged.txt");
  EXPECT_THAT(probe, ::testing::HasSubstr("codec_name=h264"));
  EXPECT_THAT(probe, ::testing::HasSubstr("width=640"));
  EXPECT_THAT(probe, ::testing::HasSubstr("codec_name=aac"));
  EXPECT_THAT(probe, ::testing::HasSubstr("sample_rate=48000"));
}

}  // namespace
