#include "diagnostics/log_export.hpp"

#include "diagnostics/app_facts.hpp"
#include "diagnostics/build_identity.hpp"
#include "diagnostics/session.hpp"

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/opener.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace diagnostics {
namespace {

std::mutex g_exporters_mutex;
SnapshotExporter g_rtsp_exporter, g_webrtc_exporter;

std::expected<void, std::string> run_exporter(const SnapshotExporter& fn, std::string_view component,
                                              const fs::path& dest) {
  if (!fn) return std::unexpected(std::string(component) + " is not available in this build");
  return fn(dest);
}

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::string errno_text() { return std::strerror(errno); }

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Mode bits under the process umask, read without changing it for long.
mode_t under_umask(mode_t mode) {
  static std::mutex m;
  std::lock_guard lock(m);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

struct ZipCloser {
  zip_t* za = nullptr;
  ~ZipCloser() {
    if (za) zip_discard(za);
  }
};

int cancel_cb(zip_t*, void* user) {
  const auto* flag = static_cast<const std::atomic<bool>*>(user);
  return flag && flag->load() ? 1 : 0;
}

std::expected<std::string, std::string> slurp(const fs::path& p, bool& open_failed) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    open_failed = true;
    return std::unexpected(errno_text());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto e = errno_text();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void set_rtsp_debug_snapshot_exporter(SnapshotExporter fn) {
  std::lock_guard lock(g_exporters_mutex);
  g_rtsp_exporter = std::move(fn);
}
void set_native_webrtc_debug_snapshot_exporter(SnapshotExporter fn) {
  std::lock_guard lock(g_exporters_mutex);
  g_webrtc_exporter = std::move(fn);
}

DosTime dos_time_utc(std::time_t t) {
  std::tm u{};
  if (!gmtime_r(&t, &u) || u.tm_year + 1900 < 1980 || u.tm_year + 1900 > 2107) return {0x21, 0};
  DosTime d;
  d.date = static_cast<std::uint16_t>(((u.tm_year + 1900 - 1980) << 9) | ((u.tm_mon + 1) << 5) | u.tm_mday);
  d.time = static_cast<std::uint16_t>((u.tm_hour << 11) | (u.tm_min << 5) | (u.tm_sec / 2));
  return d;
}

std::expected<void, std::string> build_log_zip(const fs::path& zip_path, const std::atomic<bool>* cancel,
                                               mode_t mode) {
  auto cancelled = [&] { return cancel && cancel->load(); };
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get log dir: " + dir.error());
  if (!metadata_readable(*dir)) return std::unexpected(std::string("Log directory does not exist"));
  if (auto r = write_debug_session_summary(); !r)
    common::logging::warn(kTarget, session_prefix("[Debug Export]") + "Failed to write debug session summary: " +
                                       r.error());
  SnapshotExporter rtsp, webrtc;
  {
    std::lock_guard lock(g_exporters_mutex);
    rtsp = g_rtsp_exporter;
    webrtc = g_webrtc_exporter;
  }
  if (auto r = run_exporter(rtsp, "the RTSP component", *dir / kRtspSnapshotFile); !r)
    common::logging::warn(kTarget, session_prefix("[Debug Export]") +
                                       "Failed to export RTSP debug snapshot into log dir: " + r.error());
  if (auto r = run_exporter(webrtc, "the native WebRTC component", *dir / kNativeWebrtcSnapshotFile); !r)
    common::logging::warn(kTarget, session_prefix("[Debug Export]") +
                                       "Failed to export Native WebRTC debug snapshot into log dir: " + r.error());
  if (cancelled()) return std::unexpected(std::string(kCancelledText));

  if (zip_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(zip_path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create zip parent dir: " + ec.message());
  }
  // The archive grows under a hidden name beside its target and takes the
  // target's name only once it is complete.
  const fs::path parent = zip_path.has_parent_path() ? zip_path.parent_path() : fs::path(".");
  std::string temp = (parent / ("." + zip_path.filename().string() + ".part-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("Failed to create zip file in " + common::utf8::lossy(parent.string()) + ": " + errno_text());
  ::close(fd);
  const fs::path temp_path(temp);
  struct TempGuard {
    fs::path p;
    bool keep = false;
    ~TempGuard() {
      if (!keep) {
        std::error_code ec;
        fs::remove(p, ec);
      }
    }
  } guard{temp_path};

  int zerr = 0;
  ZipCloser zip{zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr)};
  if (!zip.za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected("Failed to create zip file: " + text);
  }
  if (cancel) zip_register_cancel_callback_with_state(zip.za, cancel_cb, nullptr, const_cast<std::atomic<bool>*>(cancel));
  const auto stamp = dos_time_utc(std::time(nullptr));

  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (cancelled()) return std::unexpected(std::string(kCancelledText));
    if (ec) return std::unexpected(ec.message());
    const auto path = it->path();
    std::error_code fec;
    if (!fs::is_regular_file(path, fec)) continue;
    if (same_file(path, temp_path) || same_file(path, zip_path)) continue;
    const std::string name = common::utf8::lossy(path.filename().string());
    bool open_failed = false;
    auto data = slurp(path, open_failed);
    if (!data) {
      return std::unexpected((open_failed ? "Failed to open log file: " : "Failed to read log file: ") +
                             data.error());
    }
    void* copy = data->empty() ? nullptr : std::malloc(data->size());
    if (copy) std::memcpy(copy, data->data(), data->size());
    zip_source_t* src = zip_source_buffer(zip.za, copy, data->size(), copy ? 1 : 0);
    if (!src) {
      std::free(copy);
      return std::unexpected("Failed to write to zip: " + zip_error_text(zip.za));
    }
    const zip_int64_t idx = zip_file_add(zip.za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return std::unexpected("Failed to add file to zip: " + zip_error_text(zip.za));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(zip.za, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_external_attributes(zip.za, i, 0, ZIP_OPSYS_UNIX, 0100755u << 16) != 0 ||
        zip_file_set_dostime(zip.za, i, stamp.time, stamp.date, 0) != 0)
      return std::unexpected("Failed to add file to zip: " + zip_error_text(zip.za));
  }
  if (cancelled()) return std::unexpected(std::string(kCancelledText));
  if (zip_close(zip.za) != 0) {
    if (cancelled()) return std::unexpected(std::string(kCancelledText));
    return std::unexpected("Failed to finish zip: " + zip_error_text(zip.za));
  }
  zip.za = nullptr;
  ::chmod(temp.c_str(), under_umask(mode));
  if (::rename(temp.c_str(), zip_path.c_str()) != 0) return std::unexpected("Failed to finish zip: " + errno_text());
  guard.keep = true;
  return {};
}

common::Outcome export_logs(const std::string& save_path) {
  if (auto r = build_log_zip(save_path); !r) return std::unexpected(r.error());
  platform::reveal_path(save_path);
  return save_path;
}

common::Outcome auto_save_webrtc_log(const std::vector<std::string>& logs) {
  const auto name = "webrtc_debug_log_" + app_session_id() + "_" + local_stamp("%Y%m%d_%H%M%S") + ".json";
  auto dir = app_log_dir();
  if (!dir) return nullptr;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  const auto path = *dir / name;
  const auto text = nlohmann::json(logs).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (common::write_file_atomic(path, text))
    common::logging::info(kTarget, session_prefix("[Frontend]") + "Auto-saved WebRTC log to " + path.string());
  return nullptr;
}

}  // namespace diagnostics
