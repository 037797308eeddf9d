#include "diagnostics/log_export.hpp"
#include "diagnostics/session.hpp"

#include "temp_home.hpp"
#include "tests/support/read_only.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using diagnostics::testing::TempHome;
using nlohmann::json;

std::string run(const std::string& command, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (rc) *rc = WEXITSTATUS(status);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class LogExport : public TempHome {
 protected:
  // The archive as Python reads it, by entry name; fails the test on a bad CRC.
  std::map<std::string, json> entries(const fs::path& zip) {
    int rc = 0;
    const auto out = run(std::string(std::getenv("QV_SOURCE_DIR")) + "/diagnostics/tests/zip_check.py " + quoted(zip), &rc);
    EXPECT_EQ(rc, 0) << out;
    std::map<std::string, json> m;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      auto j = json::parse(l);
      m[j["name"].get<std::string>()] = j;
    }
    return m;
  }
};

TEST_F(LogExport, ArchiveOfTheFolderWithTheEntryOptions) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "[2026-12-14][11:36:48][INFO][quorvane_desktop] line " + std::to_string(i) + "\n";
  write(log_dir / "青禾投屏.log", big);
  write(log_dir / "runtime_state.json", "{}");
  write(log_dir / "sub/inner.log", "left out");
  write(root / "outside.txt", "linked in");
  fs::create_symlink(root / "outside.txt", log_dir / "link.txt");
  write(log_dir / std::string("bad\xff" "name.txt"), "odd name");

  const std::time_t before = std::time(nullptr);
  const auto zip = root / "out/deeper/logs.zip";  // parents are made
  auto r = diagnostics::build_log_zip(zip);
  ASSERT_TRUE(r) << r.error();
  auto m = entries(zip);
  for (auto name : {"青禾投屏.log", "runtime_state.json", "link.txt", "bad\xEF\xBF\xBDname.txt", "debug_session_latest.json"})
    EXPECT_TRUE(m.count(name)) << name;
  EXPECT_FALSE(m.count("sub/inner.log"));
  EXPECT_FALSE(m.count("inner.log"));
  EXPECT_EQ(m["link.txt"]["data"], "linked in");
  EXPECT_EQ(m["青禾投屏.log"]["file_size"], big.size());
  std::tm t{};
  gmtime_r(&before, &t);
  for (const auto& [name, e] : m) {
    EXPECT_EQ(e["compress_type"], 8) << name;  // Deflate
    EXPECT_EQ(e["external_attr"].get<std::uint64_t>() >> 16, 0100755u) << name;
    EXPECT_EQ(e["create_system"], 3) << name;  // Unix
    EXPECT_EQ(e["date_time"][0], t.tm_year + 1900) << name;
    EXPECT_EQ(e["date_time"][3], t.tm_hour) << name;  // UTC, not local time
    EXPECT_EQ(e["extra"], "") << name;               // no ZIP64 or other extra fields
  }
  // Every entry carries the same moment.
  EXPECT_EQ(m["青禾投屏.log"]["date_time"], m["runtime_state.json"]["date_time"]);
  // The snapshot writers this build lacks only leave warnings.
  EXPECT_EQ(logged_with("[Debug Export][session:" + diagnostics::app_session_id() +
                        "] Failed to export RTSP debug snapshot into log dir: ")
                .size(),
            1u);

  // Debian's unzip agrees, and zipinfo names the method and the mode.
  int rc = 0;
  const auto test = run("unzip -t " + quoted(zip) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << test;
  const auto info = run("zipinfo -v " + quoted(zip) + " 2>&1");
  EXPECT_NE(info.find("compression method:                             deflated"), std::string::npos) << info;
  EXPECT_NE(info.find("Unix file attributes (100755 octal):            -rwxr-xr-x"), std::string::npos) << info;
  EXPECT_NE(info.find("compression sub-type (deflation):               normal"), std::string::npos) << info;
  EXPECT_EQ(info.find("Zip64"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogExport, ArchiveInsideTheLogFolderLeavesItselfOut) {
  write(log_dir / "a.log", "a");
  const auto zip = log_dir / "export.zip";
  ASSERT_TRUE(diagnostics::build_log_zip(zip));
  ASSERT_TRUE(diagnostics::build_log_zip(zip));  // again, with the first archive present
  auto m = entries(zip);
  EXPECT_TRUE(m.count("a.log"));
  for (const auto& [name, e] : m) EXPECT_EQ(name.find("export.zip"), std::string::npos) << name;
  for (const auto& f : fs::directory_iterator(log_dir))
    EXPECT_EQ(f.path().filename().string().find(".part-"), std::string::npos) << f.path();
}

TEST_F(LogExport, FailuresLeaveNoArchive) {
  using Result = std::expected<void, std::string>;
  EXPECT_EQ(diagnostics::build_log_zip(root / "x.zip"), Result(std::unexpect, "Log directory does not exist"));
  EXPECT_FALSE(exists(root / "x.zip"));

  write(log_dir / "a.log", "a");
  std::atomic<bool> cancel{true};
  EXPECT_EQ(diagnostics::build_log_zip(root / "x.zip", &cancel), Result(std::unexpect, "已取消上传日志"));
  EXPECT_FALSE(exists(root / "x.zip"));
  EXPECT_TRUE(exists(log_dir / "debug_session_latest.json"));  // the steps before the cancel check ran

  write(root / "plain", "x");
  auto r = diagnostics::build_log_zip(root / "plain/x.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create zip parent dir: ")) << r.error();

  // An unreadable file stops the export; the earlier archive at the path stays as it was.
  write(root / "keep.zip", "previous archive");
  write(log_dir / "secret.log", "x");
  ::chmod((log_dir / "secret.log").c_str(), 0);
  if (::geteuid() != 0) {
    auto denied = diagnostics::build_log_zip(root / "keep.zip");
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().starts_with("Failed to open log file: ")) << denied.error();
    EXPECT_EQ(read(root / "keep.zip"), "previous archive");
  }
}

// Read-only folders, as a real fault makes them: the log folder (the export
// still works and says nothing false), and the folder the archive goes to
// (the error names the folder and the cause).
TEST_F(LogExport, ReadOnlyFoldersGiveTheirCause) {
  write(log_dir / "a.log", "a");
  {
    test_support::ReadOnlyFolder logs(log_dir);
    if (!logs.skip_reason().empty()) GTEST_SKIP() << logs.skip_reason();
    const auto zip = root / "out" / "logs.zip";
    auto r = diagnostics::build_log_zip(zip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(entries(zip).count("a.log"));
    // An archive asked for inside the read-only folder.
    auto inside = diagnostics::build_log_zip(log_dir / "logs.zip");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), "Failed to create zip file in " + log_dir.string() + ": " +
                                  (::geteuid() == 0 ? "Read-only file system" : "Permission denied"));
  }
  fs::create_directories(root / "target");
  write(root / "target" / "keep.zip", "previous archive");
  test_support::ReadOnlyFolder target(root / "target");
  ASSERT_TRUE(target.skip_reason().empty()) << target.skip_reason();
  auto r = diagnostics::build_log_zip(root / "target" / "keep.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create zip file in " + (root / "target").string() + ": ")) << r.error();
  target.restore();
  EXPECT_EQ(read(root / "target" / "keep.zip"), "previous archive");
}

TEST_F(LogExport, ExportCommandReturnsThePath) {
  write(log_dir / "a.log", "a");
  // The export then shows the archive from a thread that starts programs, and
  // so reads the environment while this test and the next ones change it: the
  // export runs in a process of its own (which starts this test afresh).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto path = (root / "Desktop/logs.zip").string();
        const auto r = diagnostics::export_logs(path);
        const bool ok = r == common::Outcome(path) && exists(path);
        if (!ok) std::fprintf(stderr, "export gave %s\n", r ? "the path, but no file" : r.error().c_str());
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const auto path = (root / "Desktop/logs.zip").string();
  ::unsetenv("HOME");
  auto r = diagnostics::export_logs(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to get log dir: ")) << r.error();
}

TEST_F(LogExport, WebrtcLogIsSavedAsAPrettyArray) {
  EXPECT_EQ(diagnostics::auto_save_webrtc_log({}), common::Outcome(nullptr));
  EXPECT_EQ(diagnostics::auto_save_webrtc_log({"offer sent", "answer ✓"}), common::Outcome(nullptr));
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(log_dir)) files.push_back(f.path());
  ASSERT_GE(files.size(), 1u);
  const std::regex name("webrtc_debug_log_" + diagnostics::app_session_id() + R"(_\d{8}_\d{6}\.json)");
  bool found = false;
  for (const auto& f : files) {
    if (!std::regex_match(f.filename().string(), name)) continue;
    const auto text = read(f);
    found = text == "[\n  \"offer sent\",\n  \"answer ✓\"\n]" || text == "[]";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(logged_with("[Frontend][session:" + diagnostics::app_session_id() + "] Auto-saved WebRTC log to ").size(), 2u);
}

TEST(DosTime, UtcAndTheDosRange) {
  const auto d = diagnostics::dos_time_utc(1765711008);  // 2025-12-14 11:16:48 UTC
  EXPECT_EQ(d.date, ((2025 - 1980) << 9) | (12 << 5) | 14);
  EXPECT_EQ(d.time, (11 << 11) | (16 << 5) | 24);
  const auto early = diagnostics::dos_time_utc(0);
  EXPECT_EQ(early.date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(early.time, 0);
}

}  // namespace
