#include "rtsp/rtsp_publish_session.hpp"

#include "common/base64.hpp"
#include "common/debug_form.hpp"
#include "rtsp/native_rtsp_publisher.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace publisher::native_rtsp_publisher {

namespace {

std::string os_error(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) return fmt::format("Resource temporarily unavailable (os error {})", code);
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

class TcpStream final : public RtspByteStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }
  std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t max) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, out, max, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
  }
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  std::expected<void, std::string> shutdown() override {
    if (::shutdown(fd_, SHUT_RDWR) != 0) return std::unexpected(os_error(errno));
    return {};
  }

 private:
  int fd_;
};

bool set_timeout(int fd, int option) {
  timeval tv{};
  tv.tv_sec = kSocketTimeout.count() / 1000;
  tv.tv_usec = (kSocketTimeout.count() % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string base64_of(const std::vector<std::uint8_t>& b) {
  return common::base64::encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

std::expected<std::unique_ptr<RtspByteStream>, std::string> connect_tcp_stream(const std::string& target) {
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0)
    return std::unexpected("Failed to connect RTSP publisher socket: " +
                           std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::string last = "could not resolve to any addresses";
  int fd = -1;
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = os_error(errno);
      continue;
    }
    int r;
    do r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    while (r != 0 && errno == EINTR);
    if (r == 0) break;
    last = os_error(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return std::unexpected("Failed to connect RTSP publisher socket: " + last);
  auto stream = std::make_unique<TcpStream>(fd);
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected("Failed to enable TCP_NODELAY for RTSP publisher: " + os_error(errno));
  if (!set_timeout(fd, SO_RCVTIMEO))
    return std::unexpected("Failed to set RTSP publisher read timeout: " + os_error(errno));
  if (!set_timeout(fd, SO_SNDTIMEO))
    return std::unexpected("Failed to set RTSP publisher write timeout: " + os_error(errno));
  return std::unique_ptr<RtspByteStream>(std::move(stream));
}

std::vector<ByteSpan> split_annex_b_nals(ByteSpan d) {
  std::vector<ByteSpan> out;
  const std::size_t n = d.size();
  if (n < 4) return out;
  // Length of the start code at i, 0 when none begins there.
  auto start_code = [&](std::size_t i) -> std::size_t {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
    return 0;
  };
  std::size_t i = 0;
  while (i + 3 < n) {
    const std::size_t sc = start_code(i);
    if (!sc) {
      ++i;
      continue;
    }
    const std::size_t begin = i + sc;
    std::size_t j = begin, end = n;
    while (j + 3 < n) {
      if (start_code(j)) {
        end = j;
        break;
      }
      ++j;
    }
    if (end > begin) out.push_back(d.subspan(begin, end - begin));
    i = end;
  }
  return out;
}

std::string hex_encode_upper(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::expected<H264ParameterSetPair, std::string> derive_sps_pps(const h264::H264AccessUnit& unit) {
  std::map<std::uint8_t, std::vector<std::uint8_t>> sets;
  for (const auto& ps : unit.parameter_sets) sets[ps.nal_type] = ps.data;
  if (!sets.count(7) || !sets.count(8)) {
    const auto stream = unit.annex_b_with_parameter_sets();
    for (auto nal : split_annex_b_nals(stream)) {
      const std::uint8_t type = nal[0] & 0x1F;
      if ((type == 7 || type == 8) && !sets.count(type)) sets[type].assign(nal.begin(), nal.end());
    }
  }
  if (!sets.count(7) || !sets.count(8))
    return std::unexpected(std::string("Native RTSP publisher could not derive SPS/PPS from the first keyframe"));
  return H264ParameterSetPair{sets[7], sets[8]};
}

std::string build_publish_sdp(const H264ParameterSetPair& ps, const std::optional<RtspAudioTrackConfig>& audio) {
  const std::string profile =
      ps.sps.size() >= 4 ? hex_encode_upper(ByteSpan(ps.sps).subspan(1, 3)) : std::string("42E01F");
  std::string sdp =
      "v=0\r\n"
      "o=- 0 0 IN IP4 127.0.0.1\r\n"
      "s=QuorvaneDesktop\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "t=0 0\r\n"
      "a=tool:QuorvaneDesktop\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\n";
  sdp += fmt::format("a=fmtp:96 packetization-mode=1;profile-level-id={};sprop-parameter-sets={},{}\r\n", profile,
                     base64_of(ps.sps), base64_of(ps.pps));
  sdp += "a=control:streamid=0\r\n";
  if (audio) {
    sdp += "m=audio 0 RTP/AVP 97\r\n";
    sdp += fmt::format("a=rtpmap:97 MPEG4-GENERIC/{}/{}\r\n", audio->sample_rate, unsigned(audio->channels));
    sdp += fmt::format(
        "a=fmtp:97 streamtype=5;profile-level-id=16;mode=AAC-hbr;config={};sizeLength=13;indexLength=3;"
        "indexDeltaLength=3;constantDuration=1024\r\n",
        hex_encode_upper(audio->audio_specific_config));
    sdp += "a=control:streamid=1\r\n";
  }
  return sdp;
}

std::uint32_t video_timestamp_step(std::uint32_t fps) {
  const std::uint32_t step = 90000 / (fps == 0 ? 1 : fps);
  return step == 0 ? 1 : step;
}

std::expected<RtspTcpPublisher, std::string> RtspTcpPublisher::over_stream(
    std::unique_ptr<RtspByteStream> stream, const std::string& url, std::uint32_t fps,
    std::optional<RtspAudioTrackConfig> audio_config) {
  RtspTcpPublisher p;
  p.socket = std::move(stream);
  p.publish_url = url;
  p.video_track_url = url + "/streamid=0";
  if (audio_config) p.audio_track_url = url + "/streamid=1";
  p.keepalive_at = Clock::now();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::uint32_t seed =
      since.count() < 0 ? 0u : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
  p.video_track = RtpTrackState{std::nullopt, 90000, video_timestamp_step(fps), false, seed ^ 0x13572468u,
                                static_cast<std::uint16_t>(seed & 0xFFFF), 0, 96};
  if (audio_config)
    p.audio_track = RtpTrackState{std::nullopt,
                                  audio_config->sample_rate == 0 ? 1u : audio_config->sample_rate,
                                  1024,
                                  false,  // capture times, as video: one clock for both tracks
                                  seed ^ 0x24681357u,
                                  static_cast<std::uint16_t>((seed >> 8) & 0xFFFF),
                                  2,
                                  97};
  p.audio_config = std::move(audio_config);
  p.cname = fmt::format("QuorvaneDesktop-{:08X}@127.0.0.1", p.video_track.ssrc);
  return p;
}

std::expected<RtspTcpPublisher, std::string> RtspTcpPublisher::connect(const std::string& url, std::uint32_t fps,
                                                                       std::optional<RtspAudioTrackConfig> audio) {
  if (!url.starts_with("rtsp://")) return std::unexpected("Unsupported RTSP publish URL: " + url);
  const std::string rest = url.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::unexpected("Invalid RTSP publish URL without path: " + url);
  const std::string authority = rest.substr(0, slash);
  const std::string target = authority.find(':') != std::string::npos ? authority : authority + ":8554";
  auto stream = connect_tcp_stream(target);
  if (!stream) return std::unexpected(stream.error());
  return over_stream(std::move(*stream), url, fps, std::move(audio));
}

std::expected<RtspResponse, std::string> RtspTcpPublisher::send_request(
    const std::string& method, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::optional<std::string> body) {
  std::string req = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: QuorvaneDesktop/1.0\r\n", method, url, cseq);
  if (rtsp_session) req += "Session: " + *rtsp_session + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  if (!body || body->empty()) req += "Content-Length: 0\r\n";
  req += "\r\n";
  if (body) req += *body;
  if (auto w = socket->write_all(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()); !w)
    return std::unexpected(fmt::format("Failed to write RTSP {} request: {}", method, w.error()));
  ++cseq;
  auto response = read_rtsp_response(*socket);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200)
    return std::unexpected(
        fmt::format("RTSP {} failed with status {} {}", method, response->status_code, response->reason));
  return response;
}

void RtspTcpPublisher::capture_session(const std::optional<std::string>& value) {
  if (!value || rtsp_session) return;
  auto id = trim_space(std::string_view(*value).substr(0, value->find(';')));
  if (!id.empty()) rtsp_session = std::move(id);
}

namespace {
std::optional<std::string> header(const RtspResponse& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::expected<void, std::string> RtspTcpPublisher::announce_and_record(const h264::H264AccessUnit& first_frame,
                                                                       host::Host& app) {
  auto ps = derive_sps_pps(first_frame);
  if (!ps) return std::unexpected(ps.error());
  const std::string sdp = build_publish_sdp(*ps, audio_config);
  if (audio_config)
    emit_runtime_log(app, fmt::format("[Native RTSP Publish] ANNOUNCE SDP prepared: audio_sample_rate={} "
                                      "audio_channels={} audio_config={} publish_url={}",
                                      audio_config->sample_rate, unsigned(audio_config->channels),
                                      hex_encode_upper(audio_config->audio_specific_config), publish_url));
  else
    emit_runtime_log(app, "[Native RTSP Publish] ANNOUNCE SDP prepared: video_only publish_url=" + publish_url);

  auto announce = send_request("ANNOUNCE", publish_url,
                               {{"Content-Type", "application/sdp"}, {"Content-Length", std::to_string(sdp.size())}}, sdp);
  if (!announce) return std::unexpected(announce.error());
  capture_session(header(*announce, "session"));
  emit_runtime_log(app, "[Native RTSP Publish] ANNOUNCE accepted: session=" + common::debug_text(rtsp_session));

  auto video = send_request("SETUP", video_track_url, {{"Transport", "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1"}});
  if (!video) return std::unexpected(video.error());
  capture_session(header(*video, "session"));
  emit_runtime_log(app, fmt::format("[Native RTSP Publish] Video SETUP accepted: track_url={} transport={}",
                                    video_track_url, header(*video, "transport").value_or("<missing>")));

  if (audio_track_url) {
    auto audio = send_request("SETUP", *audio_track_url,
                              {{"Transport", "RTP/AVP/TCP;unicast;mode=record;interleaved=2-3"}});
    if (!audio) return std::unexpected(audio.error());
    capture_session(header(*audio, "session"));
    emit_runtime_log(app, fmt::format("[Native RTSP Publish] Audio SETUP accepted: track_url={} transport={}",
                                      *audio_track_url, header(*audio, "transport").value_or("<missing>")));
  }

  auto record = send_request("RECORD", publish_url, {{"Range", "npt=0.000-"}});
  if (!record) return std::unexpected(record.error());
  emit_runtime_log(app, "[Native RTSP Publish] RECORD accepted");
  keepalive_at = Clock::now();
  return {};
}

std::expected<void, std::string> RtspTcpPublisher::maybe_send_keepalive() { return maybe_send_keepalive(Clock::now()); }

std::expected<void, std::string> RtspTcpPublisher::maybe_send_keepalive(Clock::time_point now) {
  if (now - keepalive_at < kKeepaliveInterval) return {};
  auto r = send_request("GET_PARAMETER", publish_url, {});
  if (!r) return std::unexpected(r.error());
  keepalive_at = Clock::now();
  return {};
}

std::expected<void, std::string> RtspTcpPublisher::teardown() {
  (void)send_request("TEARDOWN", publish_url, {});
  if (auto r = socket->shutdown(); !r) return std::unexpected("Failed to shutdown RTSP publisher socket: " + r.error());
  return {};
}

}  // namespace publisher::native_rtsp_publisher
