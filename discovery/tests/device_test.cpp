#include "discovery/device.hpp"

#include "common/log.hpp"
#include "tests/support/file_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

NetworkAdapter make_adapter(std::string type, std::string name, std::string ip) {
  NetworkAdapter a;
  a.id = "if0";
  a.name = std::move(name);
  a.type = std::move(type);
  a.ip = std::move(ip);
  return a;
}

TEST(NetworkTier, ByTypeAndSignal) {
  struct Case {
    std::string type;
    std::optional<std::uint8_t> percent;
    std::string tier;
    std::string reason;
  };
  const Case cases[] = {
      {"ethernet", 10, "strong", "当前出口为有线网络 Ethernet (en0)"},
      {"virtual", std::nullopt, "medium", "当前出口为虚拟网卡 Ethernet (en0)，按中档处理"},
      {"wifi", 80, "strong", "当前出口为 Wi-Fi Ethernet (en0)，信号约 80%"},
      {"wifi", 79, "medium", "当前出口为 Wi-Fi Ethernet (en0)，信号约 79%"},
      {"wifi", 55, "medium", "当前出口为 Wi-Fi Ethernet (en0)，信号约 55%"},
      {"wifi", 54, "weak", "当前出口为 Wi-Fi Ethernet (en0)，信号约 54%"},
      {"wifi", 0, "weak", "当前出口为 Wi-Fi Ethernet (en0)，信号约 0%"},
      {"wifi", std::nullopt, "medium", "当前出口为 Wi-Fi Ethernet (en0)，未获取到信号强度，按中档处理"},
      {"Wifi", 90, "medium", "当前出口为 Ethernet (en0)，按中档处理"},
  };
  for (const auto& c : cases) {
    auto [tier, reason] = build_network_tier(make_adapter(c.type, "Ethernet (en0)", "10.0.0.2"), c.percent);
    EXPECT_EQ(tier, c.tier) << c.type;
    EXPECT_EQ(reason, c.reason) << c.type;
  }
  // Only Wi-Fi has a signal; nothing is run for the others.
  EXPECT_EQ(get_wifi_signal_percent(make_adapter("ethernet", "e", "10.0.0.2")), std::nullopt);
}

TEST(Assessment, ChosenAdapterOrTheUnknownRecord) {
  auto signal = [](const NetworkAdapter&) -> std::optional<std::uint8_t> { return 66; };
  auto a = build_assessment("192.168.1.50", {}, std::nullopt, std::nullopt, signal);
  EXPECT_EQ(to_json(a).dump(),
            R"x({"adapter_type":"unknown","adapter_name":"unknown","local_ip":"192.168.1.50","network_tier":"medium",)x"
            R"x("signal_percent":null,"wifi_band":null,"tv_infra_freq":null,"reason":"未识别到明确的出口网卡，按中档处理"})x");

  std::vector<NetworkAdapter> sorted = {make_adapter("ethernet", "Ethernet (en0)", "10.1.0.2"),
                                        make_adapter("wifi", "Wi-Fi (en1)", "192.168.1.8")};
  a = build_assessment("10.1.0.2", sorted, "192.168.1.30", 5745, signal);
  EXPECT_EQ(to_json(a).dump(),
            R"x({"adapter_type":"wifi","adapter_name":"Wi-Fi (en1)","local_ip":"192.168.1.8","network_tier":"medium",)x"
            R"x("signal_percent":66,"wifi_band":null,"tv_infra_freq":5745,"reason":"当前出口为 Wi-Fi Wi-Fi (en1)，信号约 66%"})x");
  a = build_assessment("10.1.0.2", sorted, std::nullopt, std::nullopt, signal);
  EXPECT_EQ(a.adapter_type, "ethernet");
  EXPECT_EQ(a.network_tier, "strong");
}

TEST(CapabilityAnswer, InfraFreqMustBeASigned64BitInteger) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {R"({"infraFreq":5745})", 5745},
      {R"({"infraFreq":-1,"x":[]})", -1},
      {R"({"infraFreq":9223372036854775807})", 9223372036854775807LL},
      {R"({"infraFreq":9223372036854775808})", std::nullopt},
      {R"({"infraFreq":2412.0})", std::nullopt},
      {R"({"infraFreq":"2437"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([{"infraFreq":1}])", std::nullopt},
      {"<html>500</html>", std::nullopt},
      {R"({"infraFreq":1,"infraFreq":2})", std::nullopt},
  };
  for (auto [body, freq] : cases) EXPECT_EQ(infra_freq_of(body), freq) << body;
}

// A capability service on 127.0.0.1 that answers every request with one
// fixed response, or never answers.
class FakeCapability {
 public:
  explicit FakeCapability(std::optional<std::string> response) : response_(std::move(response)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        asio::streambuf buf;
        asio::read_until(s, buf, "\r\n\r\n", ec);
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(head.substr(0, head.find("\r\n")));
        }
        if (!response_) {
          held_.push_back(std::move(s));  // silent: the client's time-out ends it
          continue;
        }
        asio::write(s, asio::buffer(*response_), ec);
      }
    });
  }
  ~FakeCapability() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<std::string> response_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

std::string ok(std::string body, std::string status = "200 OK", std::string type = "application/json") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(CapabilityQuery, FirstPortThenSecond) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::optional<std::string> first, second;  // absent: silent
    std::optional<std::int64_t> freq;
    std::size_t second_requests;
  };
  const Case cases[] = {
      {"first answers", ok(R"({"infraFreq":5745})"), ok(R"({"infraFreq":1})"), 5745, 0},
      {"an error page first", ok("<html>oops</html>", "500 Internal Server Error", "text/html"),
       ok(R"({"infraFreq":2437})"), 2437, 1},
      {"a status other than 200 still counts", ok(R"({"infraFreq":-1})", "404 Not Found"), ok("{}"), -1, 0},
      {"a fraction and a text", ok(R"({"infraFreq":2412.0})"), ok(R"({"infraFreq":"2437"})"), std::nullopt, 1},
      {"the first never answers", std::nullopt, ok(R"({"infraFreq":5180})"), 5180, 1},
  };
  for (const auto& c : cases) {
    FakeCapability first(c.first), second(c.second);
    const auto start = std::chrono::steady_clock::now();
    auto freq = run(query_tv_infra_freq("127.0.0.1", 300ms, {first.port(), second.port()}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(freq, c.freq) << c.what;
    EXPECT_THAT(first.requests(), ::testing::ElementsAre("GET /api/v1/p2p_capabilities HTTP/1.1")) << c.what;
    EXPECT_EQ(second.requests().size(), c.second_requests) << c.what;
    if (!c.first) {
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 2s);
    }
  }

  // Nothing listening on either port: no frequency, no failure.
  std::uint16_t closed = 0;
  {
    FakeCapability gone(ok("{}"));
    closed = gone.port();
  }
  EXPECT_EQ(run(query_tv_infra_freq("127.0.0.1", 300ms, {closed, closed})), std::nullopt);

  // A target that would change the request's host or path asks nobody.
  FakeCapability any(ok(R"({"infraFreq":1})"));
  for (std::string t : {"127.0.0.1/x?", "127.0.0.1:5990", "-x", "a b", "127.0.0.1#"})
    EXPECT_EQ(run(query_tv_infra_freq(t, 300ms, {any.port(), any.port()})), std::nullopt) << t;
  EXPECT_TRUE(any.requests().empty());
}

class Reachability : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logging::set_sink([this](common::logging::Level level, std::string_view target, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(common::logging::level_name(level)) + " " + std::string(target) + " " +
                       std::string(m));
    });
  }
  void TearDown() override { common::logging::set_sink({}); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(Reachability, TrimmedAddressValidatedBeforeThePing) {
  using ::testing::ElementsAre;
  // Loopback answers; the address is logged without its blanks.
  EXPECT_EQ(run(host_reachable("  127.0.0.1 \t")), true);
  EXPECT_THAT(taken(), ElementsAre("INFO quorvane_desktop::device [Backend] Checking host reachability for 127.0.0.1",
                                   "INFO quorvane_desktop::device [Backend] Host 127.0.0.1 reachable: true"));

  for (std::string blank : {"", "   ", "\u3000"}) EXPECT_EQ(run(host_reachable(blank)), false);
  EXPECT_TRUE(taken().empty());

  // Text that is neither an address nor a host name never reaches the tool:
  // a missing tool would log its failure.
  for (const std::string& text : std::vector<std::string>{"-f", "-x", "a b", std::string(300, 'a'), "127.0.0.1 -c 100",
                                                          "999.1.1.1", "a..b", "x.-y", "host;id", std::string(64, 'a') + ".local"}) {
    EXPECT_EQ(run(host_reachable(text, "/nonexistent/ping")), false) << text;
    auto l = taken();
    ASSERT_EQ(l.size(), 2u) << text;
    EXPECT_THAT(l[1], ::testing::EndsWith(" reachable: false"));
  }

  EXPECT_EQ(run(host_reachable("127.0.0.1", "/nonexistent/ping")), false);
  EXPECT_THAT(taken(),
              ElementsAre("INFO quorvane_desktop::device [Backend] Checking host reachability for 127.0.0.1",
                          "ERROR quorvane_desktop::device [Backend] Failed to execute ping for 127.0.0.1: No such file "
                          "or directory (os error 2)",
                          "INFO quorvane_desktop::device [Backend] Host 127.0.0.1 reachable: false"));

  // A tool that exits unsuccessfully means unreachable.
  EXPECT_EQ(run(host_reachable("127.0.0.1", "false")), false);
}

// A host name is looked up first; the tool gets the address, never the name.
TEST_F(Reachability, HostNamesArePingedByTheirAddress) {
  test_support::TempDir dir("ping");
  const auto args = dir.path / "args";
  const auto tool = dir.path / "ping";
  test_support::write_file(tool, "#!/bin/sh\necho \"$@\" >> '" + args.string() + "'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  EXPECT_EQ(run(host_reachable(" localhost ", tool.string())), true);
  EXPECT_EQ(test_support::read_file(args), "-c 1 -W 1 127.0.0.1\n");
  EXPECT_THAT(taken(), ::testing::ElementsAre(
                           "INFO quorvane_desktop::device [Backend] Checking host reachability for localhost",
                           "INFO quorvane_desktop::device [Backend] Host localhost reachable: true"));

}

TEST(HostNames, ValidNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {{"localhost", true},       {"tv-1.lan", true},       {"A9", true},
                        {std::string(63, 'a'), true}, {std::string(64, 'a'), false},
                        {"-x", false},             {"a.-b", false},          {"a b", false},
                        {"", false},               {"a..b", false},          {".a", false},
                        {"a.", false},             {"10.0.0.1", false},      {"10.0.0.x1", true},
                        {"a_b", false},            {"ä", false},             {std::string(300, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(valid_host_name(c.name), c.valid) << c.name;
  std::string long_ok;
  while (long_ok.size() < 250) long_ok += "abcdefghi.";
  long_ok += "xyz";  // 253 bytes
  EXPECT_TRUE(valid_host_name(long_ok));
  EXPECT_FALSE(valid_host_name(long_ok + "q"));
}

}  // namespace
}  // namespace discovery
