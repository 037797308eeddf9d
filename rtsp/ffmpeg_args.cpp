#include "rtsp/ffmpeg_args.hpp"

#include "common/utf8.hpp"
#include "rtsp/zlm_runtime.hpp"

#include <algorithm>

namespace publisher::legacy_rtsp {

std::string_view mode_name(RtspVideoStartupMode mode) {
  switch (mode) {
    case RtspVideoStartupMode::NativeRtspPublish: return "native_rtsp_publish";
    case RtspVideoStartupMode::NativeH264Publish: return "native_h264_publish";
    case RtspVideoStartupMode::NativeRawvideoBridge: return "native_rawvideo_bridge";
    case RtspVideoStartupMode::LegacyAvfoundation: return "legacy_avfoundation";
  }
  return "";
}

std::vector<std::string> build_ffmpeg_args_for_mode(RtspVideoStartupMode mode, const std::string& rtsp_url,
                                                    const MirrorConfig& c, std::optional<int> audio_fd,
                                                    const X11ScreenInput& screen) {
  using std::to_string;
  if (mode == RtspVideoStartupMode::NativeRtspPublish) return {};

  const std::string url = build_local_publish_url(rtsp_url);
  const std::uint32_t w = c.width.value_or(1920), h = c.height.value_or(1080);
  const std::uint32_t f = std::clamp<std::uint32_t>(c.framerate.value_or(25), 1, 25);
  const std::uint32_t f3 = std::max<std::uint32_t>(c.framerate.value_or(30), 1);
  const std::string k = parse_bitrate_kbps(c.bitrate);
  // Twice a 32-bit number fits 64 bits, so the buffer never wraps.
  const auto kv = parse_unsigned(k, 0xFFFFFFFFull);
  const std::string b = kv ? to_string(*kv * 2) : "16000";
  std::optional<std::string> device;
  if (c.audio_device) {
    std::string d(common::utf8::trim(*c.audio_device));
    if (!d.empty() && d != "none") device = d;
  }
  const bool a = c.audio_enabled.value_or(false);
  const bool audio = device && a;

  std::vector<std::string> v = {"-loglevel", "info", "-nostdin"};
  auto add = [&](std::initializer_list<std::string> items) { v.insert(v.end(), items); };
  const auto aac_out = [&] {
    if (audio)
      add({"-c:a", "aac", "-ar", "32000", "-b:a", "128k", "-ac", "2"});
    else
      add({"-an"});
  };
  const auto x264 = [&](std::uint32_t rate) {
    add({"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", k + "k",
         "-maxrate", k + "k", "-bufsize", b + "k", "-g", to_string(rate), "-r", to_string(rate)});
  };

  switch (mode) {
    case RtspVideoStartupMode::NativeH264Publish:
      add({"-use_wallclock_as_timestamps", "1", "-fflags", "+genpts+nobuffer", "-probesize", "32", "-analyzeduration",
           "0", "-fflags", "nobuffer", "-flags", "low_delay", "-f", "h264", "-r", to_string(f), "-i", "pipe:0"});
      // The audio comes on a descriptor ffmpeg is started with (not a port it
      // listens on: another process could take that first).
      if (audio_fd) {
        add({"-thread_queue_size", "512", "-f", "aac", "-i", "pipe:" + to_string(*audio_fd)});
        add({"-map", "0:v:0", "-map", "1:a:0"});
      }
      add({"-c:v", "copy", "-fps_mode", "passthrough", "-bsf:v", "dump_extra"});
      if (audio_fd && a)
        add({"-c:a", "copy"});
      else
        add({"-an"});
      add({"-muxpreload", "0", "-muxdelay", "0"});
      break;
    case RtspVideoStartupMode::NativeRawvideoBridge:
      add({"-f", "rawvideo", "-pixel_format", "bgra", "-video_size", to_string(w) + "x" + to_string(h), "-framerate",
           to_string(f), "-i", "pipe:0"});
      if (audio) add({"-f", "pulse", "-i", *device, "-map", "0:v:0", "-map", "1:a:0"});
      x264(f);
      aac_out();
      break;
    case RtspVideoStartupMode::LegacyAvfoundation: {
      add({"-f", "x11grab", "-draw_mouse", "1", "-framerate", to_string(f3)});
      std::string input = screen.display;
      if (screen.area) {
        add({"-video_size", to_string(screen.area->width) + "x" + to_string(screen.area->height)});
        input += "+" + to_string(screen.area->x) + "," + to_string(screen.area->y);
      }
      add({"-i", input});
      // PulseAudio is an input of its own; it is opened only when its sound is sent.
      if (audio) add({"-f", "pulse", "-i", *device, "-map", "0:v:0", "-map", "1:a:0"});
      add({"-vf", "scale=" + to_string(w) + ":" + to_string(h)});
      x264(f3);
      aac_out();
      break;
    }
    case RtspVideoStartupMode::NativeRtspPublish: break;
  }
  add({"-f", "rtsp", "-rtsp_transport", "tcp", url});
  return v;
}

}  // namespace publisher::legacy_rtsp
