#pragma once
// Devices found by the search: the record, the discovery reply reader, the
// normalisers of announced values and the merge rule of the result list.
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct RemoteDevice {
  std::optional<std::string> id;
  std::string name;
  std::string ip;
  std::optional<std::uint16_t> port;
  std::optional<std::string> model;
  std::optional<std::string> device_type;
  std::optional<std::string> service_role;
  std::optional<std::string> platform;
};

nlohmann::ordered_json to_json(const RemoteDevice& d);
nlohmann::ordered_json to_json(const std::vector<RemoteDevice>& list);

struct SearchResultData {
  std::optional<std::string> id, name;
  std::optional<std::uint16_t> webdav_port;
  std::optional<std::string> device_type, service_role, platform;
};
struct SearchResult {
  std::int32_t type = 0;
  std::optional<SearchResultData> data;
};

// Reads one reply datagram; nothing when it is not a valid SearchResult.
std::optional<SearchResult> read_search_result(std::string_view payload);

std::optional<std::string> normalize_discovered_device_type(std::string_view v);
std::optional<std::string> normalize_service_role(std::string_view v);
std::optional<std::string> normalize_platform(std::string_view v);
std::string infer_mdns_device_type(std::uint16_t port, const std::optional<std::string>& announced);
std::string discovered_pc_role_key(const RemoteDevice& d);
int discovered_merge_priority(const RemoteDevice& d);
void upsert_discovered_device(std::vector<RemoteDevice>& list, RemoteDevice candidate, std::string_view mode);

}  // namespace discovery
