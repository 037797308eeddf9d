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
    std::vector<std::int16_t> samples;
    // What has been recorded so far (parec writes as it records).
    void read() {
      const std::string raw = test_support::read_file(file);
      samples.resize(raw.size() / 2);
      // Nothing recorded yet leaves data() null, which memcpy must not get.
      if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    }
    void stop() {
      rec.reset();
      read();
    }
    // Loud quarter seconds recorded so far from quarter `from` on.
    std::size_t loud_since(std::size_t from) {
      read();
      const auto q = quarters();
      std::size_t n = 0;
      for (std::size_t i = from; i < q.size(); ++i) n += q[i] > 1000;
      return n;
    }
    // RMS of each quarter second of the recording.
    std::vector<double> quarters() const {
      std::vector<double> out;
      constexpr std::size_t n = 48000 / 4 * 2;
      for (std::size_t at = 0; at + n <= samples.size(); at += n) {
        double sum = 0;
        for (std::size_t i = at; i < at + n; ++i) sum += double(samples[i]) * samples[i];
        out.push_back(std::sqrt(sum / n));
      }
      return out;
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
  using std::chrono::milliseconds;
  // Mute only once the sink has played the tone for a while, and stop only once
  // it is heard again: a loaded machine starts the tone late, not shorter.
  ASSERT_TRUE(wait_for([&] { return monitor.loud_since(0) >= 4; }, milliseconds(15000)))
      << "the tone never reached the sink";
  real->set_muted(true);
  EXPECT_EQ(log.count("[Tidelink macOS] 静音状态切换 → true"), 1u);
  std::this_thread::sleep_for(milliseconds(1500));  // the mute's length, measured in the recording below
  monitor.read();
  const std::size_t unmuted_at = monitor.quarters().size();
  real->set_muted(false);
  EXPECT_TRUE(wait_for([&] { return monitor.loud_since(unmuted_at) >= 3; }, milliseconds(10000)))
      << "unmuted, the tone never came back";
  monitor.stop();
  ASSERT_GT(monitor.samples.size(), 48000u) << "the monitor recorded nothing";
  // The monitor records while a stream plays; the tone, a muted stretch as
  // long as the mute and the tone again must follow each other in it.
  const auto q = monitor.quarters();
  std::string profile;
  for (double r : q) profile += std::to_string(int(r)) + " ";
  std::printf("monitor rms per quarter second: %s\n", profile.c_str());
  // The silence before the tone first arrives can be as long as the mute:
  // only what follows the first loud quarter counts.
  std::size_t first_loud = 0;
  while (first_loud < q.size() && q[first_loud] <= 1000) ++first_loud;
  std::size_t best_from = first_loud, best_len = 0;
  for (std::size_t i = first_loud; i < q.size();) {
    std::size_t j = i;
    while (j < q.size() && q[j] < 30) ++j;
    if (j - i > best_len) best_from = i, best_len = j - i;
    i = j + 1;
  }
  auto loud = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < std::min(to, q.size()); ++i) n += q[i] > 1000;
    return n;
  };
  EXPECT_GE(best_len, 4u) << "mute should silence a second or more";
  EXPECT_LE(best_len, 8u) << "the silence should end with the mute";
  EXPECT_GE(loud(0, best_from), 3u) << "the tone should play before the mute";
  EXPECT_GE(loud(best_from + best_len, q.size()), 3u) << "unmuted, the tone is back";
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
