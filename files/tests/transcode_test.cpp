// Video transcoding: the argument lists and parsers as pure functions, then
// whole tasks with Debian's ffmpeg on small lavfi clips in a temp folder, and
// a scripted stand-in for ffmpeg where exact output lines matter.
#include "files/transcode.hpp"

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "core/lifecycle.hpp"
#include "core/service_set.hpp"
#include "core/tests/fake_host.hpp"
#include "tests/support/file_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Json;
using core::fakes::FakeHost;
using testing::HasSubstr;
using transcode::TranscodeOptions;
using V = std::vector<std::string>;

const std::string kScale1080 = "scale='trunc(min(iw,1920)/2)*2':'trunc(min(ih,1080)/2)*2'";
const std::string kScale4k = "scale='trunc(min(iw,3840)/2)*2':'trunc(min(ih,2160)/2)*2'";
const std::string kScale720 = "scale='trunc(min(iw,1280)/2)*2':'trunc(min(ih,720)/2)*2'";
const std::string kToneMap =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

TranscodeOptions options(std::string input, std::string dir, std::string format, std::string resolution,
                         bool hdr = false, std::string quality = "high") {
  return {std::move(input), std::move(dir), std::move(format), std::move(resolution), std::move(quality), hdr};
}

// ------------------------------------------------------------------ pure functions

TEST(TranscodeArgs, ArgumentListsForEachOptionCombination) {
  const V h264_audio = {"-c:v", "libx264", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k", "-ar", "44100",
                        "-ac", "2"};
  auto join = [](std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const V head = {"-y", "-hwaccel", "auto", "-i", "/in/a.mov"};
  const V tail = {"-profile:v", "main", "-pix_fmt", "yuv420p", "/out/x"};
  struct Case {
    const char* what;
    TranscodeOptions o;
    V expected;
  };
  const Case cases[] = {
      {"mp4, 1080p, no HDR", options("/in/a.mov", "/out", "mp4", "1080p"),
       join({head, h264_audio, {"-vf", kScale1080, "-r", "30", "-b:v", "4000k", "-maxrate", "5000k", "-bufsize",
                                "5000k", "-movflags", "+faststart"},
             tail})},
      {"mp4, 4k, HDR: the tone map, a comma, the 4k scale", options("/in/a.mov", "/out", "mp4", "4k", true),
       join({head, h264_audio, {"-vf", kToneMap + "," + kScale4k, "-r", "30", "-b:v", "12000k", "-maxrate", "15000k",
                                "-bufsize", "15000k", "-movflags", "+faststart"},
             tail})},
      {"mov, 720p", options("/in/a.mov", "/out", "mov", "720p"),
       join({head, h264_audio, {"-vf", kScale720, "-r", "30", "-b:v", "2000k", "-maxrate", "2500k", "-bufsize",
                                "2500k", "-movflags", "+faststart"},
             tail})},
      {"mkv: the H.264 arguments without -movflags", options("/in/a.mov", "/out", "mkv", "720p"),
       join({head, h264_audio,
             {"-vf", kScale720, "-r", "30", "-b:v", "2000k", "-maxrate", "2500k", "-bufsize", "2500k"}, tail})},
      {"2k: no scale filter, no -vf without HDR, 5000k and 6000k", options("/in/a.mov", "/out", "mp4", "2k"),
       join({head, h264_audio,
             {"-r", "30", "-b:v", "5000k", "-maxrate", "6000k", "-bufsize", "6000k", "-movflags", "+faststart"},
             tail})},
      {"resolution compared case-sensitively", options("/in/a.mov", "/out", "mkv", "1080P", true),
       join({head, h264_audio,
             {"-vf", kToneMap, "-r", "30", "-b:v", "5000k", "-maxrate", "6000k", "-bufsize", "6000k"}, tail})},
      {"MP4 in upper case gets no H.264 arguments", options("/in/a.mov", "/out", "MP4", "1080p"),
       join({head, {"-vf", kScale1080, "-r", "30", "/out/x"}})},
      {"webm: ffmpeg's own choice, filters still apply", options("/in/a.mov", "/out", "webm", "4k", true),
       join({head, {"-vf", kToneMap + "," + kScale4k, "-r", "30", "/out/x"}})},
      {"webm without filters", options("/in/a.mov", "/out", "webm", "source"), join({head, {"-r", "30", "/out/x"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(transcode::ffmpeg_args(c.o, "/out/x"), c.expected) << c.what;

  // quality selects nothing.
  EXPECT_EQ(transcode::ffmpeg_args(options("/in/a.mov", "/out", "mp4", "720p", false, "low"), "/o"),
            transcode::ffmpeg_args(options("/in/a.mov", "/out", "mp4", "720p", false, "best"), "/o"));

  // Paths that ffmpeg would take for options.
  auto dashed = transcode::ffmpeg_args(options("-i.mp4", "-out", "webm", "x"), "-out/-i_transcoded.webm");
  EXPECT_EQ(dashed, (V{"-y", "-hwaccel", "auto", "-i", "./-i.mp4", "-r", "30", "./-out/-i_transcoded.webm"}));
  EXPECT_EQ(transcode::path_argument("a-b"), "a-b");
  EXPECT_EQ(transcode::path_argument("/-x"), "/-x");
  EXPECT_EQ(transcode::path_argument("-"), "./-");
}

TEST(TranscodeArgs, OutputPathsFromTheInputsStem) {
  struct Case {
    std::string input, dir, format, expected;
  };
  const Case cases[] = {
      {"/Movies/trip.2023.mkv", "/out", "mp4", "/out/trip.2023_transcoded.mp4"},
      {"/tmp/clip", "/out", "mp4", "/out/clip_transcoded.mp4"},
      {"/tmp/\xff\xfe.mkv", "/out", "mp4", "/out/output_transcoded.mp4"},
      {"/tmp/.hidden", "/out/", "mkv", "/out/.hidden_transcoded.mkv"},
      {"/tmp/name.", "/out", "mov", "/out/name_transcoded.mov"},
      {"/tmp/folder/", "/out", "mp4", "/out/folder_transcoded.mp4"},
      {"/tmp/folder/.", "/out", "mp4", "/out/folder_transcoded.mp4"},
      {"/tmp/..", "/out", "mp4", "/out/output_transcoded.mp4"},
      {"/", "/out", "mp4", "/out/output_transcoded.mp4"},
      {"", "/out", "mp4", "/out/output_transcoded.mp4"},
      {"clip.mp4", "", "webm", "clip_transcoded.webm"},
      {"/a/影片.mp4", "相册", "mp4", "相册/影片_transcoded.mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transcode::output_path(options(c.input, c.dir, c.format, "720p")), c.expected) << c.input;
}

TEST(TranscodeArgs, DurationsPositionsAndPercents) {
  EXPECT_DOUBLE_EQ(transcode::probe_duration("Input #0\n  Duration: 00:01:40.00, start: 0.0\n"), 100.0);
  EXPECT_DOUBLE_EQ(transcode::probe_duration("Duration: 01:02:03.5 Duration: 00:00:01.00"), 3723.5);
  EXPECT_DOUBLE_EQ(transcode::probe_duration("  Duration: N/A, start: 0 Duration: 00:00:07.25"), 7.25);
  for (const char* none : {"Duration: N/A, bitrate: N/A", "Duration: 0:00:05.00", "Duration: 00:00:05", "",
                           "duration: 00:00:05.00", "Duration:00:00:05.00"})
    EXPECT_EQ(transcode::probe_duration(none), 0.0) << none;

  EXPECT_EQ(transcode::progress_position("frame=  10 fps=0.0 q=0.0 size=0kB time=00:00:25.00 bitrate=N/A"), 25.0);
  EXPECT_EQ(transcode::progress_position("time=N/A bitrate=N/A"), std::nullopt);
  EXPECT_EQ(transcode::progress_position("time=-577014:32:22.77"), std::nullopt);
  EXPECT_EQ(transcode::progress_position("time=N/A x time=00:00:02.5"), 2.5);

  EXPECT_EQ(transcode::progress_percent(25.0, 100.0), 25);
  EXPECT_EQ(transcode::progress_percent(99.99, 100.0), 99);
  EXPECT_EQ(transcode::progress_percent(105.0, 100.0), 99);
  EXPECT_EQ(transcode::progress_percent(1e9, 100.0), 99);
  EXPECT_EQ(transcode::progress_percent(0.0, 100.0), 0);
  EXPECT_EQ(transcode::progress_percent(0.5, 100.0), 0);
  EXPECT_EQ(transcode::progress_percent(std::nan(""), 100.0), 0);
}

TEST(TranscodeArgs, OptionsReaderAndDebugForm) {
  const Json full = {{"input_path", "/in/a \"b\".mov"}, {"output_dir", "/out"}, {"format", "mp4"},
                     {"resolution", "720p"}, {"quality", "high"}, {"hdr_to_sdr", true}, {"extra", 1}};
  auto o = transcode::read_transcode_options(full);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->input_path, "/in/a \"b\".mov");
  EXPECT_TRUE(o->hdr_to_sdr);
  EXPECT_EQ(transcode::debug_form(*o),
            "TranscodeOptions { input_path: \"/in/a \\\"b\\\".mov\", output_dir: \"/out\", format: \"mp4\", "
            "resolution: \"720p\", quality: \"high\", hdr_to_sdr: true }");

  auto array = transcode::read_transcode_options(Json::array({"/in", "/out", "mkv", "4k", "q", false}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->format, "mkv");
  EXPECT_FALSE(array->hdr_to_sdr);

  auto without = [&](std::initializer_list<const char*> keys) {
    Json j = full;
    for (auto k : keys) j.erase(k);
    return transcode::read_transcode_options(j).error();
  };
  EXPECT_EQ(without({"quality", "output_dir"}), "missing field `output_dir`");
  EXPECT_EQ(without({"hdr_to_sdr"}), "missing field `hdr_to_sdr`");
  auto with = [&](const char* key, Json v) {
    Json j = full;
    j[key] = std::move(v);
    return transcode::read_transcode_options(j).error();
  };
  EXPECT_EQ(with("hdr_to_sdr", nullptr), "invalid type: null, expected a boolean");
  EXPECT_EQ(with("hdr_to_sdr", "true"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(with("format", 4), "invalid type: integer `4`, expected a string");
  EXPECT_EQ(with("quality", nullptr), "invalid type: null, expected a string");
  EXPECT_EQ(transcode::read_transcode_options(Json::array({"/in", "/out"})).error(),
            "invalid length 2, expected struct TranscodeOptions with 6 elements");
  EXPECT_EQ(transcode::read_transcode_options(Json::array({"/in", "/out", "mkv", "4k", "q", false, 1})).error(),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(transcode::read_transcode_options("x").error(), "invalid type: string \"x\", expected struct TranscodeOptions");
}

// ------------------------------------------------------------------ whole tasks

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("transcode") {}
};

using test_support::read_file;
using test_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

common::process::Completed run_tool(std::vector<std::string> argv) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, common::process::run(std::move(argv)), boost::asio::use_future);
  io.run();
  auto r = f.get();
  EXPECT_TRUE(r) << r.error();
  return r ? *r : common::process::Completed{};
}

// A lavfi test picture with a sine tone, encoded quickly.
void make_clip(const fs::path& out, const std::string& video, double seconds, V extra = {}) {
  V argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", video,
            "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-shortest",
            "-c:v", "libx264", "-preset", "ultrafast"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  auto r = run_tool(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

Json probe(const fs::path& file) {
  auto r = run_tool({"ffprobe", "-v", "error", "-show_entries",
                     "stream=codec_type,codec_name,profile,width,height,pix_fmt,sample_rate,channels,"
                     "r_frame_rate,color_transfer",
                     "-of", "json", file.string()});
  return Json::parse(r.out, nullptr, false);
}

Json stream_of(const Json& probed, const std::string& type) {
  if (probed.is_object() && probed.contains("streams"))
    for (const auto& s : probed["streams"])
      if (s.value("codec_type", "") == type) return s;
  return nullptr;
}

struct Lines {
  std::mutex mutex;
  std::vector<std::pair<common::logging::Level, std::string>> lines;
  Lines() {
    common::logging::set_sink([this](common::logging::Level level, std::string_view target, std::string_view m) {
      if (target != transcode::kTarget) return;
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(m));
    });
  }
  ~Lines() { common::logging::set_sink({}); }
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, m] : lines)
      if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
  }
  std::vector<std::string> at(common::logging::Level want) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, m] : lines)
      if (level == want) out.push_back(m);
    return out;
  }
};

struct Transcode : testing::Test {
  Lines log;  // the task's lines, kept from the test's output
  FakeHost host;
  TempDir dir;
  transcode::TranscodeState& state = host.state<transcode::TranscodeState>();

  common::Outcome start(const std::string& id, const TranscodeOptions& o) {
    auto f = boost::asio::co_spawn(host.executor(), transcode::start_transcode_task(host, state, id, o),
                                   boost::asio::use_future);
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "start did not answer";
      return std::unexpected(std::string("no answer"));
    }
    return f.get();
  }

  // The task's events, payloads as plain JSON.
  std::vector<Json> events(const std::string& id) {
    std::vector<Json> out;
    for (auto& e : host.events()) {
      if (e.name != transcode::kEvent) continue;
      auto p = common::plain_json(e.payload);
      if (p["id"] == id) out.push_back(p);
    }
    return out;
  }
  static bool final_event(const Json& e) { return e["status"] != "processing"; }

  // Waits for the task's final event; returns all its events.
  std::vector<Json> until_end(const std::string& id, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = events(id);
      if (!e.empty() && final_event(e.back())) {
        std::this_thread::sleep_for(100ms);  // nothing may follow it
        return events(id);
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << id << ": no final event";
    return events(id);
  }

  bool until(const std::function<bool()>& ok, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static void expect_one_final(const std::vector<Json>& e, const std::string& status, int progress) {
    ASSERT_FALSE(e.empty());
    std::size_t finals = 0;
    for (auto& x : e) finals += final_event(x);
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(e.back()["status"], status);
    EXPECT_EQ(e.back()["progress"], progress);
  }
  static std::vector<int> processing(const std::vector<Json>& e) {
    std::vector<int> out;
    for (auto& x : e)
      if (x["status"] == "processing") out.push_back(x["progress"].get<int>());
    return out;
  }
};

TEST_F(Transcode, AFiveSecondClipConvertsWithRisingProgressAndOneCompletion) {
  const auto input = dir.path / "clip.mkv";
  make_clip(input, "testsrc=duration=5:size=1282x722:rate=25", 5);
  const auto out = dir.path / "out";
  fs::create_directory(out);

  auto r = start("job-1", options(input.string(), out.string(), "mp4", "720p"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto e = until_end("job-1");
  expect_one_final(e, "completed", 100);
  const auto p = processing(e);
  ASSERT_FALSE(p.empty()) << "no progress events";
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_LE(p.back(), 99);
  for (auto& x : e) EXPECT_EQ(x["id"], "job-1");

  // The declared key order reaches the interface.
  auto raw = host.events();
  ASSERT_FALSE(raw.empty());
  ASSERT_TRUE(common::is_json_text(raw.back().payload));
  EXPECT_EQ(common::json_text_of(raw.back().payload), R"({"id":"job-1","progress":100,"status":"completed"})");

  // Only the result is left, under its final name.
  EXPECT_EQ(names_in(out), (std::set<std::string>{"clip_transcoded.mp4"}));
  const auto probed = probe(out / "clip_transcoded.mp4");
  const auto v = stream_of(probed, "video");
  const auto a = stream_of(probed, "audio");
  ASSERT_TRUE(v.is_object()) << probed.dump();
  ASSERT_TRUE(a.is_object()) << probed.dump();
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "Main");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], 1280);  // capped, both sides on their own
  EXPECT_EQ(v["height"], 720);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["profile"], "LC");
  EXPECT_EQ(a["sample_rate"], "44100");
  EXPECT_EQ(a["channels"], 2);

  EXPECT_THAT(log.with("Starting transcode task: job-1 with TranscodeOptions { input_path: "), testing::SizeIs(1));
  EXPECT_EQ(log.with("Using video encoder: "), V{"Using video encoder: libx264"});
  EXPECT_FALSE(log.with("[FFmpeg] ").empty());
  EXPECT_TRUE(log.with("time=").empty()) << "progress lines are not logged";
  EXPECT_TRUE(log.at(common::logging::Level::Error).empty());
}

TEST_F(Transcode, HdrToSdrRunsTheToneMapChain) {
  const auto input = dir.path / "hdr.mkv";
  make_clip(input, "testsrc=duration=1:size=320x240:rate=30", 1,
            {"-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
             "bt2020nc"});
  auto r = start("hdr", options(input.string(), dir.path.string(), "mkv", "1080p", true));
  ASSERT_TRUE(r) << r.error();
  expect_one_final(until_end("hdr"), "completed", 100);
  const auto v = stream_of(probe(dir.path / "hdr_transcoded.mkv"), "video");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["color_transfer"], "bt709");
  EXPECT_EQ(v["width"], 320);  // the scale filters never enlarge
}

TEST_F(Transcode, CancelMidWayLeavesNoPartialOutputAndKeepsAnEarlierFile) {
  const auto input = dir.path / "long.mkv";
  make_clip(input, "testsrc2=duration=60:size=640x360:rate=5", 60);
  const auto target = dir.path / "long_transcoded.mkv";
  write_file(target, "an earlier result");

  auto r = start("long", options(input.string(), dir.path.string(), "mkv", "source"));
  ASSERT_TRUE(r) << r.error();
  // A second start under the running identifier is refused and sends nothing.
  auto again = start("long", options(input.string(), dir.path.string(), "mkv", "source"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), transcode::kAlreadyRunning);

  ASSERT_TRUE(until([&] {
    auto p = processing(events("long"));
    return !p.empty() && p.back() >= 1;
  })) << "no progress";
  const auto seen = names_in(dir.path);
  EXPECT_EQ(seen.size(), 3u) << "the temporary file beside the target";
  EXPECT_TRUE(transcode::cancel_transcode_task(state, "long").has_value());
  auto e = until_end("long");
  expect_one_final(e, "cancelled", 0);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"long.mkv", "long_transcoded.mkv"}));
  EXPECT_EQ(read_file(target), "an earlier result");
  EXPECT_THAT(log.with("Cancelling transcode task "), testing::ElementsAre("Cancelling transcode task long"));
  EXPECT_THAT(log.with("Deleted incomplete transcode file: "), testing::SizeIs(1));

  // Cancelling again, or something unknown, answers null and sends nothing.
  const auto count = host.count(std::string(transcode::kEvent));
  EXPECT_TRUE(transcode::cancel_transcode_task(state, "long").value().is_null());
  EXPECT_TRUE(transcode::cancel_transcode_task(state, "nobody").value().is_null());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(host.count(std::string(transcode::kEvent)), count);

  // The ended task no longer holds its identifier.
  host.clear_events();
  write_file(dir.path / "bad.mp4", "not a video");
  auto next = start("long", options((dir.path / "bad.mp4").string(), dir.path.string(), "mp4", "720p"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(until_end("long").back()["status"], "error");
}

TEST_F(Transcode, ABadInputGivesTheErrorEventAndLeavesTheOutputPathAlone) {
  const auto input = dir.path / "broken.mp4";
  write_file(input, "this is no video at all");
  const auto target = dir.path / "broken_transcoded.mp4";
  write_file(target, "keep me");

  auto r = start("bad", options(input.string(), dir.path.string(), "mp4", "720p"));
  ASSERT_TRUE(r) << r.error();
  auto e = until_end("bad");
  expect_one_final(e, "error", 0);
  // ffmpeg's own reason reaches the page.
  EXPECT_TRUE(e.back()["error"].get<std::string>().starts_with("ffmpeg 转码失败（退出码 ")) << e.back();
  EXPECT_NE(e.back()["error"].get<std::string>().find("Invalid data found"), std::string::npos) << e.back();
  EXPECT_TRUE(processing(e).empty());  // no duration, no progress
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"broken.mp4", "broken_transcoded.mp4"}));

  // A folder passes the input check; ffmpeg then fails on it.
  fs::create_directory(dir.path / "folder");
  auto folder = start("folder", options((dir.path / "folder").string(), dir.path.string(), "mkv", "4k"));
  ASSERT_TRUE(folder) << folder.error();
  expect_one_final(until_end("folder"), "error", 0);
  EXPECT_FALSE(fs::exists(dir.path / "folder_transcoded.mkv"));
}

TEST_F(Transcode, AMissingInputIsRefusedWithoutATask) {
  auto r = start("none", options((dir.path / "nothing.mp4").string(), dir.path.string(), "mp4", "720p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "输入文件不存在");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events("none").empty());
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.tasks.count("none"), 0u);
}

TEST_F(Transcode, PathsThatBeginWithADashAreNotOptions) {
  make_clip(dir.path / "-clip.mkv", "testsrc=duration=1:size=160x120:rate=10", 1);
  fs::create_directory(dir.path / "-out");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path);
  auto r = start("dash", options("-clip.mkv", "-out", "mkv", "720p"));
  auto e = until_end("dash");
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  expect_one_final(e, "completed", 100);
  EXPECT_EQ(names_in(dir.path / "-out"), (std::set<std::string>{"-clip_transcoded.mkv"}));
  EXPECT_EQ(stream_of(probe(dir.path / "-out" / "-clip_transcoded.mkv"), "video")["codec_name"], "h264");
}

TEST_F(Transcode, AnFfmpegThatCannotStartGivesTheErrorEvent) {
  state.ffmpeg = (dir.path / "no-ffmpeg-here").string();
  write_file(dir.path / "in.mp4", "x");
  auto r = start("nostart", options((dir.path / "in.mp4").string(), dir.path.string(), "mp4", "720p"));
  ASSERT_TRUE(r) << r.error();
  auto e = until_end("nostart");
  EXPECT_EQ(e.size(), 1u);
  expect_one_final(e, "error", 0);
  EXPECT_EQ(log.at(common::logging::Level::Error),
            V{"Failed to spawn ffmpeg: No such file or directory (os error 2)"});
  EXPECT_EQ(e.back()["error"], "找不到 ffmpeg（" + state.ffmpeg + "），请先安装 ffmpeg");
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.mp4"}));

  // No ffmpeg on PATH at all.
  state.ffmpeg.clear();
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directory(dir.path / "empty-bin");
  ::setenv("PATH", (dir.path / "empty-bin").c_str(), 1);
  auto none = start("nopath", options((dir.path / "in.mp4").string(), dir.path.string(), "mp4", "720p"));
  auto n = until_end("nopath");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(none) << none.error();
  expect_one_final(n, "error", 0);
  EXPECT_EQ(n.back()["error"], "找不到 ffmpeg（ffmpeg），请先安装 ffmpeg");
}

// A stand-in for ffmpeg that prints what a test needs: the probe's
// "Duration" line, then the given error-output lines, writes the output file
// and ends with the given code.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& duration, const std::string& lines, int code,
                     double pause = 0) {
  const auto path = dir / "fake-ffmpeg";
  write_file(path, "#!/bin/sh\n"
                   "if [ \"$#\" -eq 2 ]; then printf '  Duration: " + duration + ", start: 0.0\\n' >&2; exit 1; fi\n"
                   "for last; do :; done\n"
                   "printf 'partial' > \"$last\"\n"
                   "printf '" + lines + "' >&2\n" +
                   (pause > 0 ? "exec sleep " + std::to_string(pause) : "exit " + std::to_string(code)) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_F(Transcode, EveryTimeLineSendsItsProgressCappedAt99) {
  state.ffmpeg = fake_ffmpeg(dir.path, "00:01:40.00",
                             "Stream mapping:\\nframe=1 time=00:00:25.00 x\\rtime=N/A\\rtime=00:01:39.99\\r"
                             "  size=1kB time=00:01:45.00\\r time=00:00:10.00\\n  done  \\n",
                             0)
                     .string();
  write_file(dir.path / "in.mp4", "x");
  auto r = start("fake", options((dir.path / "in.mp4").string(), dir.path.string(), "webm", "720p"));
  ASSERT_TRUE(r) << r.error();
  auto e = until_end("fake");
  expect_one_final(e, "completed", 100);
  EXPECT_EQ(processing(e), (std::vector<int>{25, 99, 99, 10}));  // no check that it grows
  EXPECT_EQ(read_file(dir.path / "in_transcoded.webm"), "partial");
  EXPECT_EQ(log.with("[FFmpeg]"), (V{"[FFmpeg] Stream mapping:", "[FFmpeg] done"}));
  EXPECT_TRUE(log.with("Using video encoder").empty());  // webm
}

TEST_F(Transcode, NoDurationMeansOnlyTheFinalEvent) {
  state.ffmpeg = fake_ffmpeg(dir.path, "N/A", "time=00:00:01.00\\rtime=00:00:02.00\\n", 0).string();
  write_file(dir.path / "in.mp4", "x");
  ASSERT_TRUE(start("nodur", options((dir.path / "in.mp4").string(), dir.path.string(), "mkv", "720p")));
  auto e = until_end("nodur");
  EXPECT_EQ(e.size(), 1u);
  expect_one_final(e, "completed", 100);
}

TEST_F(Transcode, ExitCodeOneRemovesWhatItWroteAndKeepsWhatWasThere) {
  state.ffmpeg = fake_ffmpeg(dir.path, "00:00:10.00", "time=00:00:05.00\\r", 1).string();
  write_file(dir.path / "in.mp4", "x");
  write_file(dir.path / "in_transcoded.mp4", "older");
  ASSERT_TRUE(start("fail", options((dir.path / "in.mp4").string(), dir.path.string(), "mp4", "720p")));
  auto e = until_end("fail");
  EXPECT_EQ(processing(e), std::vector<int>{50});
  expect_one_final(e, "error", 0);
  EXPECT_EQ(e.back()["error"], "ffmpeg 转码失败（退出码 1）");
  EXPECT_EQ(read_file(dir.path / "in_transcoded.mp4"), "older");
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"fake-ffmpeg", "in.mp4", "in_transcoded.mp4"}));
}

TEST_F(Transcode, ACancelBeforeAnyOutputIsServedAndTasksRunSideBySide) {
  state.ffmpeg = fake_ffmpeg(dir.path, "00:00:10.00", "", 0, 30).string();
  write_file(dir.path / "a.mp4", "x");
  write_file(dir.path / "b.mp4", "x");
  ASSERT_TRUE(start("a", options((dir.path / "a.mp4").string(), dir.path.string(), "mp4", "720p")));
  ASSERT_TRUE(start("b", options((dir.path / "b.mp4").string(), dir.path.string(), "mp4", "720p")));
  const auto t0 = std::chrono::steady_clock::now();
  transcode::cancel_transcode_task(state, "a");
  transcode::cancel_transcode_task(state, "b");
  expect_one_final(until_end("a"), "cancelled", 0);
  expect_one_final(until_end("b"), "cancelled", 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"a.mp4", "b.mp4", "fake-ffmpeg"}));
}

TEST_F(Transcode, TwoTasksNeverWriteOneOutputFile) {
  state.ffmpeg = fake_ffmpeg(dir.path, "00:00:10.00", "", 0, 30).string();
  write_file(dir.path / "a.mp4", "x");
  const auto other = dir.path / "other";
  std::filesystem::create_directory(other);
  ASSERT_TRUE(start("first", options((dir.path / "a.mp4").string(), dir.path.string(), "mp4", "720p")));
  // The same input added again writes the same output: refused, nothing started.
  auto second = start("second", options((dir.path / "a.mp4").string(), dir.path.string(), "mp4", "720p"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), transcode::kOutputBusy);
  EXPECT_TRUE(events("second").empty());
  // Into another folder it may run beside the first.
  ASSERT_TRUE(start("third", options((dir.path / "a.mp4").string(), other.string(), "mp4", "720p")));
  transcode::cancel_transcode_task(state, "first");
  transcode::cancel_transcode_task(state, "third");
  expect_one_final(until_end("first"), "cancelled", 0);
  expect_one_final(until_end("third"), "cancelled", 0);
  // Once the writer has ended, the output path is free again.
  ASSERT_TRUE(start("second", options((dir.path / "a.mp4").string(), dir.path.string(), "mp4", "720p")));
  transcode::cancel_transcode_task(state, "second");
  expect_one_final(until_end("second"), "cancelled", 0);
}

// A probe that never answers (an input that stalls ffmpeg) holds neither the
// start nor a cancel; the hung probe goes with the cancel.
TEST_F(Transcode, ACancelDuringAHungProbeIsNotLost) {
  const auto pid_file = dir.path / "probe.pid";
  const auto fake = dir.path / "hung-ffmpeg";
  write_file(fake, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 300\n");
  ::chmod(fake.c_str(), 0755);
  state.ffmpeg = fake.string();
  write_file(dir.path / "in.mp4", "x");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(start("hung", options((dir.path / "in.mp4").string(), dir.path.string(), "mp4", "720p")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A second start under the id is refused while the first waits on its probe.
  auto again = start("hung", options((dir.path / "in.mp4").string(), dir.path.string(), "mp4", "720p"));
  ASSERT_FALSE(again);
  ASSERT_TRUE(until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  pid_t probe = 0;
  std::ifstream(pid_file) >> probe;
  transcode::cancel_transcode_task(state, "hung");
  expect_one_final(until_end("hung", 30s), "cancelled", 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(until([&] { return ::kill(probe, 0) != 0; })) << "the hung probe still runs";
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"hung-ffmpeg", "in.mp4", "probe.pid"}));
}

TEST_F(Transcode, TemporariesOfAConversionThatDiedWithItsProcessGoAtTheNextStart) {
  // An id that no process has now: a child that has been reaped.
  auto child = common::process::Child::spawn({"true"});
  ASSERT_TRUE(child);
  const pid_t dead = child->pid();
  ASSERT_TRUE(child->wait_blocking());
  const std::string left = ".qv-" + std::to_string(dead) + "-0badf00d-in_transcoded.mp4";
  const std::string running = ".qv-1-0badf00d-in_transcoded.mp4";  // its writer still runs
  write_file(dir.path / left, "half");
  write_file(dir.path / running, "half");
  state.ffmpeg = fake_ffmpeg(dir.path, "00:00:10.00", "", 0).string();
  write_file(dir.path / "in.mp4", "x");
  ASSERT_TRUE(start("next", options((dir.path / "in.mp4").string(), dir.path.string(), "mp4", "720p")));
  expect_one_final(until_end("next"), "completed", 100);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{running, "fake-ffmpeg", "in.mp4", "in_transcoded.mp4"}));
}

// Quit ends every conversion that runs: each ffmpeg is gone, no temporary is
// left beside its output and each task tells the page it was cancelled.
TEST_F(Transcode, QuitCancelsEachConversionAndWaitsForItsRunner) {
  const auto fake = dir.path / "slow-ffmpeg";
  write_file(fake, "#!/bin/sh\n"
                   "if [ \"$#\" -eq 2 ]; then printf '  Duration: 00:00:10.00, start: 0.0\\n' >&2; exit 1; fi\n"
                   "for last; do :; done\n"
                   "printf 'partial' > \"$last\"\n"
                   "echo $$ >> '" + (dir.path / "pids").string() + "'\n"
                   "exec sleep 300\n");
  ::chmod(fake.c_str(), 0755);
  state.ffmpeg = fake.string();
  write_file(dir.path / "a.mp4", "x");
  write_file(dir.path / "b.mp4", "x");
  ASSERT_TRUE(start("a", options((dir.path / "a.mp4").string(), dir.path.string(), "mp4", "720p")));
  ASSERT_TRUE(start("b", options((dir.path / "b.mp4").string(), dir.path.string(), "mkv", "720p")));
  std::vector<pid_t> pids;
  ASSERT_TRUE(until([&] {
    pids.clear();
    std::ifstream in(dir.path / "pids");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids.size() == 2;
  }));
  EXPECT_EQ(names_in(dir.path).size(), 6u) << "two temporaries beside the inputs";

  const auto t0 = std::chrono::steady_clock::now();
  core::on_exit(host);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, core::kStopDeadline);
  EXPECT_EQ(state.runners->running(), 0u);
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "ffmpeg " << p << " still runs";
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"a.mp4", "b.mp4", "pids", "slow-ffmpeg"}));
  for (const char* id : {"a", "b"}) expect_one_final(events(id), "cancelled", 0);
}

}  // namespace
