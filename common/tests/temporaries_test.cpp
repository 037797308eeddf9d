#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/temporaries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

namespace fs = std::filesystem;

TEST(Temporaries, OurNamesAndTheirWriters) {
  const std::pair<std::string, std::optional<pid_t>> cases[] = {
      {".incoming_records.json.tmp-4242-9f3a", 4242},
      {".store.json.tmp-17-abc", 17},
      {".4242-3.qvdownload", 4242},
      {".qv-4242-0badf00d-movie_transcoded.mp4", 4242},
      {".qv-4242-0badf00d-a-b-c.mkv", 4242},
      {".qv-upload-4242-00ff.part", 4242},
      {".qv-copy-4242-00ff.part", 4242},
      // Not ours, or not naming a writer: never removed as a dead one's.
      {".qv-upload-00ff.part", std::nullopt},
      {".qv-0badf00d-movie.mp4", std::nullopt},
      {"incoming_records.json.tmp-4242-9f3a", std::nullopt},
      {".x.tmp-42", std::nullopt},
      {".x.tmp-42-", std::nullopt},
      {".x.tmp--9f", std::nullopt},
      {".x.tmp-0-9f", std::nullopt},
      {".x.tmp-99999999999999999999-9f", std::nullopt},
      {".abc-3.qvdownload", std::nullopt},
      {".qvdownload", std::nullopt},
      {".hidden", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(common::temporary_owner(name), owner) << name;
}

TEST(Temporaries, OnlyThoseOfWritersNoLongerRunningAreRemoved) {
  char tmpl[] = "/tmp/qv-temporaries-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  auto child = common::process::Child::spawn({"true"});
  ASSERT_TRUE(child);
  const auto dead = std::to_string(child->pid());
  ASSERT_TRUE(child->wait_blocking());
  const auto mine = std::to_string(::getpid());
  const std::set<std::string> kept = {
      ".a.tmp-" + mine + "-1",  // ours, being written
      ".a.tmp-1-1",             // a running process's
      ".qv-upload-00ff.part",   // names no writer
      "plain.txt",
  };
  const std::set<std::string> gone = {".a.tmp-" + dead + "-1", "." + dead + "-0.qvdownload",
                                      ".qv-" + dead + "-00ff-x.mp4", ".qv-upload-" + dead + "-00ff.part"};
  for (const auto& n : kept) std::ofstream(dir / n) << "x";
  for (const auto& n : gone) std::ofstream(dir / n) << "x";
  fs::create_directory(dir / (".b.tmp-" + dead + "-1"));  // folders are not touched
  EXPECT_EQ(common::remove_dead_temporaries(dir), gone.size());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  auto expected = kept;
  expected.insert(".b.tmp-" + dead + "-1");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(common::remove_dead_temporaries(dir / "missing"), 0u);
  fs::remove_all(dir);
}
