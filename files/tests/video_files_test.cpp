// The video file commands start the desktop's opener with the path as one
// argument; fake openers on PATH record what they were given.
#include "files/tests/client_fixtures.hpp"
#include "files/video_files.hpp"

#include <cstdlib>

namespace {

using namespace qv_test;

struct VideoFiles : testing::Test {
  TempDir bin;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override {
    // Each fake writes its arguments, one a line, to <name>.args.
    for (const char* tool : {"xdg-open", "dbus-send"}) {
      const auto p = bin.path / tool;
      write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
      fs::permissions(p, fs::perms::owner_all);
    }
    ::setenv("PATH", (bin.path.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  std::string args_of(const char* tool) {
    const auto p = bin.path / (std::string(tool) + ".args");
    if (!wait_until([&] { return fs::exists(p); }, 5s)) return "<not started>";
    auto text = read_file(p);
    fs::remove(p);
    return text;
  }
};

TEST_F(VideoFiles, OpenCommandsPassThePathAsOneArgumentUnchanged) {
  for (const std::string path : {"/no/such/file.mp4", "/tmp/a b/视频 1.mkv", "relative/clip.mov"}) {
    SCOPED_TRACE(path);
    auto a = transcode::open_video_file(path);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, nullptr);
    const auto first = args_of("xdg-open");
    EXPECT_EQ(first, path + "\n");
    auto b = transcode::open_directory(path);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(args_of("xdg-open"), first);  // one operation under two names
  }
}

TEST_F(VideoFiles, ShowInFolderRevealsTheFile) {
  auto r = transcode::show_in_folder("/tmp/a b/clip.mp4");
  ASSERT_TRUE(r) << r.error();
  const auto args = args_of("dbus-send");
  EXPECT_NE(args.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << args;
  EXPECT_NE(args.find("array:string:file:///tmp/a%20b/clip.mp4"), std::string::npos) << args;
}

TEST_F(VideoFiles, ALeadingDashIsRefusedNotTakenForAnOption) {
  for (auto fn : {transcode::open_video_file, transcode::open_directory, transcode::show_in_folder}) {
    auto r = fn("-R");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("leading \"-\""), std::string::npos) << r.error();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(bin.path / "xdg-open.args"));
  EXPECT_FALSE(fs::exists(bin.path / "dbus-send.args"));
}

}  // namespace
