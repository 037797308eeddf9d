// Whole RTSP mirroring starts and stops on our own X server with the media
// server and Debian's ffmpeg: the smoke test's report, the readiness query
// while a real player pulls, the fallback chain, ffmpeg missing, a stop that
// overtakes a start, and the snapshot files of a stop. Uses the fixed ports
// 8554 and 39345, so it runs inside the lab.
#include "capture/tests/child.hpp"
#include "common/json_text.hpp"
#include "rtsp/legacy_rtsp.hpp"
#include "rtsp/services.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/zlm_api.hpp"
#include "rtsp/zlm_runtime.hpp"
#include "common/process.hpp"
#include "tests/support/children.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/time_factor.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <algorithm>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

namespace lr = publisher::legacy_rtsp;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

template <class T>
T run_on(rtsp_test::FakeHost& host, asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
  auto f = asio::co_spawn(host.executor(), std::move(task), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not end in time");
  return f.get();
}

std::vector<pid_t> live_children() { return test_support::live_children("Xvfb"); }

std::vector<std::string> sender_states(rtsp_test::FakeHost& h, std::string* backends = nullptr) {
  std::vector<std::string> v;
  for (auto& e : h.events())
    if (e.name == "rtsp-sender-state") {
      const auto p = common::plain_json(e.payload);
      v.push_back(p["state"].get<std::string>());
      if (backends) *backends += p["backend"].get<std::string>() + ",";
    }
  return v;
}

// Whatever a case's outcome, its host stops what its starts left running
// (the media server, ffmpeg, the pumps) before its loop ends: a case that
// failed half-way would otherwise leave the media server holding its ports
// for the cases after it.
class LabHost : public rtsp_test::FakeHost {
 public:
  ~LabHost() override {
    (void)lr::stop_existing_processes(*streaming);
    stop_runtime();
  }
};

// Ends a child of ours that is still running; the pidfd, opened while the
// child is still ours (not reaped: its pid cannot be taken by another), is
// what the signal goes to.
void end_child(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  const auto live = live_children();
  if (std::find(live.begin(), live.end(), pid) != live.end()) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 2000);
  }
  ::close(fd);
}

class Mirroring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("NETLAB_PEER_NS")) return;
    home_ = new test_support::TempDir("rtsp-mirror");
    ::setenv("HOME", home_->path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_->path / "state").c_str(), 1);
    server_ = new capture::testing::Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                                       "-noreset"},
                                      true);
    auto n = server_->ready_line(std::chrono::seconds(20));
    ASSERT_TRUE(n) << "Xvfb did not start";
    display_ = ":" + *n;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete home_;
  }
  void SetUp() override {
    if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab (fixed ports)";
    ::setenv("DISPLAY", display_.c_str(), 1);
    saved_ = lr::native_modes();
  }
  void TearDown() override {
    if (std::getenv("NETLAB_PEER_NS")) {
      lr::native_modes() = saved_;
      if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
      // Children left by the case fail it, not the cases after it.
      const auto left = live_children();
      EXPECT_TRUE(left.empty()) << left.size() << " children still running after the case";
      for (pid_t pid : left) end_child(pid);
    }
  }
  // Mode 0 (and 1) refuse, so the chain goes on to ffmpeg's modes.
  void fail_native(bool also_h264 = true) {
    lr::native_modes().start_rtsp_publisher = [](host::Host&, const std::string&, const lr::MirrorConfig&,
                                                 std::uint64_t)
        -> std::expected<std::shared_ptr<lr::NativeRtspPublishHandle>, std::string> {
      return std::unexpected(std::string("publisher refused for the test"));
    };
    if (also_h264)
      lr::native_modes().start_h264_pump = [](host::Host&, lr::FfmpegSlot, const lr::MirrorConfig&,
                                              lr::AudioInputWriter)
          -> std::expected<std::shared_ptr<lr::NativeH264PublishBridgeHandle>, std::string> {
        return std::unexpected(std::string("bridge refused for the test"));
      };
  }
  static nlohmann::json small() { return {{"width", 640}, {"height", 360}, {"framerate", 15}, {"bitrate", "800k"}}; }

  static inline test_support::TempDir* home_ = nullptr;
  static inline capture::testing::Child* server_ = nullptr;
  static inline std::string display_;
  lr::NativeModes saved_;
  std::string path_;
};

// The in-process capture and encoder of the native modes must deliver their
// first frame within the modes' own start limits (1.8 s, 2.2 s); instrumented
// by a sanitizer (ThreadSanitizer, or ASan + UBSan on a busy machine) they
// cannot, and the chain rightly falls back to the next mode.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_NATIVE_MODES_CANNOT_START_IN_TIME() \
  GTEST_SKIP() << "the native modes' start limits: not in sanitizer builds"
#else
#define SKIP_WHERE_NATIVE_MODES_CANNOT_START_IN_TIME() (void)0
#endif

}  // namespace

TEST_F(Mirroring, SmokeTestReportRunsFromPreparingToStreamingToStoppedInOneSession) {
  SKIP_WHERE_NATIVE_MODES_CANNOT_START_IN_TIME();
  fail_native();
  LabHost host;
  nlohmann::json request = {{"rtsp_url", "rtsp://127.0.0.1:8554/live/smoke"}, {"run_duration_ms", 800},
                            {"config", small()}};
  auto report = run_on(host, lr::run_rtsp_smoke_test(host, *host.streaming, request));
  ASSERT_TRUE(report) << report.error();
  const auto& r = *report;
  EXPECT_EQ(r["rtsp_url"], "rtsp://127.0.0.1:8554/live/smoke");
  ASSERT_TRUE(r["session_id"].is_number()) << r.dump();
  const auto session = r["session_id"].get<std::uint64_t>();
  std::vector<std::string> states;
  for (const auto& s : r["states"]) {
    if (s["session_id"] != 0) {
      EXPECT_EQ(s["session_id"].get<std::uint64_t>(), session) << s.dump();
    }
    states.push_back(s["state"].get<std::string>() + "/" + s["backend"].get<std::string>());
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "preparing/native_preflight");
  // With the native publishers refused, the raw-video bridge streams; on a
  // busy machine its first frame may miss its 1.8 s limit and ffmpeg's own
  // grab takes over, as it should. Either way one mode streams, and
  // "stopped" names that mode.
  const auto streamed = std::find_if(states.begin(), states.end(), [](const std::string& s) {
    return s == "streaming/native_rawvideo_bridge" || s == "streaming/legacy_avfoundation";
  });
  ASSERT_NE(streamed, states.end()) << ::testing::PrintToString(states);
  EXPECT_EQ(states.back(), "stopped/" + streamed->substr(streamed->find('/') + 1)) << ::testing::PrintToString(states);
  EXPECT_TRUE(live_children().empty());
}

// Sound asked for with no sound server: the native modes cannot capture it,
// ffmpeg's mode comes up without it, and the start says so and why.
TEST_F(Mirroring, SoundThatCannotStartIsToldNotDroppedSilently) {
  const char* was = std::getenv("PULSE_SERVER");
  const std::string saved = was ? was : "";
  ::setenv("PULSE_SERVER", ("unix:" + (home_->path / "no-sound-server").string()).c_str(), 1);
  LabHost host;
  auto config = small();
  config["audio_enabled"] = true;
  auto started = run_on(host, lr::start_mirroring(host, *host.streaming, "rtsp://127.0.0.1:8554/live/mute", config));
  if (was) ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
  ASSERT_TRUE(started) << started.error();
  std::optional<std::string> told;
  for (auto& e : host.events())
    if (e.name == "rtsp-sender-state") {
      const auto p = common::plain_json(e.payload);
      if (p["state"] == "streaming" && p["last_error"].is_string()) told = p["last_error"].get<std::string>();
    }
  ASSERT_TRUE(told) << "the streaming state says nothing of the missing sound";
  EXPECT_TRUE(told->starts_with("本次投屏没有声音：native_rtsp_publish 启动失败：")) << *told;
  bool logged = false;
  for (auto& e : host.events())
    if (e.name == "ffmpeg-log" && common::plain_json(e.payload).get<std::string>().starts_with("[RTSP][Audio] 本次投屏没有声音："))
      logged = true;
  EXPECT_TRUE(logged);
  ASSERT_TRUE(run_on(host, lr::stop_mirroring(host, *host.streaming)));
  EXPECT_TRUE(live_children().empty());
}

TEST_F(Mirroring, PlayerReadinessTurnsTrueWhileFfprobePulls) {
  fail_native();
  LabHost host;
  const std::string url = "rtsp://127.0.0.1:8554/live/ready";
  auto started = run_on(host, lr::start_mirroring(host, *host.streaming, url, small()));
  ASSERT_TRUE(started) << started.error();
  auto before = run_on(host, lr::get_rtsp_player_session_count(url));
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, 0);
  auto published = run_on(host, lr::wait_for_rtsp_stream_ready(url, 3000));
  ASSERT_TRUE(published && *published == true) << (published ? published->dump() : published.error());

  auto probe = std::async(std::launch::async, [&] {
    return capture::testing::run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+3",
                              "-show_entries", "stream=codec_name", "-of", "csv=p=0", url});
  });
  auto ready = run_on(host, lr::wait_for_rtsp_player_ready(url, 5000));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, true);
  EXPECT_EQ(probe.get(), 0);
  auto stopped = run_on(host, lr::stop_mirroring(host, *host.streaming));
  ASSERT_TRUE(stopped) << stopped.error();
  auto after = run_on(host, lr::wait_for_rtsp_player_ready(url, 200));
  ASSERT_FALSE(after);  // the server is gone: the connect error at the deadline
  EXPECT_TRUE(after.error().starts_with("timed out waiting for rtsp player to connect: " + url + " (connect "))
      << after.error();

  // The stop's snapshot files, without the API secret.
  const fs::path logs = home_->path / "state";
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(logs)) {
    if (!e.path().filename().string().starts_with("rtsp_debug_snapshot_")) continue;
    ++files;
    std::ifstream in(e.path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find(rtsp::zlm_api_secret()), std::string::npos);
    EXPECT_NE(text.find("\"metrics_available\": false"), std::string::npos);
  }
  EXPECT_GE(files, 2);
}

TEST_F(Mirroring, AFailedModeRecoversIntoTheNextOne) {
  SKIP_WHERE_NATIVE_MODES_CANNOT_START_IN_TIME();
  fail_native(false);  // mode 1 is the real native H.264 bridge
  LabHost host;
  auto started = run_on(host, lr::start_mirroring_inner(host, "rtsp://127.0.0.1:8554/live/chain",
                                                        *lr::read_mirror_config(small())));
  ASSERT_TRUE(started) << started.error();
  std::string backends;
  const auto states = sender_states(host, &backends);
  // The preflight's own "preparing" comes first.
  EXPECT_EQ(states, (std::vector<std::string>{"preparing", "preparing", "preparing", "handshaking", "recovering",
                                              "preparing", "streaming"}))
      << ::testing::PrintToString(states) << backends;
  EXPECT_EQ(**host.streaming->active_backend.lock(), "native_h264_publish");
  EXPECT_TRUE(run_on(host, lr::stop_mirroring_inner(host)));
  EXPECT_TRUE(live_children().empty());
}

TEST_F(Mirroring, WithoutFfmpegTheLastModesSpawnErrorIsTheAnswer) {
  fail_native();
  test_support::TempDir empty("no-ffmpeg");
  path_ = std::getenv("PATH");
  ::setenv("PATH", empty.path.c_str(), 1);
  LabHost host;
  auto r = run_on(host, lr::start_legacy_rtsp_mirroring(host, *host.streaming, "rtsp://127.0.0.1:8554/live/none",
                                                        *lr::read_mirror_config(small())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to start bundled ffmpeg for mode legacy_avfoundation: No such file or directory (os error 2)");
  EXPECT_EQ(sender_states(host).back(), "failed");
  EXPECT_TRUE(live_children().empty());
}

TEST_F(Mirroring, AStopDuringTheStartsWaitLeavesNoChild) {
  fail_native();
  LabHost host;
  auto start = asio::co_spawn(host.executor(),
                              lr::start_legacy_rtsp_mirroring(host, *host.streaming, "rtsp://127.0.0.1:8554/live/cut",
                                                              *lr::read_mirror_config(small())),
                              asio::use_future);
  // Wait until a mode's ffmpeg has been started and the start sleeps on it.
  bool seen = false;
  const auto give_up = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(4));
  while (!seen && std::chrono::steady_clock::now() < give_up) {
    for (auto& e : host.events())
      if (e.name == "ffmpeg-log" && common::plain_json(e.payload).get<std::string>().find("rawvideo -> ffmpeg x264") != std::string::npos)
        seen = true;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen);
  std::this_thread::sleep_for(200ms);
  const auto during = live_children();
  EXPECT_GE(during.size(), 2u);  // the media server and ffmpeg
  auto stopped = run_on(host, lr::stop_mirroring_inner(host));
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  auto result = start.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), lr::kStartCancelled);
  for (int i = 0; i < 100 && !live_children().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(live_children().empty());
  for (pid_t p : during) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string st;  // getline: the read of a process that is just ending fails, it does not throw
    std::getline(in, st);
    EXPECT_TRUE(st.empty() || st.find(") Z") != std::string::npos) << "still running: " << p;
  }
}

TEST_F(Mirroring, ARepeatedStartIsAnError) {
  LabHost host;
  host.streaming->start_in_progress = true;
  auto r = run_on(host, lr::start_mirroring(host, *host.streaming, "rtsp://127.0.0.1:8554/live/x", small()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rtsp://127.0.0.1:8554/live/x"), std::string::npos);
  EXPECT_EQ(host.count("rtsp-sender-state"), 0u);
  EXPECT_EQ(host.count("ffmpeg-log"), 1u);
  EXPECT_TRUE(host.streaming->start_in_progress);  // the running start keeps its guard
}

namespace {

// A media server of ours that a crashed run left behind: the same program,
// ports and API secret, but not the one this start launches.
std::shared_ptr<common::process::Child> leftover_media_server(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.ini") << "[api]\nsecret=" << rtsp::zlm_api_secret()
                                    << "\n[http]\nip=127.0.0.1\nport=39345\n[rtsp]\nport=8554\n";
  auto c = common::process::Child::spawn({lr::media_server_program().string(), "-c", (dir / "config.ini").string(),
                                          "--log-dir", (dir / "log").string()});
  EXPECT_TRUE(c) << c.error();
  // Ended with the case's last handle, however the case ends.
  auto child = std::shared_ptr<common::process::Child>(new common::process::Child(std::move(*c)),
                                                       [](common::process::Child* c) {
                                                         c->kill();
                                                         delete c;
                                                       });
  for (int i = 0; i < 200 && !rtsp::zlm_api_get(rtsp::media_list_path(std::nullopt)); ++i)
    std::this_thread::sleep_for(50ms);
  return child;
}

std::string own_command_name() {
  std::ifstream in("/proc/self/comm");
  std::string s{std::istreambuf_iterator<char>(in), {}};
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

TEST_F(Mirroring, APortHeldByAnotherServerFailsTheStartNamingTheHolder) {
  fail_native();
  asio::io_context io;
  const std::string self = own_command_name() + " (pid " + std::to_string(::getpid()) + ")";
  struct Taken {
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<common::process::Child> leftover;
    std::string error;
  };
  const auto listen_on = [&](std::uint16_t port) {
    return std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  };
  struct Case {
    std::string name;
    std::function<Taken()> take;
  } cases[] = {
      {"another program on the RTSP port",
       [&] { return Taken{listen_on(8554), nullptr, "TCP port 8554 for RTSP is already in use by " + self}; }},
      {"another program on the API port",
       [&] {
         return Taken{listen_on(rtsp::kZlmApiPort), nullptr,
                      "TCP port 39345 for the media server API is already in use by " + self};
       }},
      {"our media server left over from a crash",
       [&] {
         auto c = leftover_media_server(home_->path / "leftover");
         return Taken{nullptr, c, "TCP port 8554 for RTSP is already in use by MediaServer (pid " + std::to_string(c->pid()) + ")"};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = c.take();
    LabHost host;
    auto r = run_on(host, lr::start_legacy_rtsp_mirroring(host, *host.streaming, "rtsp://127.0.0.1:8554/live/taken",
                                                          *lr::read_mirror_config(small())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), taken.error);
    EXPECT_EQ(sender_states(host), std::vector<std::string>{"preparing"});  // no mode was tried
    EXPECT_FALSE(**host.streaming->media_server_child.lock());
    if (taken.leftover) {
      EXPECT_EQ(live_children(), std::vector<pid_t>{taken.leftover->pid()});  // ours was not started
      taken.leftover->kill();
    }
    EXPECT_TRUE(live_children().empty());
  }
}

TEST_F(Mirroring, AHungFfmpegFailsTheStartWithinItsLimit) {
  fail_native();
  // Only ffmpeg's own capture is tried, with an ffmpeg that never publishes.
  lr::native_modes().validate_input = [](const lr::MirrorConfig&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the test asks for ffmpeg's capture"));
  };
  lr::native_modes().ffmpeg_command = [](lr::RtspVideoStartupMode, const std::string&, const lr::MirrorConfig&,
                                         std::optional<int>) {
    return std::vector<std::string>{"sleep", "600"};
  };
  LabHost host;
  const auto began = std::chrono::steady_clock::now();
  auto r = run_on(host, lr::start_legacy_rtsp_mirroring(host, *host.streaming, "rtsp://127.0.0.1:8554/live/hung",
                                                        *lr::read_mirror_config(small())));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "mode legacy_avfoundation published nothing: rtsp://127.0.0.1:8554/live/hung did not appear on the media "
            "server within 8000 ms");
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(sender_states(host).back(), "failed");
  EXPECT_TRUE(live_children().empty());
}
