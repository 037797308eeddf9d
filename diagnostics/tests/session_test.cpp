#include "diagnostics/services.hpp"
#include "diagnostics/session.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

using diagnostics::testing::TempHome;

TEST(SessionId, HasTheStartTimeAndTheProcessId) {
  const auto& id = diagnostics::app_session_id();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(qe-(\d{8})_(\d{6})_(\d{3})-pid(\d+))"))) << id;
  EXPECT_EQ(m[4].str(), std::to_string(::getpid()));
  EXPECT_EQ(id.find(' '), std::string::npos);
  EXPECT_EQ(id.find(']'), std::string::npos);
}

TEST(SessionId, IsMadeOnceForEveryThread) {
  std::set<const std::string*> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto* p = &diagnostics::app_session_id();
      std::lock_guard lock(m);
      seen.insert(p);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(diagnostics::session_prefix("[Feedback][Upload]"),
            "[Feedback][Upload][session:" + diagnostics::app_session_id() + "] ");
}

class LogMessage : public TempHome {};

TEST_F(LogMessage, MapsOnlyTheExactLevelWords) {
  using L = common::logging::Level;
  const struct {
    std::optional<std::string> level;
    L expected;
  } cases[] = {{"error", L::Error}, {"warn", L::Warn}, {"info", L::Info}, {"debug", L::Debug},
               {std::nullopt, L::Info}, {"Warn", L::Info}, {"WARN", L::Info}, {"trace", L::Info}, {"", L::Info}};
  for (const auto& c : cases) {
    lines.clear();
    auto r = diagnostics::log_message("hello world", c.level);
    ASSERT_TRUE(r && r->is_null());
    auto got = logged();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, c.expected) << c.level.value_or("<none>");
    EXPECT_EQ(got[0].target, "quorvane_desktop");
    EXPECT_EQ(got[0].message, "[Frontend][session:" + diagnostics::app_session_id() + "] hello world");
  }
}

TEST_F(LogMessage, EmptyMessageKeepsTheTrailingSpace) {
  ASSERT_TRUE(diagnostics::log_message("", std::nullopt));
  EXPECT_EQ(logged().at(0).message, "[Frontend][session:" + diagnostics::app_session_id() + "] ");
}

}  // namespace
