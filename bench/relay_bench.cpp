// Relay throughput and latency for two members of one room on loopback: our
// relay against a Node.js relay on the `ws` package (bench/relay_ws.js) and a
// minimal python3-websockets relay (bench/relay_minimal.py) in the same run,
// with the same client at each window (messages in flight).
// Run by hand: qv_relay_bench [messages] [bytes] [windows, e.g. 96,1024] [our threads] [json|opaque]
#include "discovery/signaling.hpp"

#include "common/log.hpp"
#include "common/log_level.hpp"
#include "core/log_sink.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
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

// Messages the sender writes at once.
constexpr int kBatch = 32;

// Progress of the readers, which the sender waits on instead of spinning: a
// spinning client would take a core from the relay it measures.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  long heard[2] = {0, 0};
  bool failed = false;

  long slowest() const { return std::min(heard[0], heard[1]); }
};

// A member after a Beast handshake speaks raw frames: the sender writes a
// batch of pre-built masked frames in one call and the readers count frames
// in large reads, so the clients cost little next to the relay.
struct Member {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::string pending;
  Member(std::uint16_t port, const std::string& room) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", room);
  }
  tcp::socket& raw() { return ws.next_layer(); }
  // Reads until `frames` whole server frames (unmasked text) have arrived,
  // calling `heard` with the count after each read; false when the relay
  // closed the connection first.
  bool read_frames(long frames, const std::function<void(long)>& heard = {}) {
    char buf[1 << 16];
    long got = 0;
    while (got < frames) {
      boost::system::error_code ec;
      const auto n = raw().read_some(asio::buffer(buf), ec);
      if (ec) return false;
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
        ++got;
      }
      pending.erase(0, at);
      if (heard) heard(got);
    }
    return true;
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
  bool dropped = false;  // the relay closed a member that fell behind
};

// Member a sends, both members hear every message; at most `window` messages
// are in flight (sent, not yet heard by both).
Result measure(std::uint16_t port, const std::string& room, long messages, const std::vector<std::string>& payloads,
               long window) {
  Member a(port, room), b(port, room);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string frame = client_frame(payloads[0]);
  std::string burst;
  for (int i = 0; i < kBatch; ++i) burst += client_frame(payloads[static_cast<std::size_t>(i) % payloads.size()]);

  Progress progress;
  auto reader = [&](Member& m, int index) {
    const bool whole = m.read_frames(messages, [&](long got) {
      std::lock_guard lock(progress.mutex);
      progress.heard[index] = got;
      progress.changed.notify_one();
    });
    if (whole) return;
    std::lock_guard lock(progress.mutex);
    progress.failed = true;
    progress.changed.notify_one();
  };
  std::thread ra(reader, std::ref(a), 0);
  std::thread rb(reader, std::ref(b), 1);
  const auto start = Clock::now();
  bool failed = false;
  for (long sent = 0; sent < messages && !failed; sent += kBatch) {
    {
      std::unique_lock lock(progress.mutex);
      progress.changed.wait(lock, [&] { return progress.failed || sent + kBatch - progress.slowest() <= window; });
      failed = progress.failed;
    }
    if (!failed) asio::write(a.raw(), asio::buffer(burst));
  }
  {
    std::unique_lock lock(progress.mutex);
    progress.changed.wait(lock, [&] { return progress.failed || progress.slowest() == messages; });
    failed = progress.failed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    boost::system::error_code ec;
    a.raw().shutdown(tcp::socket::shutdown_both, ec);
    b.raw().shutdown(tcp::socket::shutdown_both, ec);
  }
  ra.join();
  rb.join();
  if (failed) return {0, 0, true};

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
  return {messages / seconds, latencies[latencies.size() / 2], false};
}

// A yardstick relay run as a child; it ends when its standard input closes.
struct ChildRelay {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;
  ChildRelay(std::string program, std::string script) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {program.data(), script.data(), nullptr};
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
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
  ~ChildRelay() {
    ::close(to_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Messages shaped like the signalling's own: offers and answers carrying an
// SDP, and ICE candidates, padded to `bytes` in a field the relay never reads.
std::vector<std::string> signalling_messages(std::size_t bytes) {
  const std::string sdp =
      "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\na=group:BUNDLE 0\\r\\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\\r\\nc=IN IP4 0.0.0.0\\r\\na=ice-ufrag:Qv3x\\r\\n"
      "a=ice-pwd:4ZcD8fEhT0pLmN2oQrStUvWx\\r\\na=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51\\r\\n"
      "a=setup:actpass\\r\\na=mid:0\\r\\na=sendonly\\r\\na=rtpmap:96 H264/90000\\r\\n";
  const std::string shapes[] = {
      R"({"type":"offer","roomId":"9f1c2e4b7a8d4c3f","from":"desktop","sdp":")" + sdp + R"(","pad":")",
      R"({"type":"answer","roomId":"9f1c2e4b7a8d4c3f","from":"tv","sdp":")" + sdp + R"(","pad":")",
      R"({"type":"candidate","roomId":"9f1c2e4b7a8d4c3f","from":"tv","candidate":{"candidate":"candidate:842163049 1 udp 1677729535 192.168.1.23 51234 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Qv3x network-cost 999","sdpMid":"0","sdpMLineIndex":0},"pad":")",
  };
  std::vector<std::string> out;
  for (const auto& head : shapes) {
    std::string m = head;
    const std::size_t tail = 2;  // "\"}"
    if (m.size() + tail < bytes) m.append(bytes - m.size() - tail, 'x');
    m += "\"}";
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// "96,1024" -> {96, 1024}
std::vector<long> parse_list(const char* text) {
  std::vector<long> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtol(p, &end, 10));
    p = *end ? end + 1 : end;
  }
  return out;
}

int main(int argc, char** argv) {
  const long messages = (argc > 1 ? std::atol(argv[1]) : 192000) / kBatch * kBatch;
  const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  const std::vector<long> windows = parse_list(argc > 3 ? argv[3] : "96,1024");
  const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  const std::string kind = argc > 5 ? argv[5] : "json";  // json | opaque

  // Our relay logs through the application's own sink at its default level,
  // into a log file of its own (standard output is this report).
  const auto log_dir = std::filesystem::temp_directory_path() / fmt::format("qv-relay-bench-{}", ::getpid());
  core::log_sink::Options log_options;
  log_options.folder = log_dir;
  log_options.base_name = "relay-bench";
  log_options.to_stdout = false;
  log_options.console_enabled = false;
  auto sink = std::make_shared<core::log_sink::Sink>(std::move(log_options));
  sink->open();
  common::logging::set_sink(
      [sink](common::logging::Level level, std::string_view target, std::string_view message) {
        sink->write(level, target, message);
      });
  common::logging::set_lowest_level(common::logging::Level::Debug);

  const std::vector<std::string> payloads =
      kind == "opaque" ? std::vector<std::string>{std::string(bytes, 'm')} : signalling_messages(bytes);

  asio::io_context io(threads);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  auto ours_port = signaling::start_relay(io.get_executor(), "127.0.0.1", 0);
  if (!ours_port) {
    fmt::print(stderr, "relay: {}\n", ours_port.error());
    return 1;
  }
  ChildRelay node("node", QV_SOURCE_DIR "/bench/relay_ws.js");
  if (!node.port) {
    fmt::print(stderr, "the Node.js ws relay did not start (scripts/install-deps test installs it)\n");
    return 1;
  }
  ChildRelay python("/usr/bin/python3", QV_SOURCE_DIR "/bench/relay_minimal.py");
  if (!python.port) {
    fmt::print(stderr, "python3-websockets relay did not start\n");
    return 1;
  }

  fmt::print("two members, {} {} messages of {} bytes, loopback, our relay on {} threads, logging at DEBUG to a file\n",
             messages, kind, payloads[0].size(), threads);
  fmt::print("{:>8} {:<20} {:>12} {:>14}\n", "window", "relay", "messages/s", "median lat us");
  auto row = [](long window, const char* name, const Result& r) {
    if (r.dropped) return fmt::print("{:>8} {:<20} {:>12} {:>14}\n", window, name, "dropped", "-");
    fmt::print("{:>8} {:<20} {:>12.0f} {:>14.1f}\n", window, name, r.messages_per_second, r.median_latency_us);
  };
  int run = 0;
  for (const long window : windows) {
    const auto ours = measure(*ours_port, fmt::format("/ws/bench-{}", run++), messages, payloads, window);
    const auto theirs = measure(node.port, fmt::format("/ws/bench-{}", run++), messages, payloads, window);
    const auto py = measure(python.port, fmt::format("/ws/bench-{}", run++), messages, payloads, window);
    row(window, "ours (Beast)", ours);
    row(window, "node ws", theirs);
    row(window, "python3-websockets", py);
    if (!ours.dropped && !theirs.dropped)
      fmt::print("{:>8} against node ws: throughput ratio {:.2f}x, latency ratio {:.2f}x\n", window,
                 ours.messages_per_second / theirs.messages_per_second,
                 theirs.median_latency_us / ours.median_latency_us);
    std::fflush(stdout);
  }
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  common::logging::set_sink(nullptr);
  sink.reset();
  std::filesystem::remove_all(log_dir);
  return 0;
}
