#pragma once
// The list of files and messages other devices have dropped on this machine:
// one JSON array in "file-transfer/incoming_records.json" of the application
// data folder, written back whole under one process-wide lock on every change.
// The list is kept in memory between calls and read again only when the file
// is no longer the one last read or written here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace files {

// What the servers need of the application: its data folder and the way to
// tell the interface about a received file.
struct AppHandle {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // Names published for this machine over mDNS; requests naming them in
  // their Host are served like those naming the host name.
  std::vector<std::string> host_names;
};

struct IncomingFileTransferRecord {
  std::string id;
  std::string fileName;
  std::uint64_t fileSize = 0;
  std::string remotePath;
  std::optional<std::string> localFilePath;
  std::string targetDirectory;
  std::string receivedAt;
  std::optional<std::string> fromIp;
  std::optional<std::string> fromDeviceId;
  std::optional<std::string> fromDeviceName;
  std::optional<std::string> fromDeviceType;
  std::optional<std::string> targetServiceRole;
  std::optional<std::string> username;

  bool operator==(const IncomingFileTransferRecord&) const = default;
};

nlohmann::ordered_json to_json(const IncomingFileTransferRecord& r);
std::expected<IncomingFileTransferRecord, std::string> record_from_json(const nlohmann::ordered_json& v);

std::expected<std::filesystem::path, std::string> get_incoming_records_path(const AppHandle& app);
std::expected<std::vector<IncomingFileTransferRecord>, std::string> load_incoming_records_from_disk(
    const AppHandle& app);
std::expected<void, std::string> save_incoming_records_to_disk(
    const AppHandle& app, const std::vector<IncomingFileTransferRecord>& records);
// Stores the record unless one with its id is stored already (success then
// too). A records file that cannot be read or parsed is moved aside to
// "incoming_records.json.unreadable-<unix ms>" before the new list is written.
std::expected<void, std::string> append_incoming_record(const AppHandle& app, IncomingFileTransferRecord record);

// Commands of the interface.
std::expected<nlohmann::ordered_json, std::string> load_incoming_file_transfer_records(const AppHandle& app);
std::expected<void, std::string> remove_incoming_file_transfer_record(const AppHandle& app,
                                                                      const std::string& recordId);

// Held around any other change of the records' folder (the clear command
// removes it), so it never interleaves with a read-change-write above.
std::unique_lock<std::mutex> lock_incoming_records();

}  // namespace files
