// Relay throughput and latency for two members of one room on loopback: our
// relay against a Node.js relay on the `ws` package (bench/relay_ws.js) and a
// minimal python3-websockets relay (bench/relay_minimal.py) in the same run,
// with the same client at each window (messages in flight).
// Run by hand: qv_relay_bench [messages] [bytes] [windows, e.g. 96,1024] [our loops] [json|opaque]
// Many rooms at once, ours against Node.js ws in alternating rounds, with
// the relays' CPU time per message:
//              qv_relay_bench rooms [rooms, e.g. 1,16,128] [rounds] [messages per round] [our loops]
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

#include <boost/asio/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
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
#include <pthread.h>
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

// Counts whole server frames in `pending` (bytes read so far), keeping an
// unfinished one for the next read.
long count_frames(std::string& pending) {
  long got = 0;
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
  return got;
}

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
      got += count_frames(pending);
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

// ---- many rooms --------------------------------------------------------------


// One room of the many-room run: member a sends batches, a and b read. All
// of a client thread's rooms run on its io_context, callbacks only.
struct RoomRun {
  websocket::stream<tcp::socket> a, b;
  const std::string& burst;
  long target = 0;
  long window = 0;
  long sent = 0;
  long heard[2] = {0, 0};
  std::string pending[2];
  std::array<std::array<char, 1 << 16>, 2> buf;
  bool writing = false;
  bool failed = false;

  RoomRun(asio::io_context& io, std::uint16_t port, const std::string& path, const std::string& burst_, long target_,
          long window_)
      : a(io), b(io), burst(burst_), target(target_), window(window_) {
    for (auto* m : {&a, &b}) {
      m->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      m->next_layer().set_option(tcp::no_delay(true));
      m->handshake("127.0.0.1", path);
    }
  }
  tcp::socket& raw(int i) { return i == 0 ? a.next_layer() : b.next_layer(); }
  void start() {
    read(0);
    read(1);
    send();
  }
  void send() {
    if (writing || failed || sent >= target || sent + kBatch - std::min(heard[0], heard[1]) > window) return;
    writing = true;
    sent += kBatch;
    asio::async_write(raw(0), asio::buffer(burst), [this](boost::system::error_code ec, std::size_t) {
      writing = false;
      if (ec) failed = true;
      else send();
    });
  }
  void read(int i) {
    if (heard[i] >= target || failed) return;
    raw(i).async_read_some(asio::buffer(buf[static_cast<std::size_t>(i)]), [this, i](boost::system::error_code ec,
                                                                                      std::size_t n) {
      if (ec) {
        failed = true;
        return;
      }
      pending[i].append(buf[static_cast<std::size_t>(i)].data(), n);
      heard[i] += count_frames(pending[i]);
      send();
      read(i);
    });
  }
};

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time (user + system) of another process, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct RoomsResult {
  double messages_per_second = 0;
  double cpu_us_per_message = 0;
  bool failed = false;
};

// `rooms` rooms of two members each, `total` messages spread over them, on
// two client threads. The relay's CPU time: a child's from /proc, ours (in
// this process) the process's less the client threads'.
RoomsResult measure_rooms(std::uint16_t port, const std::string& prefix, long rooms, long total,
                          const std::vector<std::string>& payloads, long window, pid_t child) {
  constexpr int kClientThreads = 2;
  std::string burst;
  for (int i = 0; i < kBatch; ++i) burst += client_frame(payloads[static_cast<std::size_t>(i) % payloads.size()]);
  const long per_room = std::max<long>(kBatch, total / rooms / kBatch * kBatch);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < kClientThreads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<RoomRun>> runs;
  for (long r = 0; r < rooms; ++r)
    runs.push_back(std::make_unique<RoomRun>(*ios[static_cast<std::size_t>(r % kClientThreads)], port,
                                             fmt::format("{}-{}", prefix, r), burst, per_room, window));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& r : runs) r->start();
  std::atomic<double> client_cpu{0};
  const double cpu0 = child > 0 ? process_cpu_seconds(child) : thread_cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& io : ios)
    threads.emplace_back([&io, &client_cpu] {
      const double c0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      io->run();
      const double used = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
      double seen = client_cpu.load();
      while (!client_cpu.compare_exchange_weak(seen, seen + used)) {
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = child > 0 ? process_cpu_seconds(child) : thread_cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  RoomsResult out;
  for (auto& r : runs) out.failed = out.failed || r->failed;
  const double messages = static_cast<double>(per_room * rooms);
  out.messages_per_second = messages / seconds;
  const double relay_cpu = (cpu1 - cpu0) - (child > 0 ? 0.0 : client_cpu.load());
  out.cpu_us_per_message = relay_cpu * 1e6 / messages;
  for (auto& r : runs) {
    boost::system::error_code ec;
    r->a.next_layer().close(ec);
    r->b.next_layer().close(ec);
  }
  return out;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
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

int rooms_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "rooms") return rooms_main(argc - 1, argv + 1);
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

  // Our relay's rooms run on loops of its own; this thread only accepts.
  signaling::set_loop_count(static_cast<unsigned>(std::max(1, threads)));
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  workers.emplace_back([&] { io.run(); });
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

  fmt::print("two members, {} {} messages of {} bytes, loopback, our relay on {} loops, logging at DEBUG to a file\n",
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

// qv_relay_bench rooms [rooms list] [rounds] [messages per round] [our loops]
int rooms_main(int argc, char** argv) {
  const std::vector<long> room_counts = parse_list(argc > 1 ? argv[1] : "1,16,128");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const long total = argc > 3 ? std::atol(argv[3]) : 128000;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  constexpr long kWindow = 96;  // per room, under the lag limit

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
  const auto payloads = signalling_messages(512);

  // Our relay's rooms run on loops of its own; this thread only accepts.
  signaling::set_loop_count(static_cast<unsigned>(std::max(1, threads)));
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  workers.emplace_back([&] { io.run(); });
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
  const std::string load_before = load_average();
  fmt::print("rooms of two members, JSON signalling messages of {} bytes, {} messages a round, window {} per room, "
             "our relay on {} loops logging at DEBUG to a file, {} alternating rounds\n",
             payloads[0].size(), total, kWindow, threads, rounds);
  struct Series {
    std::vector<double> rate, cpu;
  };
  int id = 0;
  std::vector<std::pair<Series, Series>> all(room_counts.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < room_counts.size(); ++k) {
      const long rooms = room_counts[k];
      for (int j = 0; j < 2; ++j) {
        const bool ours_turn = (j + round) % 2 == 0;
        const auto r = ours_turn ? measure_rooms(*ours_port, fmt::format("/ws/r{}", id++), rooms, total, payloads,
                                                 kWindow, -1)
                                 : measure_rooms(node.port, fmt::format("/ws/r{}", id++), rooms, total, payloads,
                                                 kWindow, node.pid);
        if (r.failed) {
          fmt::print(stderr, "{} relay: a member was closed at {} rooms\n", ours_turn ? "our" : "the node", rooms);
          return 1;
        }
        auto& series = ours_turn ? all[k].first : all[k].second;
        series.rate.push_back(r.messages_per_second);
        series.cpu.push_back(r.cpu_us_per_message);
      }
    }
    fmt::print("round {} of {} done (load average {})\n", round + 1, rounds, load_average());
    std::fflush(stdout);
  }
  fmt::print("load average {} before, {} after\n", load_before, load_average());
  fmt::print("{:>6} {:<8} {:>12} {:>12} {:>12} {:>12}   {:>9} {:>9} {:>9} {:>9}\n", "rooms", "", "ours msg/s",
             "node msg/s", "ours us/msg", "node us/msg", "rate best", "rate med", "cpu best", "cpu med");
  for (std::size_t k = 0; k < room_counts.size(); ++k) {
    const auto& [o, n] = all[k];
    const double ob = *std::max_element(o.rate.begin(), o.rate.end()), nb = *std::max_element(n.rate.begin(), n.rate.end());
    const double om = median_of(o.rate), nm = median_of(n.rate);
    const double oc = *std::min_element(o.cpu.begin(), o.cpu.end()), nc = *std::min_element(n.cpu.begin(), n.cpu.end());
    const double ocm = median_of(o.cpu), ncm = median_of(n.cpu);
    fmt::print("{:>6} {:<8} {:>12.0f} {:>12.0f} {:>12.2f} {:>12.2f}   {:>8.2f}x {:>8.2f}x {:>8.2f}x {:>8.2f}x\n",
               room_counts[k], "best", ob, nb, oc, nc, ob / nb, om / nm, oc / nc, ocm / ncm);
    fmt::print("{:>6} {:<8} {:>12.0f} {:>12.0f} {:>12.2f} {:>12.2f}\n", "", "median", om, nm, ocm, ncm);
  }
  std::fflush(stdout);
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  common::logging::set_sink(nullptr);
  sink.reset();
  std::filesystem::remove_all(log_dir);
  return 0;
}
