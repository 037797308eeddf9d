#include "core/file_commands.hpp"

#include "common/spawn.hpp"
#include "common/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace core;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-files-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    ::chmod((dir / "locked").c_str(), 0755);
    fs::remove_all(dir);
  }
  std::string make(const std::string& name, std::size_t size) {
    std::ofstream out(dir / name, std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (std::size_t left = size; left > 0;) {
      const auto n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return (dir / name).string();
  }
  fs::path dir;
};

}  // namespace

TEST(FileHelpers, SystemErrorTextAndUnicodeTrim) {
  EXPECT_EQ(common::os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(common::utf8::trim("\u3000 \t/a b\u00a0\n"), "/a b");
  EXPECT_EQ(common::utf8::trim("   "), "");
  EXPECT_EQ(common::utf8::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST_F(Files, DeleteUsesThePathAsGiven) {
  const auto f = make("a.txt", 3);
  EXPECT_EQ(delete_local_file(" " + f).error(), "文件不存在");
  EXPECT_EQ(delete_local_file(dir.string()).error(), "当前仅支持删除文件");
  EXPECT_EQ(delete_local_file((dir / "missing").string()).error(), "文件不存在");
  fs::create_directory(dir / "locked");
  make("locked/inner", 1);
  ::chmod((dir / "locked").c_str(), 0);
  if (::geteuid() != 0) {  // root passes the permission check
    EXPECT_EQ(delete_local_file((dir / "locked/inner").string()).error(), "文件不存在");
  }
  ::chmod((dir / "locked").c_str(), 0755);
  EXPECT_TRUE(delete_local_file(f));
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(Files, ReadBytesUpToTheLimit) {
  const auto empty = make("empty", 0);
  auto r = read_local_file_bytes(empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(byte_array_text(*r), "[]");
  {
    std::ofstream(dir / "small", std::ios::binary) << std::string("\x00\x07\xff", 3);
  }
  r = read_local_file_bytes("  " + (dir / "small").string() + "\n");  // trimmed
  ASSERT_TRUE(r);
  EXPECT_EQ(byte_array_text(*r), "[0,7,255]");
  EXPECT_TRUE(is_byte_array(*r));
  EXPECT_EQ(nlohmann::json::parse(byte_array_text(*r)), nlohmann::json({0, 7, 255}));
  {
    // The command's own route: the read runs off the caller's thread and answers the same.
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, read_local_file_bytes_off_main((dir / "small").string()),
                                   boost::asio::use_future);
    io.run();
    auto off = f.get();
    ASSERT_TRUE(off);
    EXPECT_EQ(byte_array_text(*off), "[0,7,255]");
  }

  const auto limit = make("limit", kPreviewLimit);
  r = read_local_file_bytes(limit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_binary().size(), kPreviewLimit);
  const auto over = make("over", kPreviewLimit + 1);
  EXPECT_EQ(read_local_file_bytes(over).error(), "文件过大，无法预览");
  EXPECT_EQ(read_local_file_bytes(dir.string()).error(), "文件不存在");
  EXPECT_EQ(read_local_file_bytes((dir / "missing").string()).error(), "文件不存在");
}

TEST_F(Files, RevealNeedsARegularFile) {
  EXPECT_EQ(reveal_file_in_explorer(dir.string()).error(), "文件不存在");
  EXPECT_EQ(reveal_file_in_explorer((dir / "nope").string()).error(), "文件不存在");
}

TEST_F(Files, OpenRefusesOptionsAndFixedAnswers) {
  EXPECT_EQ(open_file_externally("--help").error(),
            "refusing to open \"--help\": a leading \"-\" would be read as an option");
  EXPECT_EQ(read_clipboard_file_paths().value(), nlohmann::json::array());
}
