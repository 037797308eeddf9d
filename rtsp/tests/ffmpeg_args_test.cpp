#include "rtsp/ffmpeg_args.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace lr = publisher::legacy_rtsp;
using Mode = lr::RtspVideoStartupMode;

namespace {

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

const std::string kUrl = "rtsp://192.168.1.20:8554/live/screen";

}  // namespace

TEST(FfmpegArgs, EmptyRequestInEveryMode) {
  const lr::MirrorConfig none;
  EXPECT_TRUE(lr::build_ffmpeg_args_for_mode(Mode::NativeRtspPublish, kUrl, none, std::nullopt).empty());
  auto h264 = lr::build_ffmpeg_args_for_mode(Mode::NativeH264Publish, kUrl, none, std::nullopt);
  EXPECT_EQ(h264, words("-loglevel info -nostdin -use_wallclock_as_timestamps 1 -fflags +genpts+nobuffer -probesize 32 "
                        "-analyzeduration 0 -fflags nobuffer -flags low_delay -f h264 -r 25 -i pipe:0 -c:v copy "
                        "-fps_mode passthrough -bsf:v dump_extra -an -muxpreload 0 -muxdelay 0 -f rtsp "
                        "-rtsp_transport tcp rtsp://127.0.0.1:8554/live/screen"));
  EXPECT_EQ(h264.size(), 37u);
  auto raw = lr::build_ffmpeg_args_for_mode(Mode::NativeRawvideoBridge, kUrl, none, std::nullopt);
  EXPECT_EQ(raw, words("-loglevel info -nostdin -f rawvideo -pixel_format bgra -video_size 1920x1080 -framerate 25 "
                       "-i pipe:0 -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 6000k "
                       "-maxrate 6000k -bufsize 12000k -g 25 -r 25 -an -f rtsp -rtsp_transport tcp "
                       "rtsp://127.0.0.1:8554/live/screen"));
  EXPECT_EQ(raw.size(), 37u);
  // x11grab of the whole X screen stands in for the avfoundation screen input.
  auto grab = lr::build_ffmpeg_args_for_mode(Mode::LegacyAvfoundation, kUrl, none, std::nullopt);
  EXPECT_EQ(grab, words("-loglevel info -nostdin -f x11grab -draw_mouse 1 -framerate 30 -i :0 -vf scale=1920:1080 "
                        "-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 6000k -maxrate 6000k "
                        "-bufsize 12000k -g 30 -r 30 -an -f rtsp -rtsp_transport tcp "
                        "rtsp://127.0.0.1:8554/live/screen"));
}

TEST(FfmpegArgs, AudioInputsAndMaps) {
  lr::MirrorConfig c;
  c.audio_enabled = true;
  auto h264 = lr::build_ffmpeg_args_for_mode(Mode::NativeH264Publish, kUrl, c, 3);
  EXPECT_EQ(h264.size(), 48u);
  EXPECT_EQ(std::vector<std::string>(h264.begin() + 21, h264.begin() + 31),
            words("-thread_queue_size 512 -f aac -i pipe:3 -map 0:v:0 -map 1:a:0"));
  EXPECT_EQ(std::vector<std::string>(h264.begin() + 37, h264.begin() + 39), words("-c:a copy"));
  c.audio_enabled = false;
  h264 = lr::build_ffmpeg_args_for_mode(Mode::NativeH264Publish, kUrl, c, 3);
  EXPECT_EQ(h264.size(), 47u);
  EXPECT_EQ(h264[37], "-an");
  // The device plays no part in the H.264 mode.
  c.audio_enabled = true;
  c.audio_device = "dev";
  EXPECT_EQ(lr::build_ffmpeg_args_for_mode(Mode::NativeH264Publish, kUrl, c, std::nullopt).size(), 37u);

  c.audio_device = "  BlackHole 2ch ";
  auto raw = lr::build_ffmpeg_args_for_mode(Mode::NativeRawvideoBridge, kUrl, c, std::nullopt);
  EXPECT_EQ(std::vector<std::string>(raw.begin() + 13, raw.begin() + 21),
            (std::vector<std::string>{"-f", "pulse", "-i", "BlackHole 2ch", "-map", "0:v:0", "-map", "1:a:0"}));
  EXPECT_EQ(std::vector<std::string>(raw.end() - 13, raw.end() - 5), words("-c:a aac -ar 32000 -b:a 128k -ac 2"));

  auto grab = lr::build_ffmpeg_args_for_mode(Mode::LegacyAvfoundation, kUrl, c, std::nullopt,
                                             {":1", lr::X11ScreenInput::Area{1920, 0, 1280, 720}});
  EXPECT_EQ(std::vector<std::string>(grab.begin() + 3, grab.begin() + 21),
            (std::vector<std::string>{"-f", "x11grab", "-draw_mouse", "1", "-framerate", "30", "-video_size",
                                      "1280x720", "-i", ":1+1920,0", "-f", "pulse", "-i", "BlackHole 2ch", "-map",
                                      "0:v:0", "-map", "1:a:0"}));

  // No device, a blank one, "none", or audio off: no audio input and "-an".
  for (auto [device, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"   ", true}, {" none ", true}, {"dev", false}}) {
    c.audio_device = device;
    c.audio_enabled = enabled;
    for (Mode m : {Mode::NativeRawvideoBridge, Mode::LegacyAvfoundation}) {
      auto v = lr::build_ffmpeg_args_for_mode(m, kUrl, c, std::nullopt);
      EXPECT_EQ(std::count(v.begin(), v.end(), "pulse"), 0) << device.value_or("(none)");
      EXPECT_EQ(std::count(v.begin(), v.end(), "-an"), 1);
    }
  }
  // "None" is a device name.
  c.audio_device = "None";
  c.audio_enabled = true;
  auto v = lr::build_ffmpeg_args_for_mode(Mode::NativeRawvideoBridge, kUrl, c, std::nullopt);
  EXPECT_EQ(std::count(v.begin(), v.end(), "None"), 1);
}

TEST(FfmpegArgs, RatesSizesAndBitrates) {
  auto value_after = [](const std::vector<std::string>& v, const std::string& key) {
    auto it = std::find(v.begin(), v.end(), key);
    return it == v.end() || it + 1 == v.end() ? std::string("(missing)") : *(it + 1);
  };
  struct Case {
    std::optional<std::uint32_t> fps;
    std::string native_r, legacy_r;
  };
  for (const auto& c : std::vector<Case>{{60, "25", "60"}, {0, "1", "1"}, {std::nullopt, "25", "30"}, {12, "12", "12"}}) {
    lr::MirrorConfig m;
    m.framerate = c.fps;
    EXPECT_EQ(value_after(lr::build_ffmpeg_args_for_mode(Mode::NativeH264Publish, kUrl, m, {}), "-r"), c.native_r);
    EXPECT_EQ(value_after(lr::build_ffmpeg_args_for_mode(Mode::NativeRawvideoBridge, kUrl, m, {}), "-r"), c.native_r);
    EXPECT_EQ(value_after(lr::build_ffmpeg_args_for_mode(Mode::LegacyAvfoundation, kUrl, m, {}), "-g"), c.legacy_r);
  }
  struct Bitrate {
    std::string in, b, buf;
  };
  for (const auto& c : std::vector<Bitrate>{{"8000k", "8000k", "16000k"},
                                            {"8000", "8000k", "16000k"},
                                            {"+500", "+500k", "1000k"},
                                            {"abc", "abck", "16000k"},
                                            {"4294967295k", "4294967295k", "8589934590k"},
                                            {"4294967296k", "4294967296k", "16000k"}}) {
    lr::MirrorConfig m;
    m.bitrate = c.in;
    for (Mode mode : {Mode::NativeRawvideoBridge, Mode::LegacyAvfoundation}) {
      auto v = lr::build_ffmpeg_args_for_mode(mode, kUrl, m, {});
      EXPECT_EQ(value_after(v, "-b:v"), c.b) << c.in;
      EXPECT_EQ(value_after(v, "-maxrate"), c.b) << c.in;
      EXPECT_EQ(value_after(v, "-bufsize"), c.buf) << c.in;
    }
  }
  lr::MirrorConfig zero;
  zero.width = 0;
  zero.height = 0;
  EXPECT_EQ(value_after(lr::build_ffmpeg_args_for_mode(Mode::NativeRawvideoBridge, kUrl, zero, {}), "-video_size"), "0x0");
  EXPECT_EQ(value_after(lr::build_ffmpeg_args_for_mode(Mode::LegacyAvfoundation, kUrl, zero, {}), "-vf"), "scale=0:0");
  // Whatever address the TV is given, publishing goes to the local server.
  EXPECT_EQ(lr::build_ffmpeg_args_for_mode(Mode::NativeH264Publish, "rtsp://h:9000/a/b", zero, {}).back(),
            "rtsp://127.0.0.1:9000/a/b");
}
