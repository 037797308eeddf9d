#pragma once
// What the LAN may cost a run of the receiver: the phone opens one
// connection per channel, and queued media waits for the backend within
// these bytes (a connection that runs ahead is paused, not dropped).
#include <chrono>
#include <cstddef>

namespace receiver::tcp_server {

struct Limits {
  std::size_t max_connections = 8;                   // per channel, open at once
  std::chrono::milliseconds hello_deadline{10'000};  // a control connection must pass its HELLO by then
  std::chrono::milliseconds write_timeout{15'000};   // a control frame the phone does not take in this time ends it
  std::size_t video_queue_bytes = 64u << 20;
  std::size_t audio_queue_bytes = 8u << 20;
};

}  // namespace receiver::tcp_server
