#include "common/atomic_file.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(AtomicFile, CreatesParentsAndReplacesWholeFile) {
  const auto target = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(common::write_file_atomic(target, std::string(10000, 'x')));
  ASSERT_TRUE(common::write_file_atomic(target, "short"));
  EXPECT_EQ(read(target), "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailureLeavesTargetAndNoTemporaryBehind) {
  // A folder in the target's place cannot be replaced by a file.
  const auto target = dir_ / "taken";
  fs::create_directories(target / "inside");
  auto r = common::write_file_atomic(target, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot replace"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(), 1u);

  // A parent that is a file cannot be created.
  std::ofstream(dir_ / "plain") << "keep";
  EXPECT_FALSE(common::write_file_atomic(dir_ / "plain" / "child.json", "x"));
  EXPECT_EQ(read(dir_ / "plain"), "keep");
}

TEST_F(AtomicFile, JsonFilesUseTwoSpaceIndentInFieldOrder) {
  common::json::OrderedJson rec;
  rec["status"] = "running";
  rec["pid"] = 42;
  ASSERT_TRUE(common::json::write_file(dir_ / "r.json", rec));
  EXPECT_EQ(read(dir_ / "r.json"), "{\n  \"status\": \"running\",\n  \"pid\": 42\n}");
  auto back = common::json::read_file_strict_ordered(dir_ / "r.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
  EXPECT_FALSE(common::json::read_file_strict(dir_ / "missing.json"));
}

}  // namespace
