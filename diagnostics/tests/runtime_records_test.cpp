#include "diagnostics/runtime_records.hpp"
#include "diagnostics/services.hpp"
#include "diagnostics/session.hpp"

#include "common/json.hpp"
#include "common/panic.hpp"
#include "core/commands.hpp"
#include "core/tests/fake_host.hpp"
#include "shell/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using diagnostics::testing::TempHome;
using nlohmann::json;

class RuntimeRecords : public TempHome {
 protected:
  json record(std::string_view name) {
    auto text = read(log_dir / name);
    auto v = common::json::parse_strict(text);
    EXPECT_TRUE(v) << name << ": " << text;
    return v ? *v : json();
  }
};

TEST_F(RuntimeRecords, StateRecordHasEveryKeyInByteOrderAndNoTrailingNewline) {
  diagnostics::write_runtime_state("running", "application_startup");
  const auto text = read(log_dir / "runtime_state.json");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\{\n  "extra": null,\n  "note": "application_startup",\n  "pid": \d+,\n  "session_id": "qe-[^"]+",\n  "status": "running",\n  "updated_at": "[^"]+"\n\}$)"))) << text;
  const auto at = record("runtime_state.json")["updated_at"].get<std::string>();
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)"))) << at;
}

TEST_F(RuntimeRecords, FirstStartWritesRunningAndNoReport) {
  diagnostics::detect_previous_abnormal_exit();
  diagnostics::install_panic_hook();
  diagnostics::write_runtime_state("running", "application_startup");
  EXPECT_EQ(record("runtime_state.json")["status"], "running");
  EXPECT_FALSE(exists(log_dir / "last_abnormal_exit.json"));
  EXPECT_TRUE(logged_with("abnormal exit").empty());
}

TEST_F(RuntimeRecords, OnlyAnExactRunningStateIsReported) {
  const struct {
    const char* state;
    bool reported;
  } cases[] = {
      {R"({"status":"running","pid":7,"session_id":"qe-old"})", true},
      {R"({"status":"clean_exit","note":"application_exit"})", false},
      {R"({"status":"panic"})", false},
      {R"({"status":"Running"})", false},
      {R"({"status":1})", false},
      {R"({"pid":1})", false},
      {R"({"status":"running")", false},  // cut short by a crash
      {"", false},
  };
  for (const auto& c : cases) {
    fs::remove(log_dir / "last_abnormal_exit.json");
    lines.clear();
    write(log_dir / "runtime_state.json", c.state);
    diagnostics::detect_previous_abnormal_exit();
    ASSERT_EQ(exists(log_dir / "last_abnormal_exit.json"), c.reported) << c.state;
    if (!c.reported) continue;
    auto report = record("last_abnormal_exit.json");
    EXPECT_EQ(report["previous_state"], json::parse(c.state));
    EXPECT_EQ(report["reason"], "previous_run_did_not_exit_cleanly");
    EXPECT_EQ(report["current_session_id"], diagnostics::app_session_id());
    auto errors = logged_with("[Runtime][session:");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, common::logging::Level::Error);
    EXPECT_EQ(errors[0].message, "[Runtime][session:" + diagnostics::app_session_id() +
                                     "] Detected previous abnormal exit. Report saved to " +
                                     (log_dir / "last_abnormal_exit.json").string());
  }
}

TEST_F(RuntimeRecords, CleanExitKeepsTheNoteAndDropsTheNativeFlag) {
  write(log_dir / "native_webrtc_running.flag", "1");
  diagnostics::mark_clean_exit("tray_quit");
  diagnostics::mark_clean_exit("application_exit");  // and again without the flag
  auto state = record("runtime_state.json");
  EXPECT_EQ(state["status"], "clean_exit");
  EXPECT_EQ(state["note"], "application_exit");
  EXPECT_FALSE(exists(log_dir / "native_webrtc_running.flag"));
}

TEST_F(RuntimeRecords, PanicOnANamedThreadIsRecordedAndTheThreadEnds) {
  diagnostics::install_panic_hook();
  std::thread worker([] {
    pthread_setname_np(pthread_self(), "qv-test-worker");
    diagnostics::run_guarded([] { throw std::runtime_error("index out of range"); });
  });
  worker.join();
  auto panic = record("panic_latest.json");
  EXPECT_EQ(panic["message"], "index out of range");
  EXPECT_EQ(panic["thread"], "qv-test-worker");
  EXPECT_EQ(panic["location"], "unknown");
  EXPECT_EQ(panic["session_id"], diagnostics::app_session_id());
  EXPECT_NE(panic["backtrace"].get<std::string>().find("0: "), std::string::npos);
  auto state = record("runtime_state.json");
  EXPECT_EQ(state["status"], "panic");
  EXPECT_EQ(state["note"], "panic_hook_captured");
  EXPECT_EQ(state["extra"], panic);
  auto line = logged_with("[Runtime Panic]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, common::logging::Level::Error);
  EXPECT_EQ(line[0].message, "[Runtime Panic][session:" + diagnostics::app_session_id() +
                                 "] message=index out of range location=unknown thread=qv-test-worker");
}

TEST_F(RuntimeRecords, UnnamedThreadAndNonTextPayload) {
  diagnostics::install_panic_hook();
  std::thread([] { diagnostics::run_guarded([] { throw 42; }); }).join();
  auto panic = record("panic_latest.json");
  EXPECT_EQ(panic["thread"], "unnamed");
  EXPECT_EQ(panic["message"], "unknown panic payload");
}

// The dispatcher's boundary: a command that throws is answered with an error,
// recorded, and the next command still runs.
TEST_F(RuntimeRecords, CommandThatThrowsIsRecordedAndAnswered) {
  diagnostics::install_panic_hook();
  core::fakes::FakeHost host;
  host.states.by_type.clear();  // the state lookup of the command now throws
  std::promise<common::Outcome> answer;
  ASSERT_TRUE(core::commands::dispatch(host, "cancel_feedback_log_upload", json::object(), false,
                                       [&](const common::Outcome& o) { answer.set_value(o); }));
  auto out = answer.get_future().get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("panicked"), std::string::npos) << out.error();
  auto panic = record("panic_latest.json");
  EXPECT_NE(panic["message"].get<std::string>().find("state not managed"), std::string::npos);
  EXPECT_EQ(panic["thread"], "main");

  std::promise<common::Outcome> second;
  ASSERT_TRUE(core::commands::dispatch(host, "log_message", json{{"msg", "still here"}}, false,
                                       [&](const common::Outcome& o) { second.set_value(o); }));
  EXPECT_TRUE(second.get_future().get());
}

// The async runtime's boundary: a task that throws is recorded, the worker goes on.
TEST_F(RuntimeRecords, TaskThatThrowsIsRecordedAndTheRuntimeGoesOn) {
  diagnostics::install_panic_hook();
  shell::Runtime runtime(2);
  auto wait_for_record = [&] {
    for (int i = 0; i < 200 && !exists(log_dir / "panic_latest.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto panic = record("panic_latest.json");
    std::filesystem::remove(log_dir / "panic_latest.json");
    return panic;
  };
  boost::asio::post(runtime.executor(), [] { throw std::logic_error("bad handler"); });
  auto handler = wait_for_record();
  EXPECT_EQ(handler["message"], "task failed: bad handler");
  EXPECT_EQ(handler["thread"], "unnamed");
  boost::asio::co_spawn(
      runtime.executor(), []() -> boost::asio::awaitable<void> { throw std::logic_error("bad task"); co_return; },
      common::panic::record_escaped);
  EXPECT_EQ(wait_for_record()["message"], "task failed: bad task");
  auto still = boost::asio::co_spawn(runtime.executor(), []() -> boost::asio::awaitable<int> { co_return 7; },
                                     boost::asio::use_future);
  EXPECT_EQ(still.get(), 7);
}

TEST_F(RuntimeRecords, CombinedReportFromEachRecord) {
  auto report = [&] {
    auto r = diagnostics::get_abnormal_exit_report();
    EXPECT_TRUE(r) << r.error();
    return r ? json(*r) : json();
  };
  auto nothing = report();
  EXPECT_EQ(nothing, json::parse(R"({"dump":null,"has_abnormal_exit":false,"has_crash_evidence":false,
                                     "has_dump":false,"has_panic":false,"panic":null})"));

  write(log_dir / "panic_latest.json", R"({"message":"boom","location":"a.cpp:1:2","captured_at":"t"})");
  auto only_panic = report();
  EXPECT_FALSE(only_panic["has_abnormal_exit"]);
  EXPECT_TRUE(only_panic["has_panic"]);
  EXPECT_TRUE(only_panic["has_crash_evidence"]);
  EXPECT_TRUE(only_panic["dump"].is_null());
  EXPECT_FALSE(only_panic.contains("report"));
  EXPECT_FALSE(only_panic.contains("report_path"));

  write(log_dir / "panic_latest.json", "");
  write(log_dir / "crash_dump_latest.json", R"({"dump_file":"/x.dmp","captured_at":"t"})");
  write(log_dir / "last_abnormal_exit.json", "not json at all");
  auto raw = report();
  EXPECT_FALSE(raw["has_panic"]);
  EXPECT_TRUE(raw["has_dump"]);
  EXPECT_TRUE(raw["has_crash_evidence"]);
  EXPECT_EQ(raw["dump"]["dump_file"], "/x.dmp");
  EXPECT_EQ(raw["report"], json({{"raw", "not json at all"}}));
  EXPECT_EQ(raw["report_path"], (log_dir / "last_abnormal_exit.json").string());

  fs::remove(log_dir / "last_abnormal_exit.json");
  fs::create_directory(log_dir / "last_abnormal_exit.json");  // present but unreadable as a file
  auto unreadable = diagnostics::get_abnormal_exit_report();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read abnormal exit report: ")) << unreadable.error();
}

TEST_F(RuntimeRecords, ClearRemovesTheThreeRecordsOnly) {
  EXPECT_EQ(diagnostics::clear_abnormal_exit_report(), common::Outcome(nullptr));  // none present
  diagnostics::write_runtime_state("running", "application_startup");
  for (auto name : {"last_abnormal_exit.json", "panic_latest.json", "crash_dump_latest.json"})
    write(log_dir / name, "{}");
  EXPECT_EQ(diagnostics::clear_abnormal_exit_report(), common::Outcome(nullptr));
  for (auto name : {"last_abnormal_exit.json", "panic_latest.json", "crash_dump_latest.json"})
    EXPECT_FALSE(exists(log_dir / name)) << name;
  EXPECT_TRUE(exists(log_dir / "runtime_state.json"));
}

TEST_F(RuntimeRecords, WithoutAHomeTheCommandsSaySo) {
  ::unsetenv("HOME");
  auto r = diagnostics::get_abnormal_exit_report();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to get log dir: ")) << r.error();
  diagnostics::write_runtime_state("running", "application_startup");  // quietly nothing
}

}  // namespace
