// A recorded clip played as the capture streams: H.264 from MP4 (length
// prefixed, parameter sets in avcC) turned into Annex-B access units, raw AAC
// with its AudioSpecificConfig; paced by the file's timestamps and looped.
#include "rtsp/tests/capture_stand_in.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <mutex>
#include <thread>

namespace rtsp_test {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t steady_ns(Clock::time_point t) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

struct Input {
  AVFormatContext* ctx = nullptr;
  int stream = -1;
  ~Input() {
    if (ctx) avformat_close_input(&ctx);
  }
};

std::expected<std::unique_ptr<Input>, std::string> open_input(const std::string& path, AVMediaType type) {
  auto in = std::make_unique<Input>();
  if (avformat_open_input(&in->ctx, path.c_str(), nullptr, nullptr) < 0) return std::unexpected("cannot open " + path);
  if (avformat_find_stream_info(in->ctx, nullptr) < 0) return std::unexpected("no stream info in " + path);
  in->stream = av_find_best_stream(in->ctx, type, -1, -1, nullptr, 0);
  if (in->stream < 0) return std::unexpected("no such stream in " + path);
  return in;
}

// SPS and PPS of an avcC record.
std::vector<h264::H264ParameterSet> avcc_parameter_sets(const std::uint8_t* d, int n) {
  std::vector<h264::H264ParameterSet> out;
  if (n < 7) return out;
  int pos = 5;
  auto take = [&](int count) {
    for (int i = 0; i < count && pos + 2 <= n; ++i) {
      const int len = d[pos] << 8 | d[pos + 1];
      pos += 2;
      if (pos + len > n) return;
      h264::H264ParameterSet ps;
      ps.data.assign(d + pos, d + pos + len);
      ps.nal_type = ps.data.empty() ? 0 : ps.data[0] & 0x1F;
      out.push_back(std::move(ps));
      pos += len;
    }
  };
  take(d[pos++] & 0x1F);
  if (pos < n) take(d[pos++]);
  return out;
}

h264::H264AccessUnit access_unit(const AVPacket* pkt, const std::vector<h264::H264ParameterSet>& sets) {
  h264::H264AccessUnit u;
  bool sps = false, pps = false;
  for (int pos = 0; pos + 4 <= pkt->size;) {
    const std::uint32_t len = std::uint32_t(pkt->data[pos]) << 24 | std::uint32_t(pkt->data[pos + 1]) << 16 |
                              std::uint32_t(pkt->data[pos + 2]) << 8 | pkt->data[pos + 3];
    pos += 4;
    if (len == 0 || pos + int(len) > pkt->size) break;
    const std::uint8_t type = pkt->data[pos] & 0x1F;
    u.annex_b.insert(u.annex_b.end(), {0, 0, 0, 1});
    u.annex_b.insert(u.annex_b.end(), pkt->data + pos, pkt->data + pos + len);
    u.nal_types.push_back(type);
    u.idr |= type == 5;
    sps |= type == 7;
    pps |= type == 8;
    pos += int(len);
  }
  u.in_band_parameter_sets = sps && pps;
  u.parameter_sets = sets;
  u.sample_bytes = std::size_t(pkt->size);
  return u;
}

// Calls each(packet, file time in ns, loop offset) in file order, pacing by
// the file's timestamps from `start`, looping; stops when told or at the end.
template <class Each>
void play(Input& in, bool loop, const std::atomic<bool>& stop, Clock::time_point start, Each each) {
  AVPacket* pkt = av_packet_alloc();
  const AVRational tb = in.ctx->streams[in.stream]->time_base;
  std::int64_t offset_ns = 0, last_ns = 0;
  // Both streams of a file loop on its whole length, so they stay together.
  const std::int64_t length_ns =
      in.ctx->duration > 0 ? av_rescale_q(in.ctx->duration, AV_TIME_BASE_Q, {1, 1'000'000'000}) : 0;
  while (!stop) {
    const int r = av_read_frame(in.ctx, pkt);
    if (r < 0) {
      if (!loop) break;
      offset_ns = length_ns > 0 ? offset_ns + length_ns : last_ns + 40'000'000;
      av_seek_frame(in.ctx, in.stream, 0, AVSEEK_FLAG_BACKWARD);
      continue;
    }
    if (pkt->stream_index == in.stream) {
      const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      const std::int64_t t_ns = offset_ns + av_rescale_q(ts, tb, {1, 1'000'000'000});
      last_ns = std::max(last_ns, t_ns);
      const auto due = start + std::chrono::nanoseconds(t_ns);
      while (!stop && Clock::now() < due) std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(10)));
      if (!stop) each(pkt, steady_ns(due));
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
}

// Both streams of a clip start on the same instant, as one capture would.
Clock::time_point shared_start() {
  static std::mutex m;
  static Clock::time_point last;
  std::lock_guard l(m);
  const auto now = Clock::now();
  if (now - last > std::chrono::milliseconds(500)) last = now + std::chrono::milliseconds(50);
  return last;
}

}  // namespace

std::expected<nh::NativeH264StreamHandle, std::string> start_file_video_stream(const FileStreams& f,
                                                                               std::shared_ptr<nh::StreamShared>* shared_out) {
  auto in = open_input(f.path, AVMEDIA_TYPE_VIDEO);
  if (!in) return std::unexpected(in.error());
  const AVStream* st = (*in)->ctx->streams[(*in)->stream];
  if (st->codecpar->codec_id != AV_CODEC_ID_H264) return std::unexpected(std::string("the clip's video is not H.264"));
  nh::NativeH264StreamReadyReport report;
  report.source_id = "file";
  report.source_name = f.path;
  report.strategy = "file";
  report.width = std::uint32_t(st->codecpar->width);
  report.height = std::uint32_t(st->codecpar->height);
  report.fps = st->avg_frame_rate.den ? std::uint32_t(st->avg_frame_rate.num / st->avg_frame_rate.den) : 25;
  report.bitrate_kbps = std::uint32_t(st->codecpar->bit_rate / 1000);
  report.first_keyframe_seq = 0;
  auto sets = avcc_parameter_sets(st->codecpar->extradata, st->codecpar->extradata_size);
  const auto start = shared_start();
  std::shared_ptr<Input> input(std::move(*in));
  return make_video_stream(
      report,
      [input, sets, start, loop = f.loop](nh::StreamShared& s, common::ChannelSender<nh::NativeEncodedFrame>& tx) {
        std::uint64_t seq = 0;
        play(*input, loop, s.stop, start, [&](const AVPacket* pkt, std::uint64_t pts) {
          // A full queue drops the newest frame, as the capture does.
          if (!tx.try_send({pts, access_unit(pkt, sets), seq++})) ++s.dropped_frames;
        });
      },
      shared_out);
}

std::expected<na::NativeSystemAudioStreamHandle, std::string> start_file_audio_stream(
    const FileStreams& f, std::shared_ptr<na::StreamShared>* shared_out) {
  auto in = open_input(f.path, AVMEDIA_TYPE_AUDIO);
  if (!in) return std::unexpected(in.error());
  const AVStream* st = (*in)->ctx->streams[(*in)->stream];
  if (st->codecpar->codec_id != AV_CODEC_ID_AAC) return std::unexpected(std::string("the clip's audio is not AAC"));
  na::NativeSystemAudioReadyReport report;
  report.source_id = "file";
  report.source_name = f.path;
  report.strategy = "file";
  report.sample_rate = std::uint32_t(st->codecpar->sample_rate);
  report.channels = std::uint8_t(st->codecpar->ch_layout.nb_channels);
  report.bitrate_kbps = std::uint32_t(st->codecpar->bit_rate / 1000);
  report.first_packet_seq = 0;
  report.audio_specific_config.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
  const auto start = shared_start();
  std::shared_ptr<Input> input(std::move(*in));
  return make_audio_stream(
      report,
      [input, start, loop = f.loop](na::StreamShared& s, common::ChannelSender<na::NativeEncodedAudioPacket>& tx) {
        std::uint64_t seq = 0;
        play(*input, loop, s.stop, start, [&](const AVPacket* pkt, std::uint64_t pts) {
          (void)tx.send({seq++, pts, std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size), 1024}, &s.stop);
        });
      },
      shared_out);
}

}  // namespace rtsp_test
