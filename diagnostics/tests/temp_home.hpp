#pragma once
// A throw-away HOME for each test, so the log folder and every record the
// subsystem writes land under it; and the log lines of the test, captured.
#include "diagnostics/app_facts.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace diagnostics::testing {

struct Line {
  common::logging::Level level;
  std::string target;
  std::string message;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-diag-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    log_dir = root / ".local/state" / app_facts().identifier / "logs";
    common::logging::set_sink([this](common::logging::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex);
      lines.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    common::logging::set_sink({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

  std::vector<Line> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Lines whose message contains the text.
  std::vector<Line> logged_with(std::string_view text) {
    std::vector<Line> out;
    for (auto& l : logged())
      if (l.message.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  std::filesystem::path root, log_dir;
  std::mutex mutex;
  std::vector<Line> lines;
};

}  // namespace diagnostics::testing
