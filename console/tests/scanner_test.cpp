// The sweep on loopback: 127.0.0.0/24 stands in for a LAN here.
#include "console/scanner.hpp"

#include "console/tests/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace console::testing;
using namespace console::scanner;
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(Scanner, FindsListenersOfTheSubnetButNeverItsOwnAddresses) {
  asio::io_context io;
  tcp::acceptor first(io, tcp::endpoint(asio::ip::make_address("127.0.0.7"), 0));
  first.listen();
  const auto port = first.local_endpoint().port();
  tcp::acceptor own(io, tcp::endpoint(asio::ip::make_address("127.0.0.9"), port));
  own.listen();
  tcp::acceptor other_port(io, tcp::endpoint(asio::ip::make_address("127.0.0.11"), 0));
  other_port.listen();

  ::testing::internal::CaptureStdout();
  // Two own addresses in one /24: one sweep, both skipped.
  auto found = run(scan_subnets({"127.0.0.1", "127.0.0.9"}, {.port = port, .max_in_flight = 8}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ip, "127.0.0.7");
  EXPECT_EQ(out, "[Scanner] Scanning subnet: 127.0.0.0/24\n[Scanner] Found 1 devices\n");
  EXPECT_EQ(to_json(found).dump(), R"([{"ip":"127.0.0.7","port":5555,"name":null,"model":null}])");

  ::testing::internal::CaptureStdout();
  auto none = run(scan_subnets({"127.0.1.1"}, {.port = port}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Scanner] Scanning subnet: 127.0.1.0/24\n[Scanner] Found 0 devices\n");
  EXPECT_EQ(to_json(none).dump(), "[]");
}

TEST(Scanner, OwnAddressesLeaveLoopbackOut) {
  auto own = own_ipv4_addresses();
  ASSERT_TRUE(own) << own.error();
  for (const auto& ip : *own) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

// The application sweeps on a context with several threads, where refused
// loopback connections complete at once and on any thread: each worker's
// connect-or-time-out race must still finish being set up before its
// completion resumes the worker (ThreadSanitizer shows it when not).
TEST(Scanner, SweepsOnAContextWithSeveralThreads) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.7"), 0));
  listener.listen();
  const auto port = listener.local_endpoint().port();
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 40; ++round) {
    auto found = asio::co_spawn(io, scan_subnets({"127.0.0.1"}, {.port = port, .max_in_flight = 64}),
                                asio::use_future).get();
    EXPECT_EQ(found.size(), 1u) << "round " << round;
    if (found.size() == 1) {
      EXPECT_EQ(found[0].ip, "127.0.0.7");
    }
  }
  (void)::testing::internal::GetCapturedStdout();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// A sweep whose awaiter is cancelled while its workers probe (a race against
// a timer it loses): the cancellation reaches every worker and the sweep
// ends at once, though every other round's probes would each wait a minute.
// Run under ASan, a cancellation that outlived the sweep's workers shows.
TEST(Scanner, ASweepWhoseAwaiterIsCancelledEndsCleanly) {
  asio::io_context io;
  // A listener whose queue is full: the probes' connection requests go
  // unanswered, so each probe waits for its limit.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  full.listen(0);
  const auto port = full.local_endpoint().port();
  tcp::socket queued(io);
  queued.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> us(0, 3000);
  ::testing::internal::CaptureStdout();
  int cut = 0;
  for (int round = 0; round < 200; ++round) {
    const ScanOptions o{.port = port,
                        .limit = round % 2 ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(1),
                        .max_in_flight = 16};
    auto raced = asio::co_spawn(
        asio::make_strand(io),
        [](ScanOptions o, std::chrono::microseconds after) -> asio::awaitable<bool> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer t(co_await asio::this_coro::executor, after);
          std::set<std::string> own;
          own.insert("127.0.2.1");
          auto sweeping = scan_subnets(std::move(own), o);
          auto racing = t.async_wait(asio::use_awaitable);
          auto r = co_await (std::move(sweeping) || std::move(racing));
          co_return r.index() == 1;
        }(o, std::chrono::microseconds(us(rng))),
        asio::use_future);
    ASSERT_EQ(raced.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    cut += raced.get();
  }
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_GE(cut, 100);  // at least the rounds whose probes wait a minute
  guard.reset();
  for (auto& t : threads) t.join();
}
