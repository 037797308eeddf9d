// The stop of the RTSP path's pieces and the port check of a start: a piece
// that will not stop, or a poisoned slot, leaves nothing else running; the
// holder of a listening port is named from /proc.
#include "common/process.hpp"
#include "rtsp/legacy_rtsp.hpp"
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/port_owner.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <iterator>

#include <unistd.h>

namespace lr = publisher::legacy_rtsp;
namespace np = publisher::native_rtsp_publisher;
using boost::asio::ip::tcp;

namespace {

lr::SharedChild sleeper() {
  auto c = common::process::Child::spawn({"sleep", "600"});
  EXPECT_TRUE(c) << c.error();
  return std::make_shared<common::process::Child>(std::move(*c));
}

std::string own_command_name() {
  std::ifstream in("/proc/self/comm");
  std::string s{std::istreambuf_iterator<char>(in), {}};
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// A start mode's run that will not stop, and says that it was asked.
struct StubbornRun final : lr::ModeRun {
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  const char* what() const override { return "stubborn run"; }
  bool running() override { return true; }
  std::expected<void, std::string> stop() override {
    ++*stops;
    return std::unexpected(std::string("publisher would not stop"));
  }
};

TEST(RtspStop, GoesThroughEveryPieceAndReportsTheFirstError) {
  lr::StreamingState state;
  const auto ffmpeg = sleeper(), server = sleeper();
  auto run = std::make_shared<StubbornRun>();
  const auto stops = run->stops;
  **state.mode_run.lock() = run;
  **state.ffmpeg_child->lock() = ffmpeg;
  **state.media_server_child.lock() = server;

  auto r = lr::stop_existing_processes(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "publisher would not stop");
  EXPECT_EQ(*stops, 1);
  EXPECT_FALSE(ffmpeg->running());
  EXPECT_FALSE(server->running());
  EXPECT_FALSE(**state.mode_run.lock());
  EXPECT_FALSE(**state.ffmpeg_child->lock());
  EXPECT_FALSE(**state.media_server_child.lock());

  // A poisoned slot is the first of two errors; the run and the server are still reached.
  const auto again = sleeper();
  **state.media_server_child.lock() = again;
  **state.mode_run.lock() = run;
  state.ffmpeg_child->poison();
  r = lr::stop_existing_processes(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::kPoisonedLock);
  EXPECT_EQ(*stops, 2);
  EXPECT_FALSE(again->running());
}

TEST(RtspStop, APublisherWhoseThreadEndedIsNotRunning) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([] {});
  np::NativeRtspPublishHandle h(publisher::native_h264_stream::NativeH264StreamReadyReport{},
                                std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                                std::move(t), finished);
  EXPECT_TRUE(h.running());
  finished->store(true);
  EXPECT_FALSE(h.running());
  EXPECT_TRUE(h.shutdown());
  EXPECT_FALSE(h.running());
}

TEST(PortOwner, ListeningSocketsOfThePortFromProcNet) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2162 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:2162 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 4343 1 0 20 4 30 10 -1\n"
      "   2: 00000000:2163 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0 100 0 0 10 0\n"
      "   3: 0100007F:2162 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
      "   4: garbage\n";
  EXPECT_EQ(lr::detail::listening_inodes(tcp, 8546), (std::vector<std::uint64_t>{4242}));
  EXPECT_EQ(lr::detail::listening_inodes(tcp, 8547), (std::vector<std::uint64_t>{4444}));
  EXPECT_TRUE(lr::detail::listening_inodes(tcp, 80).empty());
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2162 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 5151 1 0 100 0 0 10 0\n";
  EXPECT_EQ(lr::detail::listening_inodes(tcp6, 8546), (std::vector<std::uint64_t>{5151}));
  EXPECT_TRUE(lr::detail::listening_inodes("", 8546).empty());
}

TEST(PortOwner, NamesTheProcessThatListens) {
  boost::asio::io_context io;
  std::uint16_t port = 0;
  {
    tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
    auto holder = lr::tcp_listener_on(port);
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->pids, (std::vector<pid_t>{::getpid()}));
    EXPECT_EQ(holder->name, own_command_name());
    EXPECT_EQ(lr::port_taken_message(port, "RTSP", *holder),
              "TCP port " + std::to_string(port) + " for RTSP is already in use by " + own_command_name() + " (pid " +
                  std::to_string(::getpid()) + ")");
  }
  EXPECT_FALSE(lr::tcp_listener_on(port));  // closed: nobody listens
  EXPECT_EQ(lr::describe(lr::PortHolder{}), "a process this user cannot see");
}
