// Screenshots, previews and recordings against the fake adb.
#include "console/capture.hpp"
#include "console/recording.hpp"
#include "common/base64.hpp"

#include "console/tests/support.hpp"

#include <regex>

#include <csignal>
#include <ctime>
#include <sys/stat.h>

using namespace console;
using namespace console::testing;
using Json = nlohmann::json;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string kDev = "127.0.0.1:5555";
const std::string kCap = "/data/local/tmp/screen_cap.png";
const std::string kRec = "/data/local/tmp/screen_record.mp4";

fs::path fixture(const std::string& name) { return source_dir() / "console/tests/data" / name; }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string stamp_at(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

Json ok_rule(std::vector<std::string> prefix) { return {{"prefix", prefix}, {"exit", 0}}; }
Json pull_rule(const std::string& remote, const std::string& from) {
  return {{"prefix", {"-s", kDev, "pull", remote}}, {"pull_from", from}, {"stdout", "1 file pulled.\n"}};
}
Json fail_rule(std::vector<std::string> prefix, std::string out, std::string err) {
  return {{"prefix", prefix}, {"stdout", out}, {"stderr", err}, {"exit", 1}};
}

class Media : public ::testing::Test {
 protected:
  FakeAdb adb;
  fs::path dir = make_temp_dir("save");
  ~Media() override { fs::remove_all(dir); }
};

}  // namespace

TEST_F(Media, ScreenshotIntoAMissingNestedFolder) {
  adb.scenario({{"rules",
                 {ok_rule({"-s", kDev, "shell", "screencap"}), pull_rule(kCap, fixture("fixture.png")),
                  ok_rule({"-s", kDev, "shell", "rm"})}}});
  const fs::path folder = dir / "a/b/c";
  auto r = run(capture_screenshot(kDev, folder.string()));
  ASSERT_TRUE(r) << r.error();
  const fs::path saved = r->get<std::string>();
  EXPECT_EQ(saved.parent_path(), folder);
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex(R"(Screenshot_\d{8}_\d{6}\.png)")))
      << saved;
  EXPECT_EQ(read_file(saved), read_file(fixture("fixture.png")));
  EXPECT_EQ(entries(folder), std::vector<std::string>{saved.filename().string()});  // no temporary left

  const auto calls = adb.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-s", kDev, "shell", "screencap", "-p", kCap}));
  ASSERT_EQ(calls[1].size(), 5u);
  EXPECT_EQ(fs::path(calls[1][4]).parent_path(), folder);  // copied beside, then renamed
  EXPECT_EQ(calls[2], (std::vector<std::string>{"-s", kDev, "shell", "rm", kCap}));
}

TEST_F(Media, ScreenshotNeverReplacesAnEarlierFile) {
  adb.scenario({{"rules",
                 {ok_rule({"-s", kDev, "shell"}), pull_rule(kCap, fixture("fixture.png"))}}});
  // Taken names for this second and the next minute, longer than two
  // screenshots take on a loaded machine: the copies must go elsewhere.
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> taken;
  for (int i = 0; i < 60; ++i) {
    taken.push_back(dir / ("Screenshot_" + stamp_at(now + i) + ".png"));
    write_file(taken.back(), "earlier");
  }
  auto first = run(capture_screenshot(kDev, dir.string()));
  auto second = run(capture_screenshot(kDev, dir.string()));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& t : taken) {
    EXPECT_EQ(read_file(t), "earlier");
    EXPECT_NE(first->get<std::string>(), t.string());
  }
  EXPECT_TRUE(std::regex_match(fs::path(first->get<std::string>()).filename().string(),
                               std::regex(R"(Screenshot_\d{8}_\d{6}_\d+\.png)")));
  EXPECT_EQ(read_file(first->get<std::string>()), read_file(fixture("fixture.png")));
  EXPECT_EQ(read_file(second->get<std::string>()), read_file(fixture("fixture.png")));
}

TEST_F(Media, ScreenshotFailures) {
  write_file(dir / "a-file", "keep");
  struct Case {
    const char* what;
    Json rules;
    std::string save;
    std::string error;  // exact, or a prefix when it ends with "*"
    std::size_t calls;
  };
  const Case cases[] = {
      {"capture fails, empty stderr", {fail_rule({"-s", kDev, "shell", "screencap"}, "out\n", "")}, dir.string(),
       "Screenshot failed: ", 1},
      {"capture fails with stderr only reported",
       {fail_rule({"-s", kDev, "shell", "screencap"}, "out\n", "error: device offline\n")}, dir.string(),
       "Screenshot failed: error: device offline\n", 1},
      {"pull fails: both streams, no removal",
       {ok_rule({"-s", kDev, "shell", "screencap"}),
        fail_rule({"-s", kDev, "pull"}, "", "adb: error: failed to stat remote object: No such file\n")},
       dir.string(), "ADB Pull Failed. Stderr: adb: error: failed to stat remote object: No such file\n, Stdout: ", 2},
      {"save path is a file: left alone, the copy fails",
       {ok_rule({"-s", kDev, "shell", "screencap"}), pull_rule(kCap, fixture("fixture.png"))},
       (dir / "a-file").string(), "ADB Pull Failed. Stderr: *", 2},
      {"folder cannot be made", {ok_rule({"-s", kDev, "shell", "screencap"})}, (dir / "a-file/sub").string(),
       "Failed to create local directory: Not a directory (os error 20)", 1},
      {"save path read as an option", {}, "-x", "Invalid save path: it must not begin with \"-\"", 0},
  };
  for (const auto& c : cases) {
    adb.scenario({{"rules", c.rules}});
    auto r = run(capture_screenshot(kDev, c.save));
    ASSERT_FALSE(r) << c.what;
    if (c.error.back() == '*')
      EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(adb.calls().size(), c.calls) << c.what;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"a-file"}) << c.what;
    EXPECT_EQ(read_file(dir / "a-file"), "keep");
  }
}

namespace {

// Previews go to the system's temporary folder: a private one per test.
class Preview : public Media {
 protected:
  Preview() {
    const char* t = std::getenv("TMPDIR");
    saved_ = t ? t : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~Preview() override {
    EXPECT_EQ(cleanup->running(), 0u);  // each run's io ends with its clean-up
    if (saved_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved_.c_str(), 1);
  }
  std::shared_ptr<common::TaskGroup> cleanup = std::make_shared<common::TaskGroup>();
  std::string saved_;
};

}  // namespace

TEST_F(Preview, DataUrlOfAFreshCaptureAndNothingLeftBehind) {
  adb.scenario({{"rules",
                 {ok_rule({"-s", kDev, "shell"}),
                  {{"prefix", {"-s", kDev, "pull"}}, {"pull_from", fixture("fixture.png")}}}}});
  auto r = run(get_screen_preview(cleanup, kDev));  // returns once the clean-up has run too
  ASSERT_TRUE(r) << r.error();
  const std::string url = r->get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto png = common::base64::decode(url.substr(prefix.size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, read_file(fixture("fixture.png")));

  const auto calls = adb.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(calls[0][5], m, std::regex(R"(/data/local/tmp/preview_(\d+)\.png)"))) << calls[0][5];
  const std::string stamp = m[1];
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-s", kDev, "shell", "screencap", "-p", calls[0][5]}));
  EXPECT_EQ(calls[1][3], calls[0][5]);
  const fs::path local = calls[1][4];
  EXPECT_EQ(local.filename(), "qe_preview_" + stamp + ".png");
  // In a folder of its own under the temporary folder, not a fixed name there.
  EXPECT_EQ(local.parent_path().parent_path(), dir);
  EXPECT_TRUE(std::regex_match(local.parent_path().filename().string(), std::regex(R"(qe_preview_.{6})")));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"-s", kDev, "shell", "rm", calls[0][5]}));
  EXPECT_TRUE(entries(dir).empty());

  adb.scenario({{"rules", {ok_rule({"-s", kDev, "shell"}),
                           {{"prefix", {"-s", kDev, "pull"}}, {"pull_from", "/dev/null"}}}}});
  EXPECT_EQ(run(get_screen_preview(cleanup, kDev)), common::Outcome(prefix));
}

TEST_F(Preview, PrivateFolderWhileTheCopyRuns) {
  adb.scenario({{"rules",
                 {ok_rule({"-s", kDev, "shell"}),
                  {{"prefix", {"-s", kDev, "pull"}}, {"pull_from", fixture("fixture.png")}, {"sleep", 0.5}}}}});
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, get_screen_preview(cleanup, kDev), boost::asio::use_future);
  std::thread t([&] { io.run(); });
  std::optional<fs::path> seen;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator(dir)) seen = e.path();
  }
  ASSERT_TRUE(seen);
  struct stat st {};
  ASSERT_EQ(::stat(seen->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  t.join();
  EXPECT_TRUE(f.get());
}

TEST_F(Preview, Failures) {
  struct Case {
    const char* what;
    Json rules;
    std::string error;
    bool removed_remote;
  };
  const Case cases[] = {
      {"capture fails", {fail_rule({"-s", kDev, "shell", "screencap"}, "", "error: closed\n")},
       "Cap failed: error: closed\n", false},
      {"pull fails: the remote file is removed before the answer",
       {ok_rule({"-s", kDev, "shell"}), fail_rule({"-s", kDev, "pull"}, "x\n", "adb: error: no such file\n")},
       "Pull failed: adb: error: no such file\n", true},
  };
  for (const auto& c : cases) {
    adb.scenario({{"rules", c.rules}});
    auto r = run(get_screen_preview(cleanup, kDev));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    const auto calls = adb.calls();
    EXPECT_EQ(!calls.empty() && calls.back()[3] == "rm", c.removed_remote) << c.what;
    EXPECT_TRUE(entries(dir).empty()) << c.what;
  }
  ::setenv("ADB", dir.c_str(), 1);  // a folder: adb cannot start
  auto r = run(get_screen_preview(cleanup, kDev));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cap failed: Permission denied (os error 13)");
}

TEST(RecordingArgs, OptionsInTheirOrder) {
  using V = std::vector<std::string>;
  const V head{"-s", "D", "shell", "screenrecord", "--verbose"};
  auto with = [&](V tail) {
    V v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    v.push_back(kRec);
    return v;
  };
  struct Case {
    std::optional<std::string> size;
    std::optional<std::uint32_t> bit_rate, limit;
    V expected;
  };
  const Case cases[] = {
      {"1280x720", 8, std::nullopt, with({"--size", "1280x720", "--bit-rate", "8000000", "--time-limit", "180"})},
      {"", 0, 0, with({"--time-limit", "0"})},
      {std::nullopt, 4, 30, with({"--bit-rate", "4000000", "--time-limit", "30"})},
      {std::nullopt, 4294967295u, std::nullopt, with({"--bit-rate", "4294967295000000", "--time-limit", "180"})},
  };
  for (const auto& c : cases) EXPECT_EQ(recording_args("D", c.size, c.bit_rate, c.limit), c.expected);
}

TEST_F(Media, RecordingStartStopAndNoZombie) {
  adb.scenario({{"rules",
                 {{{"prefix", {"-s", kDev, "shell", "screenrecord"}}, {"sleep", 60}},
                  ok_rule({"-s", kDev, "shell", "pkill"}), pull_rule(kRec, fixture("fixture.mp4")),
                  ok_rule({"-s", kDev, "shell", "rm"})}}});
  ScreenRecordState state;
  auto started = run(start_screen_recording(state, kDev, std::string("1920x1080"), 6u, std::nullopt));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_null());
  ASSERT_TRUE(state.child);
  const pid_t pid = state.child->pid();
  EXPECT_EQ(::kill(pid, 0), 0);
  // The command does not wait for the recorder; the fake logs once it runs.
  for (int i = 0; i < 100 && adb.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto again = run(start_screen_recording(state, kDev, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Recording already in progress");
  EXPECT_EQ(state.child->pid(), pid);

  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = run(stop_screen_recording(state, kDev, (dir / "rec").string()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(stopped) << stopped.error();
  const fs::path saved = stopped->get<std::string>();
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex(R"(Record_\d{8}_\d{6}\.mp4)")));
  EXPECT_EQ(read_file(saved), read_file(fixture("fixture.mp4")));
  EXPECT_FALSE(state.child);
  EXPECT_NE(::kill(pid, 0), 0) << "the recorder's adb is still there (a zombie?)";

  const auto calls = adb.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-s", kDev, "shell", "screenrecord", "--verbose", "--size",
                                                "1920x1080", "--bit-rate", "6000000", "--time-limit", "180", kRec}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-s", kDev, "shell", "pkill", "-2", "screenrecord"}));
  EXPECT_EQ(calls[2][3], kRec);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"-s", kDev, "shell", "rm", kRec}));
}

TEST_F(Media, RecordingEdges) {
  ScreenRecordState state;
  // A size that would reach the TV's shell as more than a size.
  for (const char* size : {"1280x720; reboot", "1280", "x720", "-1x2"}) {
    auto r = run(start_screen_recording(state, kDev, std::string(size), std::nullopt, std::nullopt));
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), "Invalid size: expected WIDTHxHEIGHT, such as 1280x720");
  }
  EXPECT_TRUE(adb.calls().empty());

  // A recorder that ended by itself is still held until a stop.
  adb.scenario({{"rules", {ok_rule({"-s", kDev, "shell"}), pull_rule(kRec, fixture("fixture.mp4"))}}});
  ASSERT_TRUE(run(start_screen_recording(state, kDev, std::nullopt, std::nullopt, 1u)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto again = run(start_screen_recording(state, kDev, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Recording already in progress");
  auto stopped = run(stop_screen_recording(state, kDev, dir.string()));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(read_file(stopped->get<std::string>()), read_file(fixture("fixture.mp4")));

  // A stop without a recording still interrupts, waits and tries the copy.
  adb.scenario({{"rules", {ok_rule({"-s", kDev, "shell"}),
                           fail_rule({"-s", kDev, "pull"}, "", "adb: error: remote object does not exist\n")}}});
  auto nothing = run(stop_screen_recording(state, kDev, dir.string()));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "ADB Pull Failed. Stderr: adb: error: remote object does not exist\n, Stdout: ");
  EXPECT_EQ(adb.calls().size(), 2u);

  // adb that cannot start leaves the state empty.
  ::setenv("ADB", dir.c_str(), 1);
  auto failed = run(start_screen_recording(state, kDev, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to start recording: Permission denied (os error 13)");
  EXPECT_FALSE(state.child);
}
