#include "diagnostics/feedback.hpp"

#include "diagnostics/app_facts.hpp"
#include "diagnostics/build_identity.hpp"
#include "diagnostics/http_target.hpp"
#include "diagnostics/log_export.hpp"
#include "diagnostics/runtime_records.hpp"
#include "diagnostics/session.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/blocking.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "shell/plugins/deployment.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include <unistd.h>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using common::json::or_null;

namespace diagnostics {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(180);

std::mutex g_adapters_mutex;
std::function<std::vector<FeedbackAdapter>()> g_adapters;

std::string type_name_of(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {} `{}`, expected {}", type_name_of(v), v.dump(), expected);
}

// Optional text: absent or null is nothing.
std::expected<std::optional<std::string>, std::string> opt_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

template <class Int>
std::expected<Int, std::string> integer(const json& v) {
  auto r = common::json::to_int<Int>(v);
  if (!r) return std::unexpected(invalid_type(v, std::is_same_v<Int, std::int32_t> ? "i32" : "i64"));
  return *r;
}

bool loopback_host(std::string_view key) {
  if (key == "localhost" || key == "::1") return true;
  return key.starts_with("127.") && is_lan_host_key(key);
}

std::optional<std::string> default_mac_address() {
  // The interface of the default route, else the first one with a hardware address.
  std::ifstream route("/proc/net/route");
  std::string line, iface;
  std::getline(route, line);
  while (std::getline(route, line)) {
    char name[64] = {};
    unsigned long dest = 1;
    if (std::sscanf(line.c_str(), "%63s %lx", name, &dest) == 2 && dest == 0) {
      iface = name;
      break;
    }
  }
  auto read_mac = [](const fs::path& p) -> std::optional<std::string> {
    std::ifstream in(p);
    std::string mac;
    if (!(in >> mac) || mac.size() != 17 || mac == "00:00:00:00:00:00") return std::nullopt;
    for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
  };
  if (!iface.empty())
    if (auto m = read_mac(fs::path("/sys/class/net") / iface / "address")) return m;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    if (e.path().filename() == "lo") continue;
    if (auto m = read_mac(e.path() / "address")) return m;
  }
  return std::nullopt;
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

using HttpResult = std::expected<shell::plugins::http::Response, std::string>;

// A transfer that owns what it sends and stops when told. Kept out of the
// coroutine below: g++ 12 mishandles lambdas that capture a coroutine's
// parameters by move.
auto http_step(const HttpClient& client, shell::plugins::http::Request request) {
  return [client, request = std::move(request)](std::stop_token stop) -> HttpResult {
    std::atomic<bool> abort{false};
    std::stop_callback on_stop(stop, [&abort] { abort.store(true); });
    HttpResult r = std::unexpected(std::string("internal error"));
    // A step that throws still answers, and the fault is recorded.
    if (!common::panic::run_guarded("feedback step", [&] { r = client.perform(request, abort); }))
      r = std::unexpected(std::string("internal error"));
    return r;
  };
}

// The transfer runs on the blocking pool. A cancel (the command's, or the
// awaiting coroutine's) ends the wait at once and tells the transfer, which
// stops at its next progress callback.
asio::awaitable<HttpResult> await_http_with_cancel(const HttpClient& client, shell::plugins::http::Request request,
                                                   const std::shared_ptr<FeedbackUploadCancel>& cancel) {
  if (cancel->requested()) co_return std::unexpected(std::string(kCancelledText));
  auto pending = common::run_blocking(http_step(client, std::move(request)), cancel->stop.get_token());
  auto r = co_await std::move(pending);
  if (!r && r.error() != common::kBlockingJobStopped) co_return std::unexpected(r.error());
  // A transfer that the cancel stopped fails with the cancel's text.
  if (!r || (!*r && cancel->requested())) co_return std::unexpected(std::string(kCancelledText));
  co_return std::move(*r);
}

std::expected<void, std::string> check_feedback_upload_cancelled(const FeedbackUploadCancel& cancel) {
  if (cancel.requested()) return std::unexpected(std::string(kCancelledText));
  return {};
}

std::string archive_name(const fs::path& zip) {
  const auto name = zip.filename().string();
  return common::utf8::lossy(name) == name ? name : std::string("quorvane_feedback_logs.zip");
}

asio::awaitable<std::expected<FeedbackUploadResult, std::string>> run_feedback_log_upload(
    std::string file_name, fs::path zip_path, std::shared_ptr<FeedbackUploadCancel> cancel, std::int32_t type_id) {
  using R = std::expected<FeedbackUploadResult, std::string>;
  const auto settings = feedback_settings();
  if (auto ok = check_feedback_settings(settings); !ok) co_return R(std::unexpect, ok.error());

  if (auto z = build_log_zip(zip_path, &cancel->flag, 0600); !z) co_return R(std::unexpect, z.error());
  if (auto c = check_feedback_upload_cancelled(*cancel); !c) co_return R(std::unexpect, c.error());

  const auto device = collect_feedback_device_info();
  const auto request = build_feedback_save_request(settings, device, type_id);
  const std::string base = settings.base_url;
  const std::string save_url = base + std::string(kSavePath);
  auto client = build_http_client_for_target(save_url, kRequestTimeout);
  if (!client) co_return R(std::unexpect, "Failed to create upload client: " + client.error());

  shell::plugins::http::Request save;
  save.method = "POST";
  save.url = save_url;
  save.headers = {{"Content-Type", "application/json"}};
  save.body = request.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  auto saved = co_await await_http_with_cancel(*client, std::move(save), cancel);
  if (!saved) co_return R(std::unexpect, saved.error());
  if (saved->status < 200 || saved->status > 299)
    co_return R(std::unexpect, "保存反馈信息失败: HTTP " + status_text(saved->status) + " " +
                                   truncate_feedback_error_body(saved->body));
  auto save_answer = parse_feedback_save_response(saved->body);
  if (!save_answer) co_return R(std::unexpect, "解析反馈保存响应失败: " + save_answer.error() + " " + saved->body);
  if (save_answer->code != 0) {
    if (save_answer->message) co_return R(std::unexpect, *save_answer->message);
    co_return R(std::unexpect, fmt::format("保存反馈信息失败，code={}", save_answer->code));
  }
  if (!save_answer->feedback_id) co_return R(std::unexpect, std::string("反馈接口未返回 feedbackId"));
  const std::int64_t feedback_id = *save_answer->feedback_id;
  if (auto c = check_feedback_upload_cancelled(*cancel); !c) co_return R(std::unexpect, c.error());

  auto archive = co_await common::run_blocking([&zip_path] { return read_text(zip_path); });
  if (!archive) co_return R(std::unexpect, "读取日志压缩包失败: " + archive.error());
  if (!*archive) co_return R(std::unexpect, "读取日志压缩包失败: " + archive->error());

  shell::plugins::http::Request upload;
  upload.method = "POST";
  upload.url = base + std::string(kUploadPath);
  upload.form = {{"feedbackId", std::to_string(feedback_id), std::nullopt, std::nullopt},
                 {"fileName", file_name, std::nullopt, std::nullopt},
                 {"file", std::move(**archive), file_name, std::string("application/zip")}};
  auto uploaded = co_await await_http_with_cancel(*client, std::move(upload), cancel);
  if (!uploaded) co_return R(std::unexpect, uploaded.error());
  if (uploaded->status < 200 || uploaded->status > 299)
    co_return R(std::unexpect, "上传日志失败: HTTP " + status_text(uploaded->status) + " " +
                                   truncate_feedback_error_body(uploaded->body));
  auto upload_answer = parse_feedback_upload_response(uploaded->body);
  if (!upload_answer)
    co_return R(std::unexpect, "解析日志上传响应失败: " + upload_answer.error() + " " + uploaded->body);
  if (!upload_answer->success || upload_answer->code != 200) {
    if (upload_answer->message) co_return R(std::unexpect, *upload_answer->message);
    co_return R(std::unexpect, fmt::format("上传日志失败，code={}", upload_answer->code));
  }
  co_return FeedbackUploadResult{feedback_id, upload_answer->result.value_or(""), file_name};
}

Outcome to_outcome(const std::expected<FeedbackUploadResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return r->to_json();
}

bool flag_of(const json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_boolean() && it->get<bool>();
}

std::string text_in(const json& report, const char* object, const char* key) {
  const json* o = &report;
  if (object) {
    auto it = report.find(object);
    if (it == report.end() || !it->is_object()) return "-";
    o = &*it;
  }
  auto it = o->find(key);
  return it != o->end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

}  // namespace

ordered_json FeedbackUploadResult::to_json() const {
  return ordered_json{{"feedback_id", feedback_id}, {"log_url", log_url}, {"file_name", file_name}};
}

FeedbackSettings feedback_settings() {
  const auto& s = shell::plugins::deployment::current();
  return {s.get("feedback_base_url"), s.get("feedback_api_key"), s.get("feedback_secret_key")};
}

std::expected<void, std::string> check_feedback_settings(const FeedbackSettings& s) {
  if (s.base_url.empty() || s.api_key.empty() || s.secret_key.empty()) {
    // The person sees a plain sentence; the setting names are for whoever deploys.
    common::logging::warn(kTarget,
                          "feedback service unset: deployment settings feedback_base_url, feedback_api_key and "
                          "feedback_secret_key must be set");
    return std::unexpected(std::string(kFeedbackUnsetText));
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  char* host = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, s.base_url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return std::unexpected("反馈服务地址无效: " + redact_userinfo(s.base_url));
  const std::string sch(scheme), h(host);
  curl_free(scheme);
  curl_free(host);
  if (sch == "https") return {};
  if (sch == "http" && loopback_host(lan_host_key(h))) return {};
  return std::unexpected("反馈服务地址必须使用 https: " + redact_userinfo(s.base_url));
}

void set_feedback_adapter_source(std::function<std::vector<FeedbackAdapter>()> source) {
  std::lock_guard lock(g_adapters_mutex);
  g_adapters = std::move(source);
}

FeedbackDeviceInfo collect_feedback_device_info(const std::vector<FeedbackAdapter>& adapters,
                                                const std::optional<std::string>& default_mac,
                                                const std::optional<std::string>& host) {
  FeedbackDeviceInfo info;
  for (const auto& a : adapters)
    if (a.type == "ethernet") {
      info.wired_mac = a.mac;
      break;
    }
  for (const auto& a : adapters)
    if (a.type == "wifi") {
      info.wifi_mac = a.mac;
      break;
    }
  for (const auto& a : adapters) {
    const auto t = common::utf8::trim(a.mac);
    if (!t.empty() && t != "00:00:00:00:00:00") {
      info.primary_mac = a.mac;
      break;
    }
  }
  if (!info.primary_mac) info.primary_mac = info.wired_mac ? info.wired_mac : info.wifi_mac;
  if (!info.primary_mac) info.primary_mac = default_mac;
  if (host && common::utf8::lossy(*host) == *host && !common::utf8::trim(*host).empty()) info.host_name = *host;
  else info.host_name = "desktop";
  return info;
}

FeedbackDeviceInfo collect_feedback_device_info() {
  std::vector<FeedbackAdapter> adapters;
  {
    std::lock_guard lock(g_adapters_mutex);
    if (g_adapters) adapters = g_adapters();
  }
  return collect_feedback_device_info(adapters, default_mac_address(), system_host_name());
}

std::string feedback_device_key(const FeedbackDeviceInfo& info) {
  const std::string& from = info.primary_mac ? *info.primary_mac : info.host_name;
  std::string key;
  for (unsigned char c : from)
    if (c < 0x80 && std::isalnum(c)) key += static_cast<char>(std::tolower(c));
  return key.empty() ? std::string("desktop") : key;
}

std::string normalize_feedback_mac(const std::optional<std::string>& mac) {
  if (!mac) return "00:00:00:00:00:00";
  const auto t = common::utf8::trim(*mac);
  return t.empty() ? std::string("00:00:00:00:00:00") : std::string(t);
}

std::int64_t feedback_version_code(std::string_view version) {
  if (auto v = env_or_compiled("APP_VERSION_CODE", "14523")) {
    std::string_view t = *v;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && n >= 0) return n;
  }
  const auto head = version.substr(0, version.find('-'));
  std::string digits;
  for (char c : head)
    if (c >= '0' && c <= '9') digits += c;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc()) return 0;
  return n;
}

std::string feedback_dynamic_code(std::string_view version) {
  std::string candidate;
  if (auto v = env_or_compiled("APP_DYNAMIC_CODE", "14523")) {
    candidate = *v;
  } else {
    for (unsigned char c : version)
      if (c < 0x80 && std::isalnum(c)) candidate += static_cast<char>(c);
  }
  return candidate.empty() ? local_stamp("%Y%m%d") : candidate;
}

std::string truncate_feedback_error_body(std::string_view text) {
  const auto t = common::utf8::trim(text);
  if (t.size() <= 300) return std::string(t);
  // Back to the start of the character that the 300th byte falls in.
  std::size_t cut = 300;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "...";
}

ordered_json build_feedback_save_request(const FeedbackSettings& s, const FeedbackDeviceInfo& device,
                                         std::int32_t type_id) {
  const std::string version = app_facts().version;
  const auto key = feedback_device_key(device);
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ordered_json r = ordered_json::object();
  r["developer"] = {{"apikey", s.api_key},
                    {"secretkey", s.secret_key},
                    {"packagename", std::string(kFeedbackPackageName)},
                    {"vername", version},
                    {"vercode", feedback_version_code(version)},
                    {"dynamicCode", feedback_dynamic_code(version)}};
  r["user"] = {{"userToken", ""}, {"nickname", ""}, {"appId", key}};
  r["device"] = {{"mac", normalize_feedback_mac(device.primary_mac)},
                 {"dnum", "PC_" + upper},
                 {"model", "Desktop-macos"},
                 {"brand", "PC"},
                 {"nvMac", normalize_feedback_mac(device.wired_mac)},
                 {"nvWifiMac", normalize_feedback_mac(device.wifi_mac)},
                 {"androidId", device.host_name}};
  r["param"] = {{"channelCode", resolved_channel()}};
  r["nvApp"] = {{"packageName", std::string(kFeedbackPackageName)}, {"versionName", version}};
  r["data"] = type_id;
  return r;
}

std::expected<FeedbackSaveResponse, std::string> parse_feedback_save_response(std::string_view body) {
  auto v = common::json::parse_strict(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "struct FeedbackSaveResponse"));
  FeedbackSaveResponse r;
  auto code = v->find("code");
  if (code == v->end()) return std::unexpected(std::string("missing field `code`"));
  auto c = integer<std::int32_t>(*code);
  if (!c) return std::unexpected(c.error());
  r.code = *c;
  auto message = opt_text(*v, "message");
  if (!message) return std::unexpected(message.error());
  r.message = *message;
  if (auto data = v->find("data"); data != v->end() && !data->is_null()) {
    if (!data->is_object()) return std::unexpected(invalid_type(*data, "struct FeedbackSaveResponseData"));
    r.has_data = true;
    if (auto id = data->find("feedbackId"); id != data->end() && !id->is_null()) {
      auto n = integer<std::int64_t>(*id);
      if (!n) return std::unexpected(n.error());
      r.feedback_id = *n;
    }
  }
  return r;
}

std::expected<FeedbackUploadResponse, std::string> parse_feedback_upload_response(std::string_view body) {
  auto v = common::json::parse_strict(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "struct FeedbackUploadResponse"));
  FeedbackUploadResponse r;
  auto success = v->find("success");
  if (success == v->end()) return std::unexpected(std::string("missing field `success`"));
  if (!success->is_boolean()) return std::unexpected(invalid_type(*success, "a boolean"));
  r.success = success->get<bool>();
  auto code = v->find("code");
  if (code == v->end()) return std::unexpected(std::string("missing field `code`"));
  auto c = integer<std::int32_t>(*code);
  if (!c) return std::unexpected(c.error());
  r.code = *c;
  auto result = opt_text(*v, "result");
  if (!result) return std::unexpected(result.error());
  r.result = *result;
  auto message = opt_text(*v, "message");
  if (!message) return std::unexpected(message.error());
  r.message = *message;
  return r;
}

std::expected<fs::path, std::string> feedback_temp_zip_path() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp && *tmp && fs::path(tmp).is_absolute() ? fs::path(tmp) : fs::path("/tmp");
  std::string dir = (base / "quorvane_feedback-XXXXXX").string();
  if (!::mkdtemp(dir.data()))
    return std::unexpected("Failed to create zip file: " + std::string(std::strerror(errno)));
  return fs::path(dir) / fmt::format("quorvane_feedback_logs_{}_{}.zip", local_stamp("%Y%m%d_%H%M%S_%3f"), ::getpid());
}

asio::awaitable<std::expected<FeedbackUploadResult, std::string>> run_feedback_log_upload_with_guard(
    FeedbackLogUploadState& state, std::int32_t type_id) {
  using R = std::expected<FeedbackUploadResult, std::string>;
  auto cancel = std::make_shared<FeedbackUploadCancel>();
  {
    std::lock_guard lock(state.mutex);
    if (state.cancel) co_return R(std::unexpect, std::string(kUploadBusyText));
    state.cancel = cancel;
  }
  R result = R(std::unexpect, std::string());
  std::optional<fs::path> zip_path;
  std::string file_name = "quorvane_feedback_logs.zip";
  if (auto p = feedback_temp_zip_path(); p) {
    zip_path = *p;
    file_name = archive_name(*p);
  } else {
    result = R(std::unexpect, p.error());
  }
  const auto prefix = session_prefix("[Feedback][Upload]");
  common::logging::info(kTarget, prefix + fmt::format("starting type_id={} file_name={}", type_id, file_name));
  if (zip_path) {
    try {
      result = co_await run_feedback_log_upload(file_name, *zip_path, cancel, type_id);
    } catch (const boost::system::system_error& e) {
      // The awaiting coroutine was cancelled: its step is abandoned, as by the cancel command.
      if (e.code() == asio::error::operation_aborted) {
        cancel->request();
        result = R(std::unexpect, std::string(kCancelledText));
      } else {
        record_panic(std::string("feedback upload: ") + e.what());
        result = R(std::unexpect, std::string("feedback upload failed: ") + e.what());
      }
    } catch (const std::exception& e) {
      // The slot must be emptied whatever happens inside the run.
      record_panic(std::string("feedback upload: ") + e.what());
      result = R(std::unexpect, std::string("feedback upload failed: ") + e.what());
    }
  }
  if (result)
    common::logging::info(kTarget, prefix + fmt::format("success type_id={} feedback_id={} file_name={} log_url={}",
                                                        type_id, result->feedback_id, file_name, result->log_url));
  else
    common::logging::warn(kTarget,
                          prefix + fmt::format("failed type_id={} file_name={} error={}", type_id, file_name,
                                               result.error()));
  if (zip_path) {
    std::error_code ec;
    fs::remove_all(zip_path->parent_path(), ec);
  }
  {
    std::lock_guard lock(state.mutex);
    if (state.cancel == cancel) state.cancel.reset();
  }
  state.idle.notify_all();
  co_return result;
}

ordered_json MirrorFailureAutoUploadContext::to_json() const {
  ordered_json j = ordered_json::object();
  j["protocol"] = protocol;
  j["transport"] = or_null(transport);
  j["stage"] = stage;
  j["reason"] = or_null(reason);
  j["error"] = error;
  j["attempt_id"] = or_null(attempt_id);
  j["device_name"] = or_null(device_name);
  j["device_ip"] = or_null(device_ip);
  j["source_id"] = or_null(source_id);
  j["triggered_at"] = triggered_at;
  return j;
}

std::expected<MirrorFailureAutoUploadContext, std::string> read_mirror_failure_context(const json& v) {
  static constexpr const char* kKeys[] = {"protocol", "transport", "stage",     "reason",    "error",
                                          "attempt_id", "device_name", "device_ip", "source_id", "triggered_at"};
  static constexpr bool kRequired[] = {true, false, true, false, true, false, false, false, false, true};
  const json* values[10] = {};
  if (v.is_object()) {
    for (int i = 0; i < 10; ++i)
      if (auto it = v.find(kKeys[i]); it != v.end()) values[i] = &*it;
  } else if (v.is_array()) {
    if (v.size() != 10)
      return std::unexpected(fmt::format("invalid length {}, expected struct MirrorFailureAutoUploadContext with 10 elements",
                                         v.size()));
    for (int i = 0; i < 10; ++i) values[i] = &v[static_cast<std::size_t>(i)];
  } else {
    return std::unexpected(invalid_type(v, "struct MirrorFailureAutoUploadContext"));
  }
  std::optional<std::string> out[10];
  for (int i = 0; i < 10; ++i) {
    const json* x = values[i];
    if (!x || (x->is_null() && !kRequired[i])) {
      if (kRequired[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
      continue;
    }
    if (!x->is_string()) return std::unexpected(invalid_type(*x, "a string"));
    out[i] = x->get<std::string>();
  }
  MirrorFailureAutoUploadContext c;
  c.protocol = *out[0];
  c.transport = out[1];
  c.stage = *out[2];
  c.reason = out[3];
  c.error = *out[4];
  c.attempt_id = out[5];
  c.device_name = out[6];
  c.device_ip = out[7];
  c.source_id = out[8];
  c.triggered_at = *out[9];
  return c;
}

std::expected<void, std::string> check_mirror_failure_context(const json& v) {
  if (auto r = read_mirror_failure_context(v); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> write_mirror_failure_auto_upload_context(const MirrorFailureAutoUploadContext& c) {
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get log dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("Failed to create log dir for mirror failure context: " + ec.message());
  if (auto w = common::write_file_atomic(*dir / kMirrorFailureContextFile, pretty(c.to_json())); !w)
    return std::unexpected("Failed to write mirror failure context: " + w.error());
  return {};
}

// Commands.

Outcome cancel_feedback_log_upload(FeedbackLogUploadState& state) {
  std::lock_guard lock(state.mutex);
  if (state.cancel) state.cancel->request();
  return nullptr;
}

bool end_feedback_log_upload(FeedbackLogUploadState& state, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state.mutex);
  if (state.cancel) state.cancel->request();
  return state.idle.wait_until(lock, deadline, [&] { return !state.cancel; });
}

awaitable<Outcome> upload_feedback_logs(host::Host&, FeedbackLogUploadState& state) {
  co_return to_outcome(co_await run_feedback_log_upload_with_guard(state, 4));
}

awaitable<Outcome> auto_upload_crash_logs(host::Host&, FeedbackLogUploadState& state) {
  auto report = get_abnormal_exit_report();
  if (!report) co_return std::unexpected(report.error());
  const bool abnormal = flag_of(*report, "has_abnormal_exit"), dump = flag_of(*report, "has_dump"),
             panic = flag_of(*report, "has_panic"), evidence = flag_of(*report, "has_crash_evidence");
  common::logging::info(
      kTarget, session_prefix("[Feedback][CrashAutoUpload]") +
                   fmt::format("requested type_id=101 has_abnormal_exit={} has_dump={} has_panic={} "
                               "has_crash_evidence={} detected_at={} report_path={} dump_file={}",
                               yes_no(abnormal), yes_no(dump), yes_no(panic), yes_no(evidence),
                               text_in(*report, "report", "detected_at"), text_in(*report, nullptr, "report_path"),
                               text_in(*report, "dump", "dump_file")));
  if (!evidence) co_return std::unexpected(std::string(kNoCrashEvidenceText));
  co_return to_outcome(co_await run_feedback_log_upload_with_guard(state, 101));
}

awaitable<Outcome> auto_upload_mirror_failure_logs(host::Host&, FeedbackLogUploadState& state, nlohmann::json context) {
  auto c = read_mirror_failure_context(context);
  if (!c) co_return std::unexpected("invalid args `context` for command `auto_upload_mirror_failure_logs`: " + c.error());
  const auto prefix = session_prefix("[Feedback][AutoUpload]");
  auto dash = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  common::logging::info(kTarget,
                        prefix + fmt::format("requested type_id=100 protocol={} transport={} stage={} reason={} "
                                             "attempt_id={} device_name={} device_ip={} source_id={} triggered_at={}",
                                             c->protocol, dash(c->transport), c->stage, dash(c->reason),
                                             dash(c->attempt_id), dash(c->device_name), dash(c->device_ip),
                                             dash(c->source_id), c->triggered_at));
  if (auto w = write_mirror_failure_auto_upload_context(*c); w)
    common::logging::info(kTarget, prefix + "Mirror failure context persisted stage=" + c->stage +
                                       " attempt_id=" + dash(c->attempt_id));
  else
    common::logging::warn(kTarget, prefix + "Failed to write mirror failure context: " + w.error());
  co_return to_outcome(co_await run_feedback_log_upload_with_guard(state, 100));
}

}  // namespace diagnostics
