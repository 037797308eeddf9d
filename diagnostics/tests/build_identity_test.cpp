#include "diagnostics/build_identity.hpp"
#include "diagnostics/session.hpp"

#include "common/json.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using diagnostics::testing::TempHome;
using nlohmann::json;

// Sets or clears environment variables for one test and puts them back after.
class Env {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class BuildIdentity : public TempHome {
 protected:
  void switch_file(const std::string& text) { write(log_dir / "debug_runtime_config.json", text); }
  Env env;
};

TEST_F(BuildIdentity, EnvironmentThenBuildValueTrimmed) {
  const struct {
    const char* env;
    std::optional<std::string_view> built;
    std::optional<std::string> expected;
  } cases[] = {
      {"  beta \t", std::nullopt, "beta"}, {"   ", std::nullopt, std::nullopt}, {nullptr, std::nullopt, std::nullopt},
      {nullptr, " 14523 ", "14523"},       {"", "14523", "14523"},             {"77", "14523", "77"},
      {"\xff\xfe", "14523", "14523"},  // not Unicode: the build value applies
  };
  for (const auto& c : cases) {
    env.set("QV_TEST_BUILD_VALUE", c.env);
    EXPECT_EQ(diagnostics::env_or_compiled("QV_TEST_BUILD_VALUE", c.built), c.expected) << (c.env ? c.env : "<unset>");
  }
  env.set("BUILD_CHANNEL", "  beta ");
  EXPECT_EQ(diagnostics::resolved_channel(), "beta");
  env.set("BUILD_CHANNEL", "  ");
  EXPECT_EQ(diagnostics::resolved_channel(), "official");
}

TEST_F(BuildIdentity, DebugModeFollowsTheVariableThenTheSwitch) {
  const struct {
    const char* mode;
    bool switch_on;
    const char* expected;
  } cases[] = {
      {"debug-local", true, "debug-local"},   {"debug-release", true, "debug-release"},
      {"Debug-local", false, "Debug-local"},  {"Debug-local", true, "runtime-debug"},
      {nullptr, false, "release"},            {nullptr, true, "runtime-debug"},
      {" custom ", false, "custom"},
  };
  for (const auto& c : cases) {
    env.set("QE_DEBUG_MODE", c.mode);
    switch_file(c.switch_on ? R"({"enabled": true})" : R"({"enabled": false})");
    EXPECT_EQ(diagnostics::resolved_debug_mode(), c.expected) << (c.mode ? c.mode : "<unset>") << c.switch_on;
  }
}

TEST_F(BuildIdentity, SwitchFileReading) {
  const struct {
    const char* text;
    bool enabled, verbose;
    std::optional<std::string> updated;
  } cases[] = {
      {R"({"enabled": true})", true, false, std::nullopt},
      {R"({"updated_at": "t", "other": 1, "native_webrtc_sender_verbose_logs": true, "enabled": true})", true, true, "t"},
      {R"([true, true, "t"])", true, true, "t"},
      {R"([true])", true, false, std::nullopt},
      {R"({"native_webrtc_sender_verbose_logs": true})", false, false, std::nullopt},  // no "enabled"
      {R"({"enabled": "yes"})", false, false, std::nullopt},
      {R"({"enabled": true, "enabled": true})", false, false, std::nullopt},
      {R"([true, true, "t", 4])", false, false, std::nullopt},
      {R"([])", false, false, std::nullopt},
      {"not json", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    switch_file(c.text);
    const auto got = diagnostics::read_runtime_debug_config();
    EXPECT_EQ(got.enabled, c.enabled) << c.text;
    EXPECT_EQ(got.native_webrtc_sender_verbose_logs, c.verbose) << c.text;
    EXPECT_EQ(got.updated_at, c.updated) << c.text;
  }
}

TEST_F(BuildIdentity, SetTheSwitchWritesBothValuesAndRefreshesTheSummary) {
  switch_file(R"({"enabled": true, "native_webrtc_sender_verbose_logs": false})");
  auto r = diagnostics::set_runtime_debug_enabled(false, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["enabled"], false);
  EXPECT_EQ((*r)["native_webrtc_sender_verbose_logs"], true);
  const auto at = (*r)["updated_at"].get<std::string>();
  const auto file = read(log_dir / "debug_runtime_config.json");
  EXPECT_EQ(file, "{\n  \"enabled\": false,\n  \"native_webrtc_sender_verbose_logs\": true,\n  \"updated_at\": \"" + at +
                      "\"\n}");
  auto summary = common::json::parse_strict(read(log_dir / "debug_session_latest.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["runtime_debug_sender_verbose_logs"], true);
  auto line = logged_with("[Debug Runtime]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].message, "[Debug Runtime][session:" + diagnostics::app_session_id() +
                                 "] runtime_debug_enabled=false sender_verbose_logs=true updated_at=" + at);
}

class Diagnostics : public BuildIdentity {
 protected:
  void SetUp() override {
    BuildIdentity::SetUp();
    for (auto v : {"QE_DEBUG_MODE", "BUILD_CHANNEL", "QE_VERBOSE_LOGGING", "GSTREAMER_ROOT_X86_64", "PKG_CONFIG"})
      env.set(v, nullptr);
  }
  nlohmann::ordered_json build() {
    auto d = diagnostics::build_debug_diagnostics();
    EXPECT_TRUE(d) << d.error();
    return d ? d->to_json() : nlohmann::ordered_json();
  }
};

// The whole record with nothing recorded yet, in its field order.
TEST_F(Diagnostics, GoldenRecordOfAFreshInstallation) {
  env.set("PKG_CONFIG", " /usr/bin/pkg-config ");
  const auto got = build();
  const auto exe = diagnostics::executable_path()->string();
  const auto res = diagnostics::resource_dir()->string();
  const auto dir = log_dir.string();
  const std::string expected = R"({
  "app_name": "青禾投屏",
  "version": "1.4.523",
  "identifier": "tv.brellin.tessaly.cast.pc",
  "session_id": ")" + diagnostics::app_session_id() + R"(",
  "channel": "official",
  "debug_mode": "release",
  "runtime_debug_enabled": false,
  "runtime_debug_sender_verbose_logs": false,
  "build_profile": "release",
  "log_level": "info",
  "log_dir": ")" + dir + R"(",
  "resource_dir": ")" + res + R"(",
  "executable_path": ")" + exe + R"(",
  "runtime_state": null,
  "has_abnormal_exit": false,
  "has_dump": false,
  "dump_file": null,
  "recent_failure": null,
  "gstreamer_root": null,
  "pkg_config": "/usr/bin/pkg-config",
  "path_entries": [
    {
      "label": "日志目录",
      "path": ")" + dir + R"(",
      "exists": true
    },
    {
      "label": "运行状态文件",
      "path": ")" + dir + R"(/runtime_state.json",
      "exists": false
    },
    {
      "label": "异常退出报告",
      "path": ")" + dir + R"(/last_abnormal_exit.json",
      "exists": false
    },
    {
      "label": "最新 dump 记录",
      "path": ")" + dir + R"(/crash_dump_latest.json",
      "exists": false
    },
    {
      "label": "程序可执行文件",
      "path": ")" + exe + R"(",
      "exists": true
    },
    {
      "label": "资源目录",
      "path": ")" + res + R"(",
      "exists": true
    }
  ]
})";
  EXPECT_EQ(got.dump(2), expected);

  ASSERT_TRUE(diagnostics::write_debug_session_summary());
  EXPECT_EQ(read(log_dir / "debug_session_latest.json"), expected);
}

TEST_F(Diagnostics, RecentFailureByFixedPriority) {
  const struct {
    const char* panic;
    const char* report;
    const char* dump;
    const char* source;
    const char* detail;
    std::optional<std::string> captured_at;
  } cases[] = {
      {R"({"message":"boom","location":"a.rs:1:2","captured_at":"p"})", R"({"reason":"r","detected_at":"d"})",
       R"({"dump_file":"x"})", "panic", "boom @ a.rs:1:2", "p"},
      {R"({"location":"a.rs:1:2"})", nullptr, nullptr, "panic", "未知 panic @ a.rs:1:2", std::nullopt},
      {R"({"message":"boom"})", nullptr, nullptr, "panic", "boom @ 未知位置", std::nullopt},
      {nullptr, R"({"reason":"previous_run_did_not_exit_cleanly","previous_state":{"status":"running"},"detected_at":"d"})",
       nullptr, "abnormal_exit", "reason=previous_run_did_not_exit_cleanly previous_status=running", "d"},
      {nullptr, R"({"reason":"r","previous_state":{}})", nullptr, "abnormal_exit", "reason=r previous_status=unknown",
       std::nullopt},
      {nullptr, "garbage", R"({"dump_file":"/d.dmp","captured_at":"c"})", "dump", "/d.dmp", "c"},
      {nullptr, nullptr, R"({"captured_at":"c"})", "dump", "未知 dump 文件", "c"},
  };
  for (const auto& c : cases) {
    for (auto name : {"panic_latest.json", "last_abnormal_exit.json", "crash_dump_latest.json"})
      std::filesystem::remove(log_dir / name);
    if (c.panic) write(log_dir / "panic_latest.json", c.panic);
    if (c.report) write(log_dir / "last_abnormal_exit.json", c.report);
    if (c.dump) write(log_dir / "crash_dump_latest.json", c.dump);
    const auto d = build();
    ASSERT_TRUE(d["recent_failure"].is_object()) << c.source;
    EXPECT_EQ(d["recent_failure"]["source"], c.source);
    EXPECT_EQ(d["recent_failure"]["detail"], c.detail);
    EXPECT_EQ(d["recent_failure"]["captured_at"],
              c.captured_at ? nlohmann::ordered_json(*c.captured_at) : nlohmann::ordered_json(nullptr));
    EXPECT_EQ(d["has_abnormal_exit"], c.report != nullptr);
  }
}

TEST_F(Diagnostics, LogLevelRule) {
  const struct {
    const char* verbose;
    bool switch_on;
    const char* level;
  } cases[] = {{"1", false, "debug"}, {"true", false, "info"}, {" 1 ", false, "info"}, {nullptr, true, "debug"}};
  for (const auto& c : cases) {
    env.set("QE_VERBOSE_LOGGING", c.verbose);
    switch_file(c.switch_on ? R"({"enabled":true})" : R"({"enabled":false})");
    const auto d = build();
    EXPECT_EQ(d["log_level"], c.level) << (c.verbose ? c.verbose : "<unset>");
    if (c.switch_on) { EXPECT_EQ(d["debug_mode"], "runtime-debug"); }
  }
}

TEST_F(Diagnostics, StartupLineAndStateSummary) {
  write(log_dir / "runtime_state.json", R"({"status":"running","session_id":"qe-x","pid":1,"note":null})");
  auto d = diagnostics::build_debug_diagnostics();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->runtime_state);
  EXPECT_EQ(d->runtime_state->status, "running");
  EXPECT_EQ(d->runtime_state->note, std::nullopt);
  EXPECT_EQ(d->runtime_state->updated_at, std::nullopt);
  d->executable_path.reset();
  d->path_entries.erase(d->path_entries.begin() + 4);
  const auto line = diagnostics::startup_diagnostics_line(*d);
  EXPECT_NE(line.find(" executable=unavailable abnormal_exit=false has_dump=false paths=[日志目录=ok, 运行状态文件=ok, "
                      "异常退出报告=missing, 最新 dump 记录=missing, 资源目录=ok]"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.starts_with("[Debug Startup][session:" + diagnostics::app_session_id() +
                               "] app=青禾投屏 version=1.4.523 identifier=tv.brellin.tessaly.cast.pc channel=official "
                               "mode=release profile=release log_level=info log_dir=" + log_dir.string() +
                               " resource_dir="))
      << line;

  diagnostics::log_startup_diagnostics();
  EXPECT_EQ(logged_with("[Debug Startup]").size(), 1u);
  ::unsetenv("HOME");
  diagnostics::log_startup_diagnostics();
  auto warn = logged_with("Failed to collect diagnostics: Failed to get log dir: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, common::logging::Level::Warn);
}

}  // namespace
