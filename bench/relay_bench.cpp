// Relay throughput and latency for two members of one room on loopback: our
// relay against a minimal python3-websockets relay (bench/relay_minimal.py)
// in the same run. Run by hand: qv_relay_bench [messages] [bytes]
#include "discovery/signaling.hpp"

#include "common/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A member after a Beast handshake speaks raw frames: the sender writes a
// batch of pre-built masked frames in one call and the readers count frames
// in large reads, so the clients cost little next to the relay.
struct Member {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::string pending;
  explicit Member(std::uint16_t port) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws/bench");
  }
  tcp::socket& raw() { return ws.next_layer(); }
  // Reads until `frames` whole server frames (unmasked text) have arrived.
  void read_frames(int frames, const std::function<void()>& each = {}) {
    char buf[1 << 16];
    while (frames > 0) {
      const auto n = raw().read_some(asio::buffer(buf));
      pending.append(buf, n);
      std::size_t at = 0;
      for (;;) {
        if (pending.size() - at < 2) break;
        std::size_t len = static_cast<unsigned char>(pending[at + 1]) & 0x7f, head = 2;
        if (len == 126) {
          if (pending.size() - at < 4) break;
          len = (static_cast<unsigned char>(pending[at + 2]) << 8) | static_cast<unsigned char>(pending[at + 3]);
          head = 4;
        }
        if (pending.size() - at < head + len) break;
        at += head + len;
        --frames;
        if (each) each();
      }
      pending.erase(0, at);
    }
  }
};

// One client text frame, masked with a zero key (the payload stays as it is).
std::string client_frame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(4, '\0');
  return f + payload;
}

struct Result {
  double messages_per_second = 0;
  double median_latency_us = 0;
};

// At most 96 messages in flight, so no member falls behind the lag limit.
Result measure(std::uint16_t port, int messages, std::size_t bytes) {
  Member a(port), b(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string frame = client_frame(std::string(bytes, 'm'));
  constexpr int batch = 32, in_flight = 96;
  std::string burst;
  for (int i = 0; i < batch; ++i) burst += frame;

  std::atomic<int> a_heard{0}, b_heard{0};
  std::thread ra([&] { a.read_frames(messages, [&] { ++a_heard; }); });
  std::thread rb([&] { b.read_frames(messages, [&] { ++b_heard; }); });
  const auto start = Clock::now();
  for (int sent = 0; sent < messages; sent += batch) {
    while (sent + batch - std::min(a_heard.load(), b_heard.load()) > in_flight) std::this_thread::yield();
    asio::write(a.raw(), asio::buffer(burst));
  }
  ra.join();
  rb.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // One message at a time: from a's send to b's receipt (a hears its echo too).
  std::vector<double> latencies;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    asio::write(a.raw(), asio::buffer(frame));
    b.read_frames(1);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    a.read_frames(1);
  }
  std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
  return {messages / seconds, latencies[latencies.size() / 2]};
}

// The yardstick relay; it ends when its standard input closes.
struct PythonRelay {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;
  PythonRelay() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = QV_SOURCE_DIR "/bench/relay_minimal.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~PythonRelay() {
    ::close(to_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int messages = (argc > 1 ? std::atoi(argv[1]) : 96000) / 32 * 32;
  const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  common::logging::set_sink([](common::logging::Level, std::string_view, std::string_view) {});

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  auto ours_port = signaling::start_relay(io.get_executor(), "127.0.0.1", 0);
  if (!ours_port) {
    fmt::print(stderr, "relay: {}\n", ours_port.error());
    return 1;
  }
  const auto ours = measure(*ours_port, messages, bytes);

  Result python;
  {
    PythonRelay relay;
    if (!relay.port) {
      fmt::print(stderr, "python3-websockets relay did not start\n");
      return 1;
    }
    python = measure(relay.port, messages, bytes);
  }

  fmt::print("two members, {} messages of {} bytes, loopback\n", messages, bytes);
  fmt::print("{:<22} {:>14} {:>20}\n", "relay", "messages/s", "median latency (us)");
  fmt::print("{:<22} {:>14.0f} {:>20.1f}\n", "ours (Beast)", ours.messages_per_second, ours.median_latency_us);
  fmt::print("{:<22} {:>14.0f} {:>20.1f}\n", "python3-websockets", python.messages_per_second,
             python.median_latency_us);
  fmt::print("throughput ratio {:.1f}x, latency ratio {:.1f}x\n", ours.messages_per_second / python.messages_per_second,
             python.median_latency_us / ours.median_latency_us);
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}
