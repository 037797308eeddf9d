// RTSP input of the media server: a byte stream of requests and
// interleaved frames as a connection's read loop takes it apart, and the
// Transport headers, URLs and session descriptions found in the requests
// (as read and as rewritten for a player), and sender reports in frames.
#include "sidecars/media_server/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace media_server::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int guard = 0; !in.empty() && guard < 1000; ++guard) {
    if (in[0] == '$') {
      auto f = parse_frame(in);
      if (!f) break;
      if (f->consumed == 0 || f->consumed > in.size()) __builtin_trap();
      (void)parse_sender_report(f->payload);
      in.remove_prefix(f->consumed);
      continue;
    }
    auto p = parse_request(in);
    if (p.status != Status::Done) break;
    if (p.consumed == 0 || p.consumed > in.size()) __builtin_trap();
    const Request& r = p.request;
    if (auto t = r.header("Transport")) (void)parse_transport(*t);
    std::string authority;
    if (auto path = url_path(r.uri, &authority)) (void)split_app_stream(*path);
    auto tracks = parse_sdp_tracks(r.body);
    if (tracks.size() > 8) __builtin_trap();
    for (auto& t : tracks) (void)url_path(t.control);
    const std::string described = sdp_for_address(r.body, "10.0.0.1", false);
    if (parse_sdp_tracks(described).size() != tracks.size()) __builtin_trap();
    in.remove_prefix(p.consumed);
  }
  return 0;
}
