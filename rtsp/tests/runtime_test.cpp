#include "rtsp/zlm_runtime.hpp"

#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace lr = publisher::legacy_rtsp;
namespace fs = std::filesystem;

TEST(RtspUrl, PortAndLocalPublishUrl) {
  struct Case {
    std::string url;
    std::uint16_t port;
    std::string publish;
  };
  const std::vector<Case> cases = {
      {"rtsp://192.168.1.5:8554/live/abc", 8554, "rtsp://127.0.0.1:8554/live/abc"},
      {"rtsp://10.0.0.2/live/x", 8554, "rtsp://127.0.0.1:8554/live/x"},
      {"rtsp://h:9000/a/b", 9000, "rtsp://127.0.0.1:9000/a/b"},
      {"rtsp://h:9000", 8554, "rtsp://127.0.0.1:8554/live/test"},
      {"http://h:9000/a", 8554, "rtsp://127.0.0.1:8554/live/test"},
      {"RTSP://h:9000/a", 8554, "rtsp://127.0.0.1:8554/live/test"},
      {"rtsp:/", 8554, "rtsp://127.0.0.1:8554/live/test"},
      {"rtsp://h:abc/x", 8554, "rtsp://127.0.0.1:abc/x"},
      {"rtsp://h:/x", 8554, "rtsp://127.0.0.1:/x"},
      {"rtsp://h:+554/x", 554, "rtsp://127.0.0.1:+554/x"},
      {"rtsp://h:70000/x", 8554, "rtsp://127.0.0.1:70000/x"},
      {"rtsp://h:-1/x", 8554, "rtsp://127.0.0.1:-1/x"},
      {"rtsp://h:+/x", 8554, "rtsp://127.0.0.1:+/x"},
      {"rtsp://a:1:2/x", 2, "rtsp://127.0.0.1:2/x"},
      {"rtsp://h:0/x", 0, "rtsp://127.0.0.1:0/x"},
      {"rtsp://h:1/", 1, "rtsp://127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lr::parse_rtsp_port(c.url), c.port) << c.url;
    EXPECT_EQ(lr::build_local_publish_url(c.url), c.publish) << c.url;
  }
  EXPECT_EQ(lr::parse_rtsp_target("rtsp:///"), (std::pair<std::string, std::string>{"", ""}));
}

TEST(RtspBitrate, TrailingLowerCaseKsGo) {
  EXPECT_EQ(lr::parse_bitrate_kbps(std::nullopt), "6000");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"6000k", "6000"}, {"3000kk", "3000"}, {"4M", "4M"}, {"8000K", "8000K"}, {"k", ""}, {" 5k", " 5"}})
    EXPECT_EQ(lr::parse_bitrate_kbps(in), out) << in;
}

TEST(RtspRuntime, PrepareCopiesTheConfigWithTheSecretAndIsRepeatable) {
  test_support::TempDir dir("rtsp-rt");
  const auto res = dir.path / "res" / "zlmediakit.ini";
  test_support::write_file(res, "[api]\nsecret=\n[rtsp]\nport=8554\n");
  lr::ZlmRuntimeSources src{res, dir.path / "dev.ini", dir.path / "data", "7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18"};
  auto p = lr::prepare_zlm_runtime_from(src);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->runtime_dir, dir.path / "data" / "rtsp-server");
  EXPECT_EQ(p->config_path, p->runtime_dir / "config.ini");
  EXPECT_TRUE(fs::is_directory(p->runtime_dir / "log"));
  EXPECT_TRUE(fs::is_directory(p->runtime_dir / "www" / "snap"));
  EXPECT_EQ(test_support::read_file(p->config_path),
            "[api]\nsecret=7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18\n[rtsp]\nport=8554\n");
  struct stat st{};
  ASSERT_EQ(::stat(p->config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start replaces the copy with a fresh one.
  test_support::write_file(p->config_path, "stale");
  test_support::write_file(res, "[rtsp]\nport=9000\n");
  ASSERT_TRUE(lr::prepare_zlm_runtime_from(src));
  EXPECT_EQ(test_support::read_file(p->config_path), "[rtsp]\nport=9000\n[api]\nsecret=7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18\n");

  EXPECT_EQ(lr::build_media_server_args(*p),
            (std::vector<std::string>{"-c", (p->runtime_dir / "config.ini").string(), "--log-dir",
                                      (p->runtime_dir / "log").string(), "-l", "0", "-m", "3"}));

  // Only the development copy: it is used.
  fs::remove(res);
  test_support::write_file(dir.path / "dev.ini", "[api]\nsecret=x\n");
  ASSERT_TRUE(lr::prepare_zlm_runtime_from(src));
  EXPECT_EQ(test_support::read_file(p->config_path), "[api]\nsecret=7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18\n");
}

TEST(RtspRuntime, FailuresNameTheirPathsAndNeverTheSecret) {
  test_support::TempDir dir("rtsp-rt");
  lr::ZlmRuntimeSources src{dir.path / "res.ini", dir.path / "dev.ini", dir.path / "data",
                            "7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18"};
  auto p = lr::prepare_zlm_runtime_from(src);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "ZLMediaKit config not found at " + (dir.path / "res.ini").string() + " or " +
                           (dir.path / "dev.ini").string());
  EXPECT_FALSE(fs::exists(dir.path / "data"));

  src.resource_config = std::unexpected(std::string("no exe"));
  EXPECT_EQ(lr::prepare_zlm_runtime_from(src).error(), "Failed to resolve zlmediakit config path: no exe");

  test_support::write_file(dir.path / "res.ini", "[api]\n");
  src.resource_config = dir.path / "res.ini";
  src.data_dir = std::unexpected(std::string("no home"));
  EXPECT_EQ(lr::prepare_zlm_runtime_from(src).error(), "Failed to resolve app data dir: no home");

  // A file where the runtime folder must go.
  test_support::write_file(dir.path / "data" / "rtsp-server", "x");
  src.data_dir = dir.path / "data";
  auto e = lr::prepare_zlm_runtime_from(src);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("Failed to create ZLMediaKit log dir " + (dir.path / "data/rtsp-server/log").string() + ": "))
      << e.error();

  // A secret that could add lines to the file is refused, and not shown.
  fs::remove(dir.path / "data" / "rtsp-server");
  src.api_secret = "x\n[rtsp]\nport=1";
  e = lr::prepare_zlm_runtime_from(src);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().find("port=1"), std::string::npos);
  EXPECT_NE(e.error().find("Failed to copy ZLMediaKit config from "), std::string::npos);
}

TEST(RtspRuntime, MediaServerProgramExists) {
  // From the build folder: the relay built beside the tests.
  EXPECT_TRUE(fs::is_regular_file(lr::media_server_program())) << lr::media_server_program();
}
