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
  // A second video or audio connection takes over the stream only after the
  // current one has sent nothing for this long (a phone reconnecting after a
  // Wi-Fi glitch leaves its old connection open and silent).
  std::chrono::milliseconds media_takeover{1'500};
};

}  // namespace receiver::tcp_server
