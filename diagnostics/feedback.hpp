#pragma once
// Sending the log folder to the maker's feedback service: a save request
// that registers the feedback, then the archive as a multipart upload. One
// upload at a time in the process; the running one can be cancelled.
#include "diagnostics/services.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr std::string_view kUploadBusyText = "当前已有日志上传任务进行中";
inline constexpr std::string_view kFeedbackPackageName = "tv.brellin.tessaly.cast.pc";
inline constexpr std::string_view kSavePath = "/api/v1/zero/user/feedback/save";
inline constexpr std::string_view kUploadPath = "/api/v1/zero/user/feedback/uploadLog";
inline constexpr std::string_view kMirrorFailureContextFile = "mirror_failure_auto_upload_latest.json";
inline constexpr std::string_view kNoCrashEvidenceText = "当前没有真实崩溃证据（panic/dump），跳过自动上传";

struct FeedbackUploadResult {
  std::int64_t feedback_id = 0;
  std::string log_url;
  std::string file_name;
  nlohmann::json to_json() const;
};

// Service address and developer key pair, from the deployment settings.
struct FeedbackSettings {
  std::string base_url;
  std::string api_key;
  std::string secret_key;
};
FeedbackSettings feedback_settings();
// Refuses unset settings, and any address over which the secret would travel
// in the clear (plain http only to a loopback host).
// What the person reads when no feedback service is configured.
inline constexpr std::string_view kFeedbackUnsetText = "反馈服务尚未配置，暂时无法上传日志，请联系客服获取帮助";

std::expected<void, std::string> check_feedback_settings(const FeedbackSettings& s);

// One local IPv4 adapter as the device block needs it.
struct FeedbackAdapter {
  std::string type;  // "ethernet", "wifi", "virtual"
  std::string mac;
};
// The adapter list comes from the network subsystem once it runs.
void set_feedback_adapter_source(std::function<std::vector<FeedbackAdapter>()> source);

struct FeedbackDeviceInfo {
  std::optional<std::string> primary_mac, wired_mac, wifi_mac;
  std::string host_name;
};
FeedbackDeviceInfo collect_feedback_device_info(const std::vector<FeedbackAdapter>& adapters,
                                                const std::optional<std::string>& default_mac,
                                                const std::optional<std::string>& system_host_name);
FeedbackDeviceInfo collect_feedback_device_info();
std::string feedback_device_key(const FeedbackDeviceInfo& info);
std::string normalize_feedback_mac(const std::optional<std::string>& mac);
std::int64_t feedback_version_code(std::string_view version);
std::string feedback_dynamic_code(std::string_view version);
std::string truncate_feedback_error_body(std::string_view text);
nlohmann::ordered_json build_feedback_save_request(const FeedbackSettings& s, const FeedbackDeviceInfo& device,
                                                   std::int32_t type_id);

// The strict readers of the two answers.
struct FeedbackSaveResponse {
  std::int32_t code = 0;
  std::optional<std::string> message;
  bool has_data = false;
  std::optional<std::int64_t> feedback_id;
};
struct FeedbackUploadResponse {
  bool success = false;
  std::int32_t code = 0;
  std::optional<std::string> result;
  std::optional<std::string> message;
};
std::expected<FeedbackSaveResponse, std::string> parse_feedback_save_response(std::string_view body);
std::expected<FeedbackUploadResponse, std::string> parse_feedback_upload_response(std::string_view body);

// A private folder of the system's temporary folder holding the archive.
std::expected<std::filesystem::path, std::string> feedback_temp_zip_path();

boost::asio::awaitable<std::expected<FeedbackUploadResult, std::string>> run_feedback_log_upload_with_guard(
    FeedbackLogUploadState& state, std::int32_t type_id);

struct MirrorFailureAutoUploadContext {
  std::string protocol;
  std::optional<std::string> transport;
  std::string stage;
  std::optional<std::string> reason;
  std::string error;
  std::optional<std::string> attempt_id, device_name, device_ip, source_id;
  std::string triggered_at;
  nlohmann::ordered_json to_json() const;
};
std::expected<MirrorFailureAutoUploadContext, std::string> read_mirror_failure_context(const nlohmann::json& v);
// The command table's check of the "context" argument.
std::expected<void, std::string> check_mirror_failure_context(const nlohmann::json& v);
std::expected<void, std::string> write_mirror_failure_auto_upload_context(const MirrorFailureAutoUploadContext& c);

}  // namespace diagnostics
