#include "files/incoming_records.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "files/dav_path.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace media_server {
namespace {

std::mutex g_records_mutex;

using OJson = nlohmann::ordered_json;

OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

std::expected<std::optional<std::string>, std::string> read_opt(const OJson& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, std::string> read_req(const OJson& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

enum class LoadFailure { Path, Read, Parse };
struct LoadError {
  LoadFailure kind;
  std::string text;
};

std::expected<std::vector<IncomingFileTransferRecord>, LoadError> load_unlocked(const AppHandle& app) {
  auto path = get_incoming_records_path(app);
  if (!path) return std::unexpected(LoadError{LoadFailure::Path, path.error()});
  std::error_code ec;
  const auto st = std::filesystem::status(*path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::vector<IncomingFileTransferRecord>{};
  auto text_or = read_whole(*path);
  if (!text_or) return std::unexpected(LoadError{LoadFailure::Read, "Failed to read incoming transfer records: " + text_or.error()});
  const std::string& text = *text_or;
  if (!dav::is_valid_utf8(text))
    return std::unexpected(LoadError{LoadFailure::Read, "Failed to read incoming transfer records: stream did not contain valid UTF-8"});
  auto doc = common::json::parse_strict_ordered(text);
  if (!doc) return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: " + doc.error()});
  if (!doc->is_array())
    return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: expected an array"});
  std::vector<IncomingFileTransferRecord> out;
  out.reserve(doc->size());
  for (std::size_t i = 0; i < doc->size(); ++i) {
    auto rec = record_from_json((*doc)[i]);
    if (!rec)
      return std::unexpected(LoadError{LoadFailure::Parse, fmt::format("Failed to parse incoming transfer records: record {}: {}", i, rec.error())});
    out.push_back(std::move(*rec));
  }
  return out;
}

std::expected<void, std::string> save_unlocked(const AppHandle& app, const std::vector<IncomingFileTransferRecord>& records) {
  auto path = get_incoming_records_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Failed to create incoming records dir: " + ec.message());
  std::string bytes;
  try {
    OJson arr = OJson::array();
    for (const auto& r : records) arr.push_back(to_json(r));
    bytes = arr.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Failed to serialize incoming transfer records: ") + e.what());
  }
  auto written = common::write_file_atomic(*path, bytes);
  if (!written) return std::unexpected("Failed to write incoming transfer records: " + written.error());
  return {};
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

OJson to_json(const IncomingFileTransferRecord& r) {
  OJson j = OJson::object();
  j["id"] = r.id;
  j["fileName"] = r.fileName;
  j["fileSize"] = r.fileSize;
  j["remotePath"] = r.remotePath;
  j["localFilePath"] = opt(r.localFilePath);
  j["targetDirectory"] = r.targetDirectory;
  j["receivedAt"] = r.receivedAt;
  j["fromIp"] = opt(r.fromIp);
  j["fromDeviceId"] = opt(r.fromDeviceId);
  j["fromDeviceName"] = opt(r.fromDeviceName);
  j["fromDeviceType"] = opt(r.fromDeviceType);
  j["targetServiceRole"] = opt(r.targetServiceRole);
  j["username"] = opt(r.username);
  return j;
}

std::expected<IncomingFileTransferRecord, std::string> record_from_json(const OJson& v) {
  if (!v.is_object()) return std::unexpected("a record must be an object");
  IncomingFileTransferRecord r;
  auto id = read_req(v, "id");
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto name = read_req(v, "fileName");
  if (!name) return std::unexpected(name.error());
  r.fileName = std::move(*name);
  const auto size = v.find("fileSize");
  if (size == v.end()) return std::unexpected("\"fileSize\" is missing");
  auto n = common::json::to_int<std::uint64_t>(*size);
  if (!n) return std::unexpected("\"fileSize\": " + n.error());
  r.fileSize = *n;
  auto remote = read_req(v, "remotePath");
  if (!remote) return std::unexpected(remote.error());
  r.remotePath = std::move(*remote);
  auto target = read_req(v, "targetDirectory");
  if (!target) return std::unexpected(target.error());
  r.targetDirectory = std::move(*target);
  auto at = read_req(v, "receivedAt");
  if (!at) return std::unexpected(at.error());
  r.receivedAt = std::move(*at);
  const std::pair<const char*, std::optional<std::string>*> optional_fields[] = {
      {"localFilePath", &r.localFilePath},   {"fromIp", &r.fromIp},
      {"fromDeviceId", &r.fromDeviceId},     {"fromDeviceName", &r.fromDeviceName},
      {"fromDeviceType", &r.fromDeviceType}, {"targetServiceRole", &r.targetServiceRole},
      {"username", &r.username},
  };
  for (const auto& [key, slot] : optional_fields) {
    auto val = read_opt(v, key);
    if (!val) return std::unexpected(val.error());
    *slot = std::move(*val);
  }
  return r;
}

std::expected<std::filesystem::path, std::string> get_incoming_records_path(const AppHandle& app) {
  if (!app.app_data_dir) return std::unexpected("Failed to resolve app data dir: no path resolver");
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  return *dir / "file-transfer" / "incoming_records.json";
}

std::expected<std::vector<IncomingFileTransferRecord>, std::string> load_incoming_records_from_disk(const AppHandle& app) {
  std::lock_guard lk(g_records_mutex);
  auto r = load_unlocked(app);
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

std::expected<void, std::string> save_incoming_records_to_disk(const AppHandle& app,
                                                               const std::vector<IncomingFileTransferRecord>& records) {
  std::lock_guard lk(g_records_mutex);
  return save_unlocked(app, records);
}

std::expected<void, std::string> append_incoming_record(const AppHandle& app, IncomingFileTransferRecord record) {
  std::lock_guard lk(g_records_mutex);
  auto loaded = load_unlocked(app);
  std::vector<IncomingFileTransferRecord> records;
  if (loaded) {
    records = std::move(*loaded);
  } else if (loaded.error().kind != LoadFailure::Path) {
    // Starting over from an empty list must not destroy what the old file
    // held: keep it under another name for a person to look at.
    auto path = get_incoming_records_path(app);
    if (!path) return std::unexpected(path.error());
    auto aside = *path;
    aside += fmt::format(".unreadable-{}", unix_ms_now());
    std::error_code ec;
    std::filesystem::rename(*path, aside, ec);
    if (ec)
      return std::unexpected("Failed to write incoming transfer records: cannot move the unreadable records file aside: " +
                             ec.message());
  }
  for (const auto& r : records)
    if (r.id == record.id) return {};
  records.push_back(std::move(record));
  return save_unlocked(app, records);
}

std::expected<OJson, std::string> load_incoming_file_transfer_records(const AppHandle& app) {
  auto records = load_incoming_records_from_disk(app);
  if (!records) return std::unexpected(records.error());
  OJson arr = OJson::array();
  for (const auto& r : *records) arr.push_back(to_json(r));
  return arr;
}

std::expected<void, std::string> remove_incoming_file_transfer_record(const AppHandle& app, const std::string& recordId) {
  std::lock_guard lk(g_records_mutex);
  auto records = load_unlocked(app);
  if (!records) return std::unexpected(records.error().text);
  std::erase_if(*records, [&](const IncomingFileTransferRecord& r) { return r.id == recordId; });
  return save_unlocked(app, *records);
}

std::unique_lock<std::mutex> lock_incoming_records() { return std::unique_lock(g_records_mutex); }

}  // namespace media_server
