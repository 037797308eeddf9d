// Recording one upload in a records file that already holds many records:
// the time of each append and how far the process grows, against the file's
// size.
//
//   qv_records_bench [records]   (default 50000)
#include "files/incoming_records.hpp"

#include "common/atomic_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string_view(key).size());
  return -1;
}

files::IncomingFileTransferRecord record(int i) {
  files::IncomingFileTransferRecord r;
  r.id = fmt::format("incoming-1765800000{:06}-{}", i, i * 7919 % 100000);
  r.fileName = fmt::format("IMG_20261215_{:06}.jpg", i);
  r.fileSize = 1'048'576u + static_cast<unsigned>(i);
  r.remotePath = "/Quorvane_Files/" + r.fileName;
  r.localFilePath = "/home/user/Quorvane_Files/" + r.fileName;
  r.targetDirectory = "/Quorvane_Files";
  r.receivedAt = "2026-12-15T10:11:12.345+00:00";
  r.fromIp = fmt::format("192.168.1.{}", i % 250 + 2);
  r.fromDeviceId = fmt::format("android-{:016x}", static_cast<unsigned long long>(i) * 2654435761u);
  r.fromDeviceName = "客厅电视";
  r.fromDeviceType = "tv";
  r.targetServiceRole = "file_transfer";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50'000;
  const auto dir = fs::temp_directory_path() / fmt::format("qv-records-bench-{}", ::getpid());
  fs::remove_all(dir);
  files::AppHandle app;
  app.app_data_dir = [dir]() -> std::expected<fs::path, std::string> { return dir; };

  // The existing file, written by a child so the measured process starts
  // without the list in memory.
  if (const pid_t child = ::fork(); child == 0) {
    std::vector<files::IncomingFileTransferRecord> all;
    for (int i = 0; i < count; ++i) all.push_back(record(i));
    auto saved = files::save_incoming_records_to_disk(app, all);
    if (!saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
    ::_exit(saved ? 0 : 1);
  } else {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  const auto file = dir / "file-transfer" / "incoming_records.json";
  const double file_mib = static_cast<double>(fs::file_size(file)) / 1048576.0;
  const long rss_before = status_kib("VmRSS:");
  std::printf("%d records, file %.1f MiB\n", count, file_mib);

  std::vector<double> ms;
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    if (auto r = files::append_incoming_record(app, record(count + i)); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("first append (reads the file): %.1f ms\n", ms[0]);
  std::vector<double> later(ms.begin() + 1, ms.end());
  std::sort(later.begin(), later.end());
  std::printf("next 5 appends: best %.1f ms, median %.1f ms\n", later.front(), later[later.size() / 2]);
  const long hwm = status_kib("VmHWM:");
  // The floor: writing a file of that size the same safe way (temporary
  // file, flush to disk, rename), with nothing else to do.
  {
    const std::string bytes(fs::file_size(file), 'x');
    std::vector<double> floor;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      if (auto w = common::write_file_atomic(dir / "floor.json", bytes); !w) return 1;
      floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(floor.begin(), floor.end());
    std::printf("floor, the same bytes written alone: best %.1f ms, median %.1f ms\n", floor.front(), floor[2]);
  }
  const double grown_mib = static_cast<double>(hwm - rss_before) / 1024.0;
  std::printf("peak growth %.1f MiB = %.2fx the file\n", grown_mib, grown_mib / file_mib);
  fs::remove_all(dir);
  return 0;
}
