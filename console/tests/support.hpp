#pragma once
// Test support: the fake adb with its scenario and call log, a captured
// log, and running a command's coroutine to its end.
#include "common/log.hpp"
#include "tests/support/file_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace console::testing {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

inline fs::path source_dir() {
  const char* s = std::getenv("QV_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(".");
}

inline fs::path make_temp_dir(const std::string& tag) {
  std::string t = (fs::temp_directory_path() / ("qv-console-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

using test_support::read_file;
using test_support::write_file;

// Points "ADB" at the fake for the fixture's life and clears the other
// locator variables so nothing falls through to a real adb.
class FakeAdb {
 public:
  FakeAdb() : dir_(make_temp_dir("adb")) {
    ::setenv("ADB", (source_dir() / "console/tests/fake_adb.py").c_str(), 1);
    ::unsetenv("ANDROID_SDK_ROOT");
    ::unsetenv("ANDROID_HOME");
    ::setenv("FAKE_ADB_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    ::setenv("FAKE_ADB_LOG", (dir_ / "calls.jsonl").c_str(), 1);
    scenario(nlohmann::json::object());
  }
  ~FakeAdb() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void scenario(const nlohmann::json& s) {
    write_file(dir_ / "scenario.json", s.dump());
    std::error_code ec;
    fs::remove(dir_ / "scenario.json.uses", ec);
    fs::remove(dir_ / "calls.jsonl", ec);
  }
  void scenario_file(const fs::path& p) { scenario(nlohmann::json::parse(read_file(p))); }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  const fs::path& dir() const { return dir_; }

  // "ADB" names a copy of the fake that a rule may disable.
  void use_copy() {
    const auto copy = dir_ / "adb";
    fs::copy_file(source_dir() / "console/tests/fake_adb.py", copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    ::setenv("ADB", copy.c_str(), 1);
  }

 private:
  fs::path dir_;
};

struct LogRecord {
  common::logging::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    common::logging::set_sink([this](common::logging::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex_);
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { common::logging::set_sink({}); }
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace console::testing
