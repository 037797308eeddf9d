// The channel servers alone on 127.0.0.1, driven by plain sockets from
// several threads: the control conversation with queued sends from another
// thread, the UDP side channel, media under back-pressure, limits, refusals
// and aborts in the middle of a stream. Small enough to build with clang's
// ThreadSanitizer and AddressSanitizer by hand (see the report in git log).
#include "receiver/tcp_server.hpp"
#include "receiver/tests/log_capture.hpp"
#include "receiver/tests/recording_backend.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace receiver::tcp_server {
namespace {

namespace asio = boost::asio;
using testing::RecordingBackend;

const auto kLoop = asio::ip::make_address("127.0.0.1");

struct Servers {
  explicit Servers(Limits l = {}) : limits(l), guard(asio::make_work_guard(io)) {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    {
      std::lock_guard lk(control->mutex);
      control->session_id = "riftcast_dt_1";
      control->session_peer = "127.0.0.1";
    }
    auto ex = io.get_executor();
    tcp::acceptor v(ex, tcp::endpoint(kLoop, 0)), a(ex, tcp::endpoint(kLoop, 0)), c(ex, tcp::endpoint(kLoop, 0));
    video_port = v.local_endpoint().port();
    audio_port = a.local_endpoint().port();
    control_port = c.local_endpoint().port();
    udp::socket u(ex, udp::endpoint(kLoop, control_port));
    auto [vtx, vrx] = make_video_channel(ex, limits);
    auto [atx, arx] = make_audio_channel(ex, limits);
    tasks.push_back(common::spawn_task(ex, start_video_receiver(std::move(v), vtx, conns, control, limits), "video"));
    tasks.push_back(common::spawn_task(ex, start_audio_receiver(std::move(a), atx, conns, control, limits), "audio"));
    tasks.push_back(common::spawn_task(
        ex, start_control_receiver(std::move(c), std::move(u), control, backend, conns, control_port, limits), "control"));
    tasks.push_back(common::spawn_task(ex, consume(std::move(vrx), recording), "consumer"));
    tasks.push_back(common::spawn_task(ex, run_audio_pump(std::move(arx), backend), "pump"));
  }
  ~Servers() {
    abort_all();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void abort_all() {
    for (auto& t : tasks) t.abort();
    std::lock_guard l(conns->mutex);
    for (auto& t : conns->tasks) t.abort();
  }
  static asio::awaitable<void> consume(VideoReceiver rx, std::shared_ptr<RecordingBackend> b) {
    for (;;) {
      auto e = co_await rx.recv();
      if (!e) co_return;
      if (auto* f = std::get_if<VideoFrame>(&*e)) b->push_video(std::move(f->data), f->pts_us);
    }
  }

  Limits limits;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  ControlHandle control = std::make_shared<ControlChannelState>();
  std::shared_ptr<RecordingBackend> recording = std::make_shared<RecordingBackend>();
  media::BackendHandle backend = recording;
  ConnectionList conns = std::make_shared<ConnectionTasks>();
  std::vector<common::TaskHandle> tasks;
  std::uint16_t video_port = 0, audio_port = 0, control_port = 0;
};

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string be64(std::uint64_t n) { return be32(static_cast<std::uint32_t>(n >> 32)) + be32(static_cast<std::uint32_t>(n)); }

struct Client {
  Client(std::uint16_t port) : s(io) { s.connect(tcp::endpoint(kLoop, port)); }
  void send(const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }
  void frame(const std::string& text) { send(be32(static_cast<std::uint32_t>(text.size())) + text); }
  std::optional<std::string> read_frame() {
    boost::system::error_code ec;
    std::array<std::uint8_t, 4> h{};
    asio::read(s, asio::buffer(h), ec);
    if (ec) return std::nullopt;
    std::string p((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3], '\0');
    asio::read(s, asio::buffer(p), ec);
    if (ec) return std::nullopt;
    return p;
  }
  bool closed_by_peer() {
    boost::system::error_code ec;
    char c;
    asio::read(s, asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  asio::io_context io;
  tcp::socket s;
};

TEST(Servers, ControlConversationWithQueuedSendsFromAnotherThread) {
  testing::LogCapture log;
  Servers sv;
  Client c(sv.control_port);
  EXPECT_EQ(c.read_frame(), "HELLO|role=tv|transport=tcp_multi_port|control=" + std::to_string(sv.control_port));
  c.frame("HELLO|sessionId=riftcast_dt_1");
  EXPECT_EQ(c.read_frame(), R"({"type":"status_request"})");

  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(send_control_message(sv.control, "Q" + std::to_string(i)));
  });
  for (int i = 0; i < 50; ++i) c.frame("PING|t=" + std::to_string(i));
  sender.join();
  int queued = 0, pongs = 0;
  while (queued < 200 || pongs < 50) {
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    if (f->starts_with("Q")) {
      EXPECT_EQ(*f, "Q" + std::to_string(queued));  // the queue keeps its order
      ++queued;
    } else {
      EXPECT_TRUE(f->starts_with("PONG|t=" + std::to_string(pongs) + "|pt=")) << *f;
      ++pongs;
    }
  }

  // The UDP side channel answers the control peer.
  asio::io_context io;
  udp::socket u(io, udp::endpoint(kLoop, 0));
  u.send_to(asio::buffer(std::string("PING|t=9")), udp::endpoint(kLoop, sv.control_port));
  std::array<char, 128> buf{};
  udp::endpoint from;
  const auto n = u.receive_from(asio::buffer(buf), from);
  EXPECT_TRUE(std::string(buf.data(), n).starts_with("PONG|t=9|pt="));

  // A second connection takes over the queue; the first is still answered.
  Client c2(sv.control_port);
  ASSERT_TRUE(c2.read_frame());
  c.frame("PING|t=old");
  EXPECT_TRUE(c.read_frame()->starts_with("PONG|t=old|"));
  ASSERT_TRUE(send_control_message(sv.control, "to-newest"));
  EXPECT_EQ(c2.read_frame(), "to-newest");
  c2.s.close();
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard l(sv.control->mutex);
      if (!sv.control->outgoing) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(send_control_message(sv.control, "x").error(), "手机控制通道尚未连接");
}

TEST(Servers, BadControlFramesEndTheirConnection) {
  Servers sv;
  for (const auto& bytes : {be32(0), be32(0x100000), be32(2) + "\xC3\x28"}) {
    Client c(sv.control_port);
    ASSERT_TRUE(c.read_frame());
    c.send(bytes);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(Servers, MediaArrivesWholeUnderBackPressure) {
  Limits l;
  l.video_queue_bytes = 8 * 1024;  // a few frames: the readers wait for the consumer
  l.audio_queue_bytes = 1024;
  // Each new connection starts with a key frame and takes over at once.
  l.media_takeover = std::chrono::milliseconds(0);
  Servers sv(l);
  constexpr int kFrames = 300;
  // Three connections one after another (one stream feeds the player at a time).
  std::thread phones([&] {
    for (int k = 0; k < 3; ++k) {
      Client v(sv.video_port);
      for (int i = 0; i < kFrames; ++i) {
        std::string payload(3000 + k, static_cast<char>(i));
        v.send(be64(i) + be32(static_cast<std::uint32_t>(4 + payload.size())) + be32(i == 0 ? 0x80000000u : 0) + payload);
      }
      // The next one starts once this one's frames are all in.
      EXPECT_TRUE(sv.recording->wait([&](auto& b) { return b.video_frames == std::size_t(k + 1) * kFrames; }));
    }
  });
  std::thread audio([&] {
    Client a(sv.audio_port);
    a.send(std::string(1, '\x03') + be64(0) + be32(6) + be32(0) + "\x11\x90");
    for (int i = 0; i < kFrames; ++i) a.send(std::string(1, '\x01') + be64(i) + be32(4 + 200) + be32(i) + std::string(200, 'a'));
  });
  phones.join();
  audio.join();
  EXPECT_TRUE(sv.recording->wait([&](auto& b) { return b.video_frames == 3 * kFrames && b.audio_frames == kFrames; }));
  EXPECT_EQ(sv.recording->read([](auto& b) { return b.configs; }), 1u);
}

TEST(Servers, StrangersAndExcessConnectionsAreRefused) {
  Limits l;
  l.max_connections = 2;
  Servers sv(l);
  Client a(sv.video_port), b(sv.video_port);
  ASSERT_TRUE(sv.recording->wait([&](auto&) {
    std::lock_guard lk(sv.conns->mutex);
    return sv.conns->tasks.size() == 2;
  }));
  Client third(sv.video_port);
  EXPECT_TRUE(third.closed_by_peer());
  {
    std::lock_guard lk(sv.control->mutex);
    sv.control->session_peer = "127.0.0.9";
  }
  Client stranger(sv.audio_port);
  EXPECT_TRUE(stranger.closed_by_peer());
  Client control(sv.control_port);
  EXPECT_TRUE(control.closed_by_peer());
}

TEST(Servers, AbortInTheMiddleOfStreams) {
  for (int round = 0; round < 5; ++round) {
    auto sv = std::make_unique<Servers>();
    std::atomic<bool> stop{false};
    // The ports by value: on a busy machine the thread may start after the reset.
    std::thread phone([&stop, video = sv->video_port, control = sv->control_port] {
      try {
        Client v(video);
        Client c(control);
        c.frame("HELLO|sessionId=riftcast_dt_1");
        for (int i = 0; !stop; ++i) {
          v.send(be64(i) + be32(4 + 1000) + be32(0) + std::string(1000, 'v'));
          c.frame("PING|t=" + std::to_string(i));
        }
      } catch (const std::exception&) {
        // the receiver went away: expected
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 20 * round));
    sv->abort_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    sv.reset();
    phone.join();
  }
}

}  // namespace
}  // namespace receiver::tcp_server
