// The phone's AAC through the service and the desktop backend to a private
// PulseAudio daemon's null sink: the tone is read back from the sink's
// monitor, and mute silences it.
#include "capture/tests/child.hpp"
#include "receiver/tests/service_fixture.hpp"
#include "tests/support/file_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>

namespace receiver::testing {
namespace {

namespace fs = std::filesystem;
using capture::testing::Child;

class PulsePlayback : public ServiceFixture {
 public:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("rx-pulse");
    const fs::path d = dir_->path;
    ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    const std::string socket = (d / "native").string();
    test_support::write_file(d / "pa.cfg", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                                               "\nload-module module-null-sink sink_name=Speakers "
                                               "sink_properties=device.description=Speakers\n");
    daemon_ = new Child({"pulseaudio", "-n", "-F", (d / "pa.cfg").string(), "--daemonize=no", "--exit-idle-time=-1",
                         "--log-target=file:" + (d / "pulse.log").string()});
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = capture::testing::run({"pactl", "info"}) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << test_support::read_file(d / "pulse.log");
    tone_ = (d / "tone.aac").string();
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=6 -ac 2 "
                            "-c:a aac -b:a 128k -f adts " + tone_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    rx->hooks.create_backend = [this]() -> std::expected<media::BackendHandle, std::string> {
      auto b = media::create();
      if (b) real = *b;
      return b;
    };
  }

  // Records the sink's monitor (16-bit stereo at 48 kHz) while it lives.
  struct Monitor {
    fs::path file = dir_->path / "monitor.raw";
    std::unique_ptr<Child> rec = std::make_unique<Child>(std::vector<std::string>{
        "sh", "-c",
        "exec parec -d Speakers.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=100 > " +
            file.string()});
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::vector<std::int16_t> samples;
    void stop() {
      rec.reset();
      const std::string raw = test_support::read_file(file);
      samples.resize(raw.size() / 2);
      std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    }
    // RMS between two instants, counting from the start of the recording
    // (the end loses what the recorder still held when it was stopped).
    double rms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
      auto index = [&](std::chrono::steady_clock::time_point t) {
        const double at = std::chrono::duration<double>(t - started).count() * 48000 * 2;
        return std::clamp<std::int64_t>(std::int64_t(at), 0, std::int64_t(samples.size()));
      };
      const auto a = index(from), b = index(to);
      double sum = 0;
      for (auto i = a; i < b; ++i) sum += double(samples[std::size_t(i)]) * samples[std::size_t(i)];
      return b > a ? std::sqrt(sum / double(b - a)) : -1;
    }
  };

  static inline test_support::TempDir* dir_ = nullptr;
  static inline Child* daemon_ = nullptr;
  static inline std::string tone_;
  media::BackendHandle real;
};

TEST_F(PulsePlayback, ToneReachesTheSinkAndMuteSilencesIt) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(real);
  Monitor monitor;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the recorder settles
  Phone phone(false);
  phone.run("negotiate 127.0.0.1 " + std::to_string(signaling_port()));
  ASSERT_TRUE(wait_for([&] { return log.count("New session started: ") >= 1; }));
  // The whole tone at once: the backend schedules every packet at its time.
  auto out = phone.run("audio " + tone_ + " 0");
  ASSERT_TRUE(has_line(out, "AUDIO_SENT ")) << ::testing::PrintToString(out);
  ASSERT_TRUE(wait_for([&] { return log.count("音频按时间轴排期起播（第 ") == 1; }));
  EXPECT_EQ(log.count("[Tidelink macOS] ASC = [11, 90]（采样率 48000Hz / 2 声道）"), 1u);
  EXPECT_EQ(log.count("[Tidelink macOS] 音频时间轴锚定：手机 pts=0µs"), 1u);
  EXPECT_EQ(log.count("[Tidelink macOS] 音频已开始投递（首包 "), 1u);
  using namespace std::chrono;
  const auto ms = [](int n) { return milliseconds(n); };
  std::this_thread::sleep_for(ms(1800));
  real->set_muted(true);
  const auto muted_at = steady_clock::now();
  EXPECT_EQ(log.count("[Tidelink macOS] 静音状态切换 → true"), 1u);
  std::this_thread::sleep_for(ms(1500));
  real->set_muted(false);
  const auto unmuted_at = steady_clock::now();
  std::this_thread::sleep_for(ms(1500));
  monitor.stop();
  ASSERT_GT(monitor.samples.size(), 48000u) << "the monitor recorded nothing";
  const double loud = monitor.rms(muted_at - ms(1200), muted_at - ms(200));
  const double muted = monitor.rms(muted_at + ms(400), unmuted_at - ms(400));
  const double again = monitor.rms(unmuted_at + ms(400), unmuted_at + ms(1200));
  std::printf("monitor rms: playing %.0f, muted %.1f, unmuted %.0f\n", loud, muted, again);
  EXPECT_GT(loud, 1000) << "the tone should play";
  EXPECT_LT(muted, 30) << "mute should silence it";
  EXPECT_GT(again, 1000) << "unmuted, the tone is back";
  EXPECT_EQ(log.count("音频链路未就绪"), 0u);
}

// Without a sound server the audio path says once that it is not ready and
// drops the packets; nothing else breaks.
TEST_F(PulsePlayback, NoServerLogsOnceAndDrops) {
  const std::string server = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + (dir_->path / "absent").string()).c_str(), 1);
  // A configuration the earlier test did not use forces a new set-up.
  auto b = media::create();
  ASSERT_TRUE(b);
  (*b)->play();
  (*b)->push_audio({0x12, 0x08}, 0, true);  // AAC-LC 44.1 kHz mono
  (*b)->push_audio({0x21, 0x00}, 0, false);
  (*b)->push_audio({0x21, 0x00}, 21333, false);
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_EQ(log.count("[Tidelink macOS] ASC = [12, 08]（采样率 44100Hz / 1 声道）"), 3u);
  EXPECT_EQ(log.count("[Tidelink macOS] 音频链路未就绪：AVAudioEngine 启动失败: "), 1u);
  (*b)->stop();
}

}  // namespace
}  // namespace receiver::testing
