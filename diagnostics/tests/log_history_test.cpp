#include "diagnostics/log_history.hpp"
#include "diagnostics/services.hpp"

#include "core/log_sink.hpp"
#include "core/tests/fake_host.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using diagnostics::testing::TempHome;

std::string line(const std::string& level, const std::string& message, int second = 0) {
  return fmt::format("[2026-12-14][11:36:{:02d}][{}][quorvane_desktop] {}\n", second, level, message);
}

class LogHistory : public TempHome {
 protected:
  // Writes a log file with its modification time `age` seconds in the past.
  void log_file(const std::string& name, const std::string& text, int age) {
    write(log_dir / name, text);
    fs::last_write_time(log_dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  std::vector<diagnostics::DebugLogHistoryEntry> history(std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = diagnostics::recent_debug_log_history(log_dir, limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<diagnostics::DebugLogHistoryEntry>{};
  }
};

TEST_F(LogHistory, RecordsWithContinuationsAndLineEnds) {
  const std::string text =
      "stray line before any header\n" + line("INFO", "[Frontend][session:qe-1-pid2] first") +
      "  second line\r\nthird line\n" + line("WARN", "", 1) + "only continuation\n" +
      "[2026-12-14][11:36:02][ERROR][quorvane_desktop never closed\nits continuation\n" +
      line("DEBUG", "[session:] empty tag", 3) + line("INFO", "[session:qe-open no close", 4) +
      "[2026-12-14][11:36:05][INFO][t] last line without line feed\r";
  const auto entries = diagnostics::parse_log_text(text);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].timestamp, "2026-12-14T11:36:00");
  // The continuation text is trimmed as a whole, its inner lines are not.
  EXPECT_EQ(entries[0].message, "[Frontend][session:qe-1-pid2] first\nsecond line\nthird line");
  EXPECT_EQ(entries[0].session_id, "qe-1-pid2");
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].source, "frontend");
  EXPECT_EQ(entries[1].message, "only continuation");
  EXPECT_EQ(entries[1].level, "warn");
  EXPECT_EQ(entries[2].session_id, "");
  EXPECT_EQ(entries[3].session_id, std::nullopt);
  // The last line keeps its final carriage return (no line feed after it); trimming drops it.
  EXPECT_EQ(entries[4].message, "last line without line feed");
  // The key order is checked where the page receives it (core's reply-order table).
  EXPECT_EQ(nlohmann::json(diagnostics::parse_log_text(line("INFO", "x")).at(0).to_json()),
            nlohmann::json::parse(
                R"({"level":"info","message":"x","session_id":null,"source":"backend","timestamp":"2026-12-14T11:36:00"})"));
}

TEST_F(LogHistory, SourceClassification) {
  const std::pair<const char*, const char*> cases[] = {
      {"[ADB Sidecar][session:qe-1] adb devices", "sidecar"},
      {"[Frontend] ffmpeg exited", "sidecar"},
      {"[RTSP FFmpeg] frame", "sidecar"},
      {"MediaServer started", "sidecar"},
      {"[Global Error] oops", "frontend"},
      {"[Component Error] oops", "frontend"},
      {"[Debug Runtime] x", "runtime"},
      {"[Crash Recovery] x", "runtime"},
      {"Detected previous Abnormal Exit", "runtime"},
      {"[Runtime Panic] message=x", "runtime"},
      {"[RTSP] publisher up", "rtsp"},
      {"[Native WebRTC] nope", "webrtc"},
      {"[WebRTC Sender] x", "webrtc"},
      {"[TessalyService] up", "backend"},
      {"[frontend] lower case tag", "backend"},
  };
  for (const auto& [message, source] : cases) EXPECT_EQ(diagnostics::classify_source(message), source) << message;
}

TEST_F(LogHistory, NewestFileWithEntriesWinsAndLimitsApply) {
  std::string old_text, new_text;
  for (int i = 0; i < 1000; ++i) old_text += line("INFO", fmt::format("old {}", i), i % 60);
  for (int i = 0; i < 10; ++i) new_text += line("INFO", fmt::format("new {}", i), i);
  log_file("青禾投屏_2026-12-13_10-00-00.log", old_text, 100);
  log_file("青禾投屏.log", new_text, 0);
  auto newest = history(400);
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front().message, "new 0");

  // An empty newest file and one of unparsable lines are passed over.
  log_file("青禾投屏.log", "", 0);
  log_file("garbage.LOG", "nothing here\nat all\n", 1);
  auto older = history();
  ASSERT_EQ(older.size(), 400u);
  EXPECT_EQ(older.front().message, "old 600");
  EXPECT_EQ(older.back().message, "old 999");
  EXPECT_EQ(history(5000).size(), 1000u);
  std::string big;
  for (int i = 0; i < 2500; ++i) big += line("INFO", fmt::format("big {}", i));
  log_file("big.log", big, 0);
  EXPECT_EQ(history(5000).size(), 2000u);
  EXPECT_TRUE(history(0).empty());
}

TEST_F(LogHistory, ALineLoggedJustBeforeTheReadIsInTheHistory) {
  ::setenv("QE_RTSP_SMOKE_TEST", "1", 1);  // the file only
  auto sink = core::log_sink::install(log_dir, diagnostics::app_facts().product_name);
  for (int i = 0; i < 20; ++i) {
    const std::string text = fmt::format("just before the read {}", i);
    common::logging::info("quorvane_desktop", text);
    auto r = diagnostics::get_recent_debug_log_history(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back()["message"], text);
  }
  common::logging::set_flush({});
  ::unsetenv("QE_RTSP_SMOKE_TEST");
}

TEST_F(LogHistory, FailureTexts) {
  auto err = [&] {
    auto r = diagnostics::recent_debug_log_history(log_dir, std::nullopt);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error();
  };
  EXPECT_TRUE(err().starts_with("Failed to read app log dir " + log_dir.string() + ": "));
  write(log_dir / "runtime_state.json", "{}");
  EXPECT_EQ(err(), "当前没有找到可读取的日志文件");
  log_file("a.log", "no header\n", 10);
  log_file("b.log", "", 20);
  EXPECT_EQ(err(), "未找到可解析的应用日志文件，最后检查文件=" + (log_dir / "b.log").string());
  fs::create_directory(log_dir / "folder.log");  // newest: a folder cannot be read as text
  EXPECT_TRUE(err().starts_with("Failed to read app log file " + (log_dir / "folder.log").string() + ": ")) << err();
  fs::remove(log_dir / "folder.log");
  log_file("bad.log", line("INFO", "\xff\xfe"), 0);
  EXPECT_TRUE(err().starts_with("Failed to read app log file " + (log_dir / "bad.log").string() + ": ")) << err();
}

TEST_F(LogHistory, SaveViewWritesTheTextAndLogsIt) {
  const auto target = root / "exports/deep/view.txt";
  EXPECT_EQ(diagnostics::save_debug_log_view(target.string(), "line 1\nline 2"), common::Outcome(nullptr));
  EXPECT_EQ(read(target), "line 1\nline 2");
  EXPECT_EQ(logged_with("exported_live_debug_logs=" + target.string()).size(), 1u);
  write(root / "file", "x");
  auto r = diagnostics::save_debug_log_view((root / "file/sub/view.txt").string(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create debug log export dir: ")) << r.error();
}

TEST_F(LogHistory, DebugLogWindowIsMadeOnceThenBroughtBack) {
  core::fakes::FakeHost host;
  auto open = [&] {
    auto reply =
        boost::asio::co_spawn(host.executor(), diagnostics::create_debug_log_window(host), boost::asio::use_future);
    // This thread is the main thread the window is built on.
    while (reply.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) host.drain_main();
    return reply.get();
  };
  EXPECT_EQ(open(), common::Outcome(nullptr));
  EXPECT_EQ(open(), common::Outcome(nullptr));
  ASSERT_EQ(host.fake_windows.windows.size(), 1u);
  const auto& w = host.fake_windows.windows.at("debug-log-window");
  EXPECT_EQ(w.spec.url, "index.html#/debug-logs");
  EXPECT_EQ(w.spec.title, "统一实时日志");
  EXPECT_EQ(w.spec.width, 1220);
  EXPECT_EQ(w.spec.height, 860);
  EXPECT_EQ(w.spec.min_width, 920);
  EXPECT_EQ(w.spec.min_height, 640);
  EXPECT_TRUE(w.spec.center && w.spec.resizable && w.spec.title_bar_overlay && w.spec.hidden_title);
  EXPECT_EQ(w.requests, (std::vector<std::string>{"create", "show", "focus"}));
  host.fake_windows.windows.clear();
  host.fake_windows.refuse_create = "window refused";
  EXPECT_EQ(open(), common::Outcome(std::unexpected(std::string("window refused"))));
}

}  // namespace
