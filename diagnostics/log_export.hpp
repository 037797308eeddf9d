#pragma once
// The log folder packed into one ZIP archive (Deflate at the default level,
// one timestamp for every entry), and the WebRTC session logs saved beside it.
#include "common/outcome.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace diagnostics {

inline constexpr std::string_view kCancelledText = "已取消上传日志";
inline constexpr std::string_view kRtspSnapshotFile = "rtsp_debug_snapshot.json";
inline constexpr std::string_view kNativeWebrtcSnapshotFile = "native_webrtc_debug_snapshot.json";

// The RTSP and native-WebRTC components write their debug snapshots into the
// log folder before each export; they register here once they run.
using SnapshotExporter = std::function<std::expected<void, std::string>(const std::filesystem::path& dest)>;
void set_rtsp_debug_snapshot_exporter(SnapshotExporter fn);
void set_native_webrtc_debug_snapshot_exporter(SnapshotExporter fn);

// MS-DOS date and time of a UTC moment; 1980-01-01 00:00:00 outside the DOS range.
struct DosTime {
  std::uint16_t date = 0, time = 0;
};
DosTime dos_time_utc(std::time_t t);

// The archive is written aside and renamed onto zip_path only when complete,
// so a failure or a cancel leaves nothing there. `mode` is the archive's
// permission bits. The archive itself (and its partial file) is never packed.
std::expected<void, std::string> build_log_zip(const std::filesystem::path& zip_path,
                                               const std::atomic<bool>* cancel = nullptr,
                                               mode_t mode = 0666);

common::Outcome export_logs(const std::string& save_path);
common::Outcome auto_save_webrtc_log(const std::vector<std::string>& logs);

}  // namespace diagnostics
