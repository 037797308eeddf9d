#include "core/log_sink.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using common::logging::Level;
using namespace core::log_sink;

namespace {

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("log") {}
};

using test_support::read_file;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::time_t at(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

Options file_only(const fs::path& dir, std::time_t fixed = 0) {
  Options o;
  o.folder = dir;
  o.base_name = "青禾投屏";
  o.to_stdout = false;
  o.console_enabled = false;
  if (fixed) o.clock = [fixed] { return fixed; };
  return o;
}

}  // namespace

TEST(LogSinkFormat, HeaderLayoutAndLevelWords) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 11;
  t.tm_min = 36;
  t.tm_sec = 48;
  const auto h = header(t, Level::Info, "quorvane_desktop");
  EXPECT_EQ(h, "[2026-12-14][11:36:48][INFO][quorvane_desktop] ");
  EXPECT_EQ(h[0], '[');
  EXPECT_EQ(h[11], ']');
  EXPECT_EQ(h[12], '[');
  EXPECT_EQ(h[21], ']');
  EXPECT_EQ(h[22], '[');
  t.tm_year = 5 - 1900, t.tm_mon = 0, t.tm_mday = 2, t.tm_hour = 3, t.tm_min = 4, t.tm_sec = 5;
  EXPECT_EQ(header(t, Level::Warn, "x"), "[0005-01-02][03:04:05][WARN][x] ");
  EXPECT_EQ(header(t, Level::Error, "x").substr(22, 7), "[ERROR]");
  EXPECT_EQ(header(t, Level::Debug, "x").substr(22, 7), "[DEBUG]");
  EXPECT_EQ(rotation_stamp(t), "0005-01-02_03-04-05");
  EXPECT_EQ(console_level(Level::Error), 5);
  EXPECT_EQ(console_level(Level::Warn), 4);
  EXPECT_EQ(console_level(Level::Info), 3);
  EXPECT_EQ(console_level(Level::Debug), 2);
  EXPECT_EQ(console_level(Level::Trace), 1);
}

TEST(LogSinkFormat, SmokeTestSwitchIsExactlyOne) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {" 1", false}, {"01", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("QE_RTSP_SMOKE_TEST", c.value, 1);
    EXPECT_EQ(smoke_test_switch(), c.on) << "value '" << c.value << "'";
  }
  unsetenv("QE_RTSP_SMOKE_TEST");
  EXPECT_FALSE(smoke_test_switch());
}

TEST(LogSink, EachRecordOnceToEveryOutputAndTraceDropped) {
  TempDir dir;
  std::vector<std::pair<std::string, int>> console;
  Options o = file_only(dir.path);
  o.to_stdout = true;
  o.console_enabled = true;
  o.console = [&](const std::string& line, int level) { console.emplace_back(line, level); };
  Sink sink(std::move(o));
  sink.open();
  ::testing::internal::CaptureStdout();
  sink.write(Level::Info, "quorvane_desktop", "first");
  sink.write(Level::Trace, "quorvane_desktop", "never");
  sink.write(Level::Error, "quorvane_desktop::receiver::commands", "two\nlines");
  sink.flush();
  const auto out = ::testing::internal::GetCapturedStdout();
  const auto file = read_file(sink.current_path());
  EXPECT_EQ(out, file);
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[quorvane_desktop\] first\n)"
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[ERROR\]\[quorvane_desktop::receiver::commands\] two\nlines\n)");
  EXPECT_TRUE(std::regex_match(file, line)) << file;
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0].second, 3);
  EXPECT_EQ(console[1].second, 5);
  EXPECT_EQ(console[0].first + "\n" + console[1].first + "\n", file);
  EXPECT_EQ(sink.current_path().filename().string(), "青禾投屏.log");
}

// A flood of records reaches the pages as a burst and then a steady rate;
// the count of the rest comes with the next line that goes. The file has all.
TEST(LogSink, ThePagesGetABoundedShareOfAFloodWithItsCount) {
  TempDir dir;
  std::vector<std::pair<std::string, int>> console;
  Options o = file_only(dir.path);
  o.console_enabled = true;
  o.console = [&](const std::string& line, int level) { console.emplace_back(line, level); };
  Sink sink(std::move(o));
  sink.open();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) sink.write(Level::Info, "quorvane_desktop::mdns", "query " + std::to_string(i));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Past the burst, each line that goes may bring the count of those held before it.
  EXPECT_LE(double(console.size()), kConsoleBurst + 2 * kConsoleLinesPerSecond * seconds + 1);
  EXPECT_GE(console.size(), std::size_t(kConsoleBurst));
  // Later lines go again, the count first.
  const std::regex count(R"(\[WARN\]\[quorvane_desktop::mdns\] (\d+) log lines not shown here: more than 50 a second \(the log file has them\))");
  std::smatch m;
  const auto before = console.size();
  for (int i = 0; i < 500 && console.size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sink.write(Level::Info, "quorvane_desktop::mdns", "later");
  }
  ASSERT_EQ(console.size(), before + 2);
  ASSERT_TRUE(std::regex_search(console[before].first, m, count)) << console[before].first;
  EXPECT_EQ(console[before].second, 4);
  EXPECT_TRUE(console[before + 1].first.ends_with("] later"));
  sink.flush();
  const auto file = read_file(sink.current_path());
  EXPECT_NE(file.find("] query 2999\n"), std::string::npos) << "the file has every record";
  // Every record is shown or counted: the flood's and the "later" ones before the last.
  std::size_t later = 0;
  for (auto at = file.find("] later\n"); at != std::string::npos; at = file.find("] later\n", at + 1)) ++later;
  std::size_t shown = 0, counted = 0;
  for (const auto& [line, level] : console) {
    if (std::regex_search(line, m, count)) counted += std::stoul(m[1]);
    else if (line.find("] query ") != std::string::npos) ++shown;
  }
  EXPECT_EQ(shown + counted, 3000u + later - 1);
}

TEST(LogSink, PageConsoleLinesAreNotEchoedToThePage) {
  TempDir dir;
  int pushed = 0;
  Options o = file_only(dir.path);
  o.console_enabled = true;
  o.console = [&](const std::string&, int) { ++pushed; };
  Sink sink(std::move(o));
  sink.open();
  sink.write(Level::Debug, "corvel::console", "[main] hello");
  sink.flush();
  EXPECT_EQ(pushed, 0);
  EXPECT_NE(read_file(sink.current_path()).find("hello"), std::string::npos);
}

TEST(LogSinkRotation, OversizedFileAtStartMovesAsideAndOnlyThreeNewestRemain) {
  TempDir dir;
  for (const char* stamp : {"2026-01-01_00-00-01", "2026-01-01_00-00-02", "2026-01-02_00-00-00", "2026-02-01_10-00-00"})
    std::ofstream(dir.path / (std::string("青禾投屏_") + stamp + ".log")) << stamp;
  std::ofstream(dir.path / "青禾投屏.log") << std::string(6'000'000, 'x');
  std::ofstream(dir.path / "other.log") << "not ours";

  const auto now = at(2026, 12, 15, 8, 30, 5);
  Sink sink(file_only(dir.path, now));
  sink.open();
  EXPECT_EQ(fs::file_size(sink.current_path()), 0u);
  sink.write(Level::Info, "quorvane_desktop", "after");
  sink.flush();
  EXPECT_EQ(names(dir.path), (std::set<std::string>{"青禾投屏.log", "青禾投屏_2026-01-02_00-00-00.log",
                                                    "青禾投屏_2026-02-01_10-00-00.log",
                                                    "青禾投屏_2026-12-15_08-30-05.log", "other.log"}));
  EXPECT_EQ(fs::file_size(dir.path / "青禾投屏_2026-12-15_08-30-05.log"), 6'000'000u);
  EXPECT_NE(read_file(sink.current_path()).find("] after\n"), std::string::npos);
}

TEST(LogSinkRotation, FourStampedFilesArePrunedToThreeAtStart) {
  TempDir dir;
  for (const char* stamp : {"2026-01-01_00-00-01", "2026-01-01_00-00-02", "2026-01-02_00-00-00", "2026-02-01_10-00-00"})
    std::ofstream(dir.path / (std::string("青禾投屏_") + stamp + ".log")) << stamp;
  std::ofstream(dir.path / "青禾投屏.log") << "small\n";
  Sink sink(file_only(dir.path));
  sink.open();
  EXPECT_EQ(names(dir.path), (std::set<std::string>{"青禾投屏.log", "青禾投屏_2026-01-01_00-00-02.log",
                                                    "青禾投屏_2026-01-02_00-00-00.log",
                                                    "青禾投屏_2026-02-01_10-00-00.log"}));
  EXPECT_EQ(read_file(sink.current_path()), "small\n");  // appended to, not replaced
}

TEST(LogSinkRotation, OversizedRecordStaysThenNextRecordRotates) {
  TempDir dir;
  const auto now = at(2026, 12, 15, 9, 0, 0);
  Sink sink(file_only(dir.path, now));
  sink.open();
  const std::string big(kMaxFileBytes + 10, 'b');
  sink.write(Level::Info, "t", big);
  sink.flush();
  EXPECT_GT(fs::file_size(sink.current_path()), kMaxFileBytes);
  EXPECT_EQ(names(dir.path).size(), 1u);
  sink.write(Level::Info, "t", "next");
  sink.flush();
  EXPECT_EQ(names(dir.path), (std::set<std::string>{"青禾投屏.log", "青禾投屏_2026-12-15_09-00-00.log"}));
  EXPECT_NE(read_file(sink.current_path()).find("] next\n"), std::string::npos);
  EXPECT_GT(fs::file_size(dir.path / "青禾投屏_2026-12-15_09-00-00.log"), kMaxFileBytes);
}

TEST(LogSinkRotation, RotationJustBeforeTheLimitAndSameSecondBak) {
  TempDir dir;
  const auto now = at(2026, 12, 15, 9, 1, 2);
  Options o = file_only(dir.path, now);
  o.max_bytes = 100;
  Sink sink(std::move(o));
  sink.open();
  // Header "[2026-12-15][09:01:02][INFO][t] " is 32 bytes; 32 + 49 + 1 = 82 per record.
  const std::string msg(49, 'm');
  sink.write(Level::Info, "t", msg);
  sink.flush();
  EXPECT_EQ(fs::file_size(sink.current_path()), 82u);
  sink.write(Level::Info, "t", msg);  // 164 > 100: rotate first
  sink.write(Level::Info, "t", msg);  // second rotation in the same second, even in one batch
  sink.flush();
  EXPECT_EQ(names(dir.path), (std::set<std::string>{"青禾投屏.log", "青禾投屏_2026-12-15_09-01-02.log",
                                                    "青禾投屏_2026-12-15_09-01-02.log.bak"}));
  EXPECT_EQ(fs::file_size(sink.current_path()), 82u);
}

TEST(LogSinkRotation, AtMostThreeRotatedFilesBesidesTheCurrent) {
  TempDir dir;
  std::time_t now = at(2026, 12, 15, 10, 0, 0);
  Options o = file_only(dir.path);
  o.clock = [&now] { return now; };
  o.max_bytes = 64;
  Sink sink(std::move(o));
  sink.open();
  for (int i = 0; i < 8; ++i) {
    now += 1;
    sink.write(Level::Info, "t", std::string(40, char('a' + i)));
    sink.flush();
  }
  const auto files = names(dir.path);
  EXPECT_EQ(files.size(), 4u);
  // Seven rotations, stamped 02 to 08: the three newest remain.
  EXPECT_TRUE(files.contains("青禾投屏_2026-12-15_10-00-08.log"));
  EXPECT_TRUE(files.contains("青禾投屏_2026-12-15_10-00-06.log"));
  EXPECT_FALSE(files.contains("青禾投屏_2026-12-15_10-00-05.log"));
}

// A flood rotates twice a second: the files moved aside within a second
// count among the three rotated files kept, so the folder stays bounded.
TEST(LogSinkRotation, SameSecondFilesCountAmongTheThreeKept) {
  TempDir dir;
  std::time_t now = at(2026, 12, 15, 11, 0, 0);
  Options o = file_only(dir.path);
  o.clock = [&now] { return now; };
  o.max_bytes = 64;
  Sink sink(std::move(o));
  sink.open();
  for (int second = 0; second < 20; ++second) {
    now += 1;
    for (int i = 0; i < 2; ++i) sink.write(Level::Info, "t", std::string(40, char('a' + i)));
    sink.flush();
  }
  const auto files = names(dir.path);
  EXPECT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  // The newest second's file and the one moved aside within it, then the second before.
  EXPECT_TRUE(files.contains("青禾投屏_2026-12-15_11-00-20.log"));
  EXPECT_TRUE(files.contains("青禾投屏_2026-12-15_11-00-20.log.bak"));
  EXPECT_TRUE(files.contains("青禾投屏_2026-12-15_11-00-19.log"));
}

TEST(LogSink, TheFileHasEveryRecordOnceTheSinkIsGone) {
  TempDir dir;
  {
    Sink sink(file_only(dir.path));
    sink.open();
    for (int i = 0; i < 1000; ++i) sink.write(Level::Info, "t", "record " + std::to_string(i));
  }
  std::istringstream in(read_file(dir.path / "青禾投屏.log"));
  int n = 0;
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(l.ends_with("] record " + std::to_string(n++))) << l;
  EXPECT_EQ(n, 1000);
}

TEST(LogSink, RecordsFromManyThreadsAreWrittenWhole) {
  TempDir dir;
  Sink sink(file_only(dir.path));
  sink.open();
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        sink.write(Level::Debug, "quorvane_desktop", "thread " + std::to_string(t) + " record " + std::to_string(i) +
                                                         " " + std::string(50 + (i % 50), 'z'));
    });
  for (auto& th : threads) th.join();
  sink.flush();
  std::istringstream in(read_file(sink.current_path()));
  const std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[DEBUG\]\[quorvane_desktop\] thread (\d) record (\d+) z+)");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's records in its own order
  }
  EXPECT_EQ(count, kThreads * kEach);
}

// Threads queue their records apart: a record written after another one on a
// different thread must still come after it in the file.
TEST(LogSink, ARecordWrittenAfterAnotherOnAnotherThreadFollowsIt) {
  TempDir dir;
  Options o = file_only(dir.path);
  o.max_bytes = std::uint64_t{1} << 40;  // everything in one file
  Sink sink(std::move(o));
  sink.open();
  constexpr int kRounds = 20000;
  std::atomic<int> turn{0};
  auto player = [&](int me) {
    for (int i = me; i < kRounds; i += 2) {
      while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
      sink.write(Level::Info, "t", "step " + std::to_string(i));
      turn.store(i + 1, std::memory_order_release);
    }
  };
  std::thread a(player, 0), b(player, 1);
  // A third thread keeps writing meanwhile, so the writer merges three queues.
  std::atomic<bool> done{false};
  std::thread noise([&] {
    for (int i = 0; !done && i < 1'000'000; ++i) sink.write(Level::Debug, "noise", "n");
  });
  a.join();
  b.join();
  done = true;
  noise.join();
  sink.flush();
  std::istringstream in(read_file(sink.current_path()));
  int next = 0;
  for (std::string l; std::getline(in, l);) {
    const auto at = l.find("[t] step ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(l.substr(at + 9), std::to_string(next)) << "out of order";
    ++next;
  }
  EXPECT_EQ(next, kRounds);
}

TEST(LogSink, FlushSeesRecordsOfThreadsThatHaveEnded) {
  TempDir dir;
  Sink sink(file_only(dir.path));
  sink.open();
  for (int round = 0; round < 50; ++round) {
    std::thread([&] { sink.write(Level::Info, "t", "from a short thread " + std::to_string(round)); }).join();
    sink.flush();
    const auto file = read_file(sink.current_path());
    ASSERT_NE(file.find("from a short thread " + std::to_string(round) + "\n"), std::string::npos) << round;
  }
}

TEST(LogSink, StandardOutputWithoutReaderDoesNotEndTheProcess) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(3);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    Options o = file_only(dir.path);
    o.to_stdout = true;
    Sink sink(std::move(o));
    sink.open();
    for (int i = 0; i < 100; ++i) sink.write(Level::Info, "t", "to nobody");
    sink.flush();
    ::_exit(read_file(sink.current_path()).find("to nobody") != std::string::npos ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Lines "... w<thread> r<index>" per writing thread, checked for loss,
// duplicates and order across every file under `dir`.
void expect_each_thread_complete(const fs::path& dir, int threads, int each) {
  std::vector<std::vector<int>> seen(threads);
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::istringstream in(read_file(e.path()));
    std::vector<int> last(threads, -1);
    for (std::string l; std::getline(in, l);) {
      const auto w = l.find("] w");
      if (w == std::string::npos) continue;
      const int t = std::stoi(l.substr(w + 3));
      const int r = std::stoi(l.substr(l.find(" r", w) + 2));
      ASSERT_LT(last[t], r) << e.path() << ": " << l;  // one thread's records in order, within each file
      last[t] = r;
      seen[t].push_back(r);
    }
  }
  for (int t = 0; t < threads; ++t) {
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(each)) << "thread " << t;
    for (int i = 0; i < each; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

std::string record(int thread, int index) { return "w" + std::to_string(thread) + " r" + std::to_string(index); }

}  // namespace

// A thread that writes to one sink and then another queues anew in each; the
// queue it left behind is the writer's to finish and drop.
TEST(LogSink, ThreadsMovingBetweenSinksLoseNothing) {
  TempDir dir;
  fs::create_directories(dir.path / "a");
  fs::create_directories(dir.path / "b");
  constexpr int kThreads = 4, kEach = 3000;
  {
    Sink a(file_only(dir.path / "a")), b(file_only(dir.path / "b"));
    a.open();
    b.open();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) ((i / 7 + t) % 2 ? a : b).write(Level::Info, "t", record(t, i));
      });
    for (int i = 0; i < 200; ++i) {
      a.flush();
      b.flush();
    }
    for (auto& th : threads) th.join();
  }
  expect_each_thread_complete(dir.path, kThreads, kEach);
}

// Rotations while several threads write: every record is in exactly one file.
TEST(LogSink, RotationUnderSeveralWritersKeepsEveryRecord) {
  TempDir dir;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<std::time_t> now{at(2026, 12, 16, 1, 0, 0)};
  {
    Options o = file_only(dir.path);
    o.clock = [&now] { return now++; };  // a new second at every call: no rotated file is set aside
    o.max_bytes = 16 * 1024;
    o.keep = 1000;
    Sink sink(std::move(o));
    sink.open();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) sink.write(Level::Info, "t", record(t, i));
      });
    for (int i = 0; i < 400; ++i) sink.flush();
    for (auto& th : threads) th.join();
  }
  for (auto& e : fs::directory_iterator(dir.path)) ASSERT_FALSE(e.path().string().ends_with(".bak")) << e.path();
  expect_each_thread_complete(dir.path, kThreads, kEach);
}

// The process-wide sink replaced again and again while threads log through
// it; each replaced sink lives on in the threads that cached it and is
// destroyed on whichever thread lets go of it last.
TEST(LogSinkProcessWide, ReplacedWhileThreadsWriteLosesNothing) {
  TempDir dir;
  constexpr int kThreads = 4, kEach = 4000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  {
    auto first = std::make_shared<Sink>(file_only(dir.path / "0"));
    first->open();
    common::logging::set_sink([first](Level l, std::string_view t, std::string_view m) { first->write(l, t, m); });
  }
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) common::logging::info("t", record(t, i));
    });
  go = true;
  for (int n = 1; n <= 100; ++n) {
    Options o = file_only(dir.path / std::to_string(n));
    o.console_enabled = true;
    o.console = [](const std::string&, int) {};
    auto next = std::make_shared<Sink>(std::move(o));
    next->open();
    common::logging::set_sink([next](Level l, std::string_view t, std::string_view m) { next->write(l, t, m); });
    common::logging::set_flush([weak = std::weak_ptr<Sink>(next)] {
      if (auto s = weak.lock()) s->flush();
    });
    if (n % 3 == 0) next->set_console(nullptr);
    common::logging::flush();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& th : threads) th.join();
  common::logging::set_flush({});
  common::logging::set_sink({});  // the last sinks go with the threads' and this reference
  expect_each_thread_complete(dir.path, kThreads, kEach);
}

// A thread-local object made before a thread's first record may log from its
// destructor, after the thread's cached reference to the sink has gone; the
// sink was replaced meanwhile, so the record must reach the new one (and the
// old one, which that reference alone kept, must not be released twice).
TEST(LogSinkProcessWide, ARecordFromAThreadLocalDestructorReachesTheCurrentSink) {
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> got;
  };
  auto old_lines = std::make_shared<Lines>(), new_lines = std::make_shared<Lines>();
  auto sink_into = [](std::shared_ptr<Lines> lines) {
    return [lines](Level, std::string_view, std::string_view m) {
      std::lock_guard lock(lines->mutex);
      lines->got.emplace_back(m);
    };
  };
  common::logging::set_sink(sink_into(old_lines));
  std::atomic<int> step{0};
  std::thread t([&] {
    struct LogsWhenGone {
      ~LogsWhenGone() { common::logging::warn("t", "from a thread-local destructor"); }
    };
    thread_local LogsWhenGone guard;  // made before the thread's first record
    (void)&guard;
    common::logging::info("t", "first");
    step = 1;
    while (step != 2) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  common::logging::set_sink(sink_into(new_lines));  // the thread's cache now holds the old sink alone
  step = 2;
  t.join();
  common::logging::set_sink({});
  EXPECT_EQ(old_lines->got, std::vector<std::string>{"first"});
  EXPECT_EQ(new_lines->got, std::vector<std::string>{"from a thread-local destructor"});
}

// The same for the sink's own per-thread state: a record written from a
// thread-local destructor that runs after that state is gone is still stored.
TEST(LogSink, ARecordFromALateThreadLocalDestructorIsStored) {
  TempDir dir;
  static Sink* target = nullptr;
  Sink sink(file_only(dir.path));
  sink.open();
  target = &sink;
  std::thread([] {
    struct WritesWhenGone {
      ~WritesWhenGone() { target->write(Level::Warn, "t", "from a late destructor"); }
    };
    thread_local WritesWhenGone guard;  // made before the thread's first record
    (void)&guard;
    target->write(Level::Info, "t", "first");
  }).join();
  sink.flush();
  target = nullptr;
  const auto file = read_file(sink.current_path());
  EXPECT_NE(file.find("] first\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] from a late destructor\n"), std::string::npos) << file;
}
