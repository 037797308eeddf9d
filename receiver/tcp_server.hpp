#pragma once
// The Tidelink channel servers of the TV role: control (TCP, with its UDP
// side channel on the same port), video and audio, and the audio pump that
// feeds the media backend. One task per listener, one per connection.
#include "common/channel.hpp"
#include "common/task.hpp"
#include "receiver/control_state.hpp"
#include "receiver/limits.hpp"
#include "receiver/media/backend.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace receiver::tcp_server {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// The per-connection tasks of a run, so the stop can abort them.
struct ConnectionTasks {
  std::mutex mutex;
  std::vector<common::TaskHandle> tasks;
};
using ConnectionList = std::shared_ptr<ConnectionTasks>;
void register_connection(ConnectionTasks& list, common::TaskHandle task);

struct VideoFrame {
  std::vector<std::uint8_t> data;  // one Annex-B access unit
  std::uint64_t pts_us = 0;
  bool keyframe = false;
};
struct AudioFrame {
  std::vector<std::uint8_t> data;  // one raw AAC frame or the AudioSpecificConfig
  std::uint64_t pts_us = 0;
  bool config = false;
};
// The video path carries frames and the connection events (true: a video
// connection opened, false: one ended) in one queue, in the order they
// happened.
using VideoEvent = std::variant<VideoFrame, bool>;
using VideoSender = common::Sender<VideoEvent>;
using VideoReceiver = common::Receiver<VideoEvent>;
using AudioSender = common::Sender<AudioFrame>;
using AudioReceiver = common::Receiver<AudioFrame>;

// True when `ip` is the address of the last accepted negotiation.
bool peer_allowed(ControlChannelState& control, const std::string& ip);

std::pair<VideoSender, VideoReceiver> make_video_channel(const boost::asio::any_io_executor& ex, const Limits& limits);
std::pair<AudioSender, AudioReceiver> make_audio_channel(const boost::asio::any_io_executor& ex, const Limits& limits);

awaitable<void> start_video_receiver(tcp::acceptor listener, VideoSender frames, ConnectionList connections,
                                     ControlHandle gate, Limits limits);
awaitable<void> start_audio_receiver(tcp::acceptor listener, AudioSender frames, ConnectionList connections,
                                     ControlHandle gate, Limits limits);
awaitable<void> start_control_receiver(tcp::acceptor listener, std::optional<udp::socket> udp_socket,
                                       ControlHandle control, media::BackendHandle backend, ConnectionList connections,
                                       std::uint16_t control_port, Limits limits);
// Hands every queued audio frame to the backend, in order, until the queue closes.
awaitable<void> run_audio_pump(AudioReceiver frames, media::BackendHandle backend);

// Wall-clock ms of the last UDP PING logged at info level (process-wide).
extern std::atomic<std::uint64_t> CONTROL_UDP_PING_LAST_LOG_MS;

}  // namespace receiver::tcp_server
