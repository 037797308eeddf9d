#include "common/process.hpp"
#include "common/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace asio = boost::asio;
using common::process::Child;
using common::process::Completed;
using common::process::run;
using common::process::Stdio;
using namespace std::chrono_literals;

namespace {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

std::expected<Completed, std::string> run_argv(std::vector<std::string> argv,
                                               common::process::RunOptions o = {}) {
  asio::io_context io;
  return run_on(io, run(std::move(argv), o));
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Process, ExitCodeAndStreamsAsWritten) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "printf 'a\\nb'; printf 'e\\r\\n' >&2; exit 3"}, 3, "a\nb", "e\r\n"},
      // Arguments arrive as items, unexpanded: no shell in between.
      {{"printf", "%s|", "$(id)", "a b", ";rm -rf x", "", "*"}, 0, "$(id)|a b|;rm -rf x||*|", ""},
      {{"/bin/sh", "-c", "exit 255"}, 255, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run_argv(c.argv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.argv.back();
    EXPECT_EQ(r->signal, 0);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Process, BothStreamsLargerThanAPipeDoNotDeadlock) {
  auto r = run_argv({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 3000004u);
  EXPECT_EQ(r->err.size(), 2000000u);
}

TEST(Process, LaunchErrorsCarryTheSystemText) {
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/adb", "No such file or directory (os error 2)"},
      {"qv-no-such-program-on-path", "No such file or directory (os error 2)"},
      {"/tmp", "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& [program, text] : cases) {
    auto r = run_argv({program});
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error(), text) << program;
  }
}

TEST(Process, SignalEndHasNoExitCode) {
  auto r = run_argv({"sh", "-c", "echo before; kill -9 $$"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "before\n");
}

TEST(Process, TimeLimitKillsTheChild) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_argv({"sleep", "30"}, {.time_limit = 200ms});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto quick = run_argv({"true"}, {.time_limit = 5s});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_code, 0);
}

TEST(Process, GrandchildKeepingThePipeOpenDoesNotHoldTheWait) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_argv({"sh", "-c", "sleep 3 & echo done"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Process, DescriptorsOfTheParentAreNotInherited) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 42), 42);
  char tmpl[] = "/tmp/qv-process-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string probe = "[ -e /proc/$$/fd/42 ] && echo leaked || echo clean";
  // Every way of starting a program: awaited, blocking, detached.
  auto r = run_argv({"sh", "-c", probe});
  auto b = common::process::run_blocking({"sh", "-c", probe});
  ASSERT_TRUE(common::spawn_detached({"sh", "-c", probe + " > " + dir + "/out.tmp; mv " + dir + "/out.tmp " + dir + "/out"}));
  std::string detached;
  for (int i = 0; i < 100 && detached.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(dir + "/out");
    std::getline(in, detached);
  }
  ::close(42);
  ::close(fd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(r->out, "clean\n");
  EXPECT_EQ(b->out, "clean\n");
  EXPECT_EQ(detached, "clean");
}

TEST(Process, PassedDescriptorsArriveInOrderAndNothingElse) {
  // to_child carries a line in, from_child takes the answer out. Where the
  // numbers are free they are put where the child's own will be, swapped
  // (3 holds what becomes 4), so a copy that overwrites its neighbour shows.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  if (::fcntl(30, F_GETFD) < 0 && ::fcntl(31, F_GETFD) < 0) {
    ASSERT_EQ(::dup3(to_child[0], 31, O_CLOEXEC), 31);
    ASSERT_EQ(::dup3(from_child[1], 30, O_CLOEXEC), 30);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child[0] = 31;
    from_child[1] = 30;
  }
  // No close-on-exec, and above the numbers the child's passed ones take: still not passed.
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  const int stray = ::fcntl(null, F_DUPFD, 40);
  ::close(null);
  ASSERT_GE(stray, 40);
  common::process::SpawnOptions o;
  o.pass_fds = {to_child[0], from_child[1]};
  auto child = Child::spawn({"sh", "-c",
                             "read line <&3; echo \"got $line\" >&4; "
                             "for n in 5 6 " + std::to_string(stray) + "; do [ -e /proc/$$/fd/$n ] && echo \"open $n\"; done; "
                             "echo done"},
                            o);
  ::close(stray);
  ASSERT_TRUE(child) << child.error();
  // Ours stay open: the caller closes them once the child has its copies.
  EXPECT_GE(::fcntl(to_child[0], F_GETFD), 0);
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_EQ(::write(to_child[1], "three\n", 6), 6);
  ::close(to_child[1]);
  auto done = child->wait_blocking();
  std::string answer(64, '\0');
  const ssize_t n = ::read(from_child[0], answer.data(), answer.size());
  ::close(from_child[0]);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0) << done->err;
  EXPECT_EQ(done->out, "done\n");
  ASSERT_GT(n, 0);
  answer.resize(std::size_t(n));
  EXPECT_EQ(answer, "got three\n");

  common::process::SpawnOptions closed;
  closed.pass_fds = {stray};  // closed above
  auto refused = Child::spawn({"true"}, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bad file descriptor (os error 9)");
}

TEST(Process, RunBlockingAnswersAsTheAwaitedRunDoes) {
  auto r = common::process::run_blocking({"sh", "-c", "printf 'a\\nb'; printf 'e' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "a\nb");
  EXPECT_EQ(r->err, "e");
  // Both pipes over their size, read together.
  r = common::process::run_blocking({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 2000000u);
  // A grandchild holding the pipe does not hold the wait.
  const auto t0 = std::chrono::steady_clock::now();
  r = common::process::run_blocking({"sh", "-c", "sleep 3 & echo done"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  r = common::process::run_blocking({"sh", "-c", "kill -TERM $$"}, {Stdio::Discard, Stdio::Discard});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->signal, SIGTERM);
  r = common::process::run_blocking({"qv-no-such-program-on-path"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Process, SocketsAreOpenedCloseOnExec) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto accepted = acceptor.accept();
  asio::ip::udp::socket udp(io, {asio::ip::address_v4::loopback(), 0});
  for (int fd : {acceptor.native_handle(), client.native_handle(), accepted.native_handle(), udp.native_handle()})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST(Process, CancellingTheWaitKillsAndReapsTheChild) {
  asio::io_context io;
  auto child = Child::spawn({"sleep", "30"});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  asio::cancellation_signal cancel;
  std::optional<std::expected<Completed, std::string>> result;
  asio::co_spawn(io, child->wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 }));
  asio::steady_timer t(io, 100ms);
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "cancelled");
  EXPECT_FALSE(process_exists(pid));
}

TEST(Process, KillThenWaitAndDroppedHandlesLeaveNoZombie) {
  asio::io_context io;
  {
    auto child = Child::spawn({"sleep", "30"}, {Stdio::Discard, Stdio::Discard});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    child->kill();
    auto r = run_on(io, child->wait());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(process_exists(pid));
    child->kill();  // after the reap: nothing to signal, no error
  }
  pid_t dropped = -1;
  {
    auto child = Child::spawn({"sh", "-c", "sleep 0.2; yes | head -c 1000000"});
    ASSERT_TRUE(child);
    dropped = child->pid();
  }
  for (int i = 0; i < 50 && process_exists(dropped); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_exists(dropped)) << "a zombie or a blocked writer stayed behind";
}

namespace {

std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  common::process::LineSplitter s;
  std::vector<std::string> lines;
  const std::function<void(std::string_view)> take = [&](std::string_view l) { lines.emplace_back(l); };
  for (const auto& c : chunks) s.feed(c, take);
  s.finish(take);
  return lines;
}

}  // namespace

TEST(Process, LinesEndAtLineFeedsAndCarriageReturns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_all({"a\nb\rc"}), (V{"a", "b", "c"}));
  EXPECT_EQ(split_all({"a\r\nb\r\n"}), (V{"a", "b"}));
  EXPECT_EQ(split_all({"a\r", "\nb"}), (V{"a", "b"}));  // "\r\n" split across reads
  EXPECT_EQ(split_all({"a\n\nb\r\r"}), (V{"a", "", "b", ""}));
  EXPECT_EQ(split_all({"fr", "ame=1\rfra", "me=2\r"}), (V{"frame=1", "frame=2"}));
  EXPECT_EQ(split_all({"", "\n"}), (V{""}));
  EXPECT_EQ(split_all({}), (V{}));
  const std::string long_line(common::process::LineSplitter::kMaxLine + 10, 'x');
  auto pieces = split_all({long_line.substr(0, 100), long_line.substr(100) + "\nend"});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), common::process::LineSplitter::kMaxLine);
  EXPECT_EQ(pieces[1], "xxxxxxxxxx");
  EXPECT_EQ(pieces[2], "end");
}

TEST(Process, WaitLinesHandsOverEachStreamInOrder) {
  asio::io_context io;
  auto child = Child::spawn(
      {"sh", "-c", "printf 'o1\\no2'; printf 'e1\\re2\\r\\ne3\\n' >&2; sleep 0.2; printf 'late\\r' >&2; exit 4"});
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> out, err;
  auto r = run_on(io, child->wait_lines([&](common::process::Stream s, std::string_view line) {
    (s == common::process::Stream::Out ? out : err).emplace_back(line);
  }));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_TRUE(r->out.empty());
  EXPECT_TRUE(r->err.empty());
  EXPECT_EQ(out, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2", "e3", "late"}));
  // One wait per child.
  auto again = run_on(io, child->wait());
  ASSERT_FALSE(again);
}

TEST(Process, WaitLinesArriveWhileTheChildRuns) {
  asio::io_context io;
  auto child = Child::spawn({"sh", "-c", "echo first >&2; sleep 30"}, {Stdio::Discard, Stdio::Capture});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  asio::cancellation_signal cancel;
  std::vector<std::string> lines;
  std::optional<std::expected<Completed, std::string>> result;
  asio::co_spawn(io,
                 child->wait_lines([&](common::process::Stream, std::string_view line) {
                   lines.emplace_back(line);
                   // The first line comes before the end: cancel from there.
                   asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
                 }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 }));
  const auto t0 = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "cancelled");
  EXPECT_FALSE(process_exists(pid));
}

TEST(Process, StandardInputPipeTakesBytesAndEndsOnClose) {
  common::process::SpawnOptions o;
  o.in = Stdio::Capture;
  auto child = Child::spawn({"sh", "-c", "wc -c"}, o);
  ASSERT_TRUE(child) << child.error();
  // More than a pipe holds: the write waits for the reader, within its time.
  std::vector<std::uint8_t> bytes(300000, 'x');
  ASSERT_TRUE(child->write_stdin(bytes.data(), bytes.size(), 5s));
  child->close_stdin();
  auto r = child->wait_blocking();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "300000\n");
  auto again = child->write_stdin(bytes.data(), 1, 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "standard input is closed");

  // Without a pipe there is nothing to write into.
  auto plain = Child::spawn({"true"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->write_stdin(bytes.data(), 1, 100ms).error(), "standard input is not a pipe");
}

TEST(Process, StandardInputWriteEndsByTimeOutOrWhenTheChildIsGone) {
  common::process::SpawnOptions o;
  o.in = Stdio::Capture;
  o.out = Stdio::Discard;
  auto stalled = Child::spawn({"sleep", "30"}, o);
  ASSERT_TRUE(stalled);
  std::vector<std::uint8_t> bytes(1 << 20, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  auto r = stalled->write_stdin(bytes.data(), bytes.size(), 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  stalled->kill();
  (void)stalled->wait_blocking();
  // The reader gone: the system's text, and no SIGPIPE ends this process.
  auto gone = stalled->write_stdin(bytes.data(), 16, 200ms);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Broken pipe (os error 32)");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

namespace {

// Waits (generously) until the process with this id has ended; it need not
// be our child.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, int(limit.count()));
  ::close(fd);
  return r == 1;
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid;
}

struct TempDir {
  std::filesystem::path path;
  bool owned = true;
  TempDir() {
    char tmpl[] = "/tmp/qv-process-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // A death test's child runs the test body again from the start: it takes
  // the folder its parent made, named in the environment.
  static TempDir shared() {
    if (const char* given = std::getenv("QV_TEST_SHARED_DIR")) {
      TempDir d(given);
      d.owned = false;
      return d;
    }
    TempDir d;
    ::setenv("QV_TEST_SHARED_DIR", d.path.c_str(), 1);
    return d;
  }
  TempDir(TempDir&& o) noexcept : path(std::move(o.path)), owned(std::exchange(o.owned, false)) {}
  ~TempDir() {
    if (!owned) return;
    std::filesystem::remove_all(path);
    ::unsetenv("QV_TEST_SHARED_DIR");
  }

 private:
  explicit TempDir(std::filesystem::path p) : path(std::move(p)) {}
};

}  // namespace

// The parent-death signal follows the thread that forked, so a child started
// from a short-lived thread must survive that thread and still end with us.
TEST(ProcessLifetime, ChildrenEndWithTheProcessNotWithTheThreadThatStartedThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = TempDir::shared();
  const auto pid_file = dir.path / "child.pid";
  const auto alive_file = dir.path / "alive-after-thread";
  EXPECT_EXIT(
      {
        std::optional<Child> child;
        pid_t tid = 0;
        std::thread([&] {
          tid = pid_t(::syscall(SYS_gettid));
          auto c = Child::spawn({"sleep", "60"}, {Stdio::Discard, Stdio::Discard});
          if (c) child.emplace(std::move(*c));
        }).join();
        if (!child) std::_Exit(3);
        std::ofstream(pid_file) << child->pid() << std::endl;
        // The thread is reaped (its task folder gone) only after the kernel
        // has dealt with the children it forked.
        const auto task = "/proc/self/task/" + std::to_string(tid);
        for (int i = 0; i < 3000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(10ms);
        if (child->running()) std::ofstream(alive_file) << "yes" << std::endl;
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(std::filesystem::exists(alive_file)) << "the child ended with the thread that started it";
  EXPECT_TRUE(ends_within(pid, 10s)) << "the child outlived the process killed with SIGKILL";
}

TEST(ProcessLifetime, DetachedProgramsForTheUserOutliveUs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = TempDir::shared();
  const auto pid_file = dir.path / "kept.pid";
  // spawn_detached's child is a shell that writes its own id and stays.
  const std::string script = "echo $$ > '" + pid_file.string() + "'; exec sleep 60";
  EXPECT_EXIT(
      {
        if (!common::spawn_detached({"sh", "-c", script})) std::_Exit(3);
        for (int i = 0; i < 3000 && read_pid(pid_file) <= 0; ++i) std::this_thread::sleep_for(10ms);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ends_within(pid, 300ms));
  ::kill(pid, SIGKILL);
}

TEST(ProcessLifetime, RecordsOfChildrenAreKeptWhileTheyRunAndEndLeftovers) {
  TempDir dir;
  const auto records = dir.path / "children";
  common::process::keep_child_records(records);
  auto count = [&] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(records, ec), std::filesystem::directory_iterator());
  };
  {
    auto quick = run_argv({"true"});
    ASSERT_TRUE(quick);
    EXPECT_EQ(count(), 0) << "a reaped child kept its record";
  }
  auto left = Child::spawn({"sleep", "60"}, {Stdio::Discard, Stdio::Discard});
  auto other = Child::spawn({"sleep", "60"}, {Stdio::Discard, Stdio::Discard});
  ASSERT_TRUE(left && other);
  common::process::keep_child_records({});
  ASSERT_EQ(count(), 2);
  // The id of `other` now looks as if a later process had taken it: its start
  // time differs from the recorded one, so it is not ours to end.
  for (const auto& e : std::filesystem::directory_iterator(records)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(std::to_string(other->pid()) + "-"))
      std::filesystem::rename(e.path(), records / (name + "1"));
  }
  std::ofstream(records / "not-a-record") << "x";
  const auto ended = common::process::end_leftover_children(records);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ends_with("/sleep")) << ended[0];
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(left->running());
  EXPECT_TRUE(other->running());
  asio::io_context io;
  auto r = run_on(io, left->wait());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGKILL);
  other->kill();
  EXPECT_TRUE(common::process::end_leftover_children(dir.path / "missing").empty());
}
