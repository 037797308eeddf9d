// The command table: every name the interface calls, its route, its declared
// arguments in order, and the function it reaches.
#include "core/commands.hpp"

#include "core/aux_windows.hpp"
#include "core/file_commands.hpp"
#include "core/frame_tick.hpp"
#include "core/receiver_window.hpp"
#include "core/tray.hpp"

#include "capture/services.hpp"
#include "console/services.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/services.hpp"
#include "direct/negotiation.hpp"
#include "direct/services.hpp"
#include "discovery/services.hpp"
#include "files/media_services.hpp"
#include "receiver/services.hpp"
#include "rtsp/services.hpp"

#include <array>

namespace core::commands {
namespace {

using args::Param;
using args::Type;
using boost::asio::awaitable;

using MediaServerState = media_server::MediaServerState;
using TransferServerState = media_server::TransferServerState;
using StreamingState = publisher::legacy_rtsp::StreamingState;
using NativeWebRTCState = native_webrtc::NativeWebRTCState;
using ReceiverState = receiver::commands::ReceiverState;
using ScreenRecordState = console::ScreenRecordState;
using FeedbackLogUploadState = diagnostics::FeedbackLogUploadState;
using WebdavUploadState = webdav::WebdavUploadState;
using WebdavDownloadState = webdav::WebdavDownloadState;
using TranscodeState = transcode::TranscodeState;

constexpr Param T(std::string_view k) { return {k, Type::Text}; }
constexpr Param B(std::string_view k) { return {k, Type::Bool}; }
constexpr Param U16(std::string_view k) { return {k, Type::U16}; }
constexpr Param U32(std::string_view k) { return {k, Type::U32}; }
constexpr Param U64(std::string_view k) { return {k, Type::U64}; }
constexpr Param I32(std::string_view k) { return {k, Type::I32}; }
constexpr Param NUM(std::string_view k) { return {k, Type::Number}; }
constexpr Param TL(std::string_view k) { return {k, Type::TextList}; }
constexpr Param TM(std::string_view k) { return {k, Type::TextMap}; }
constexpr Param CUT(std::string_view k) { return {k, Type::CutoutList}; }
constexpr Param REC(std::string_view k, std::string_view record) { return {k, Type::Record, false, record}; }
constexpr Param O(Param p) {
  p.optional = true;
  return p;
}

// Declared payload keys, in order.
constexpr Param kNone[1] = {};  // placeholder; spans below take zero elements
constexpr Param kFullscreenAspect[] = {B("fullscreen"), O(NUM("aspect"))};
constexpr Param kEnabled[] = {B("enabled")};
constexpr Param kShowKeys[] = {B("showKeys")};
constexpr Param kLandscapeAspect[] = {B("landscape"), O(NUM("aspect"))};
constexpr Param kRadius[] = {I32("radius")};
constexpr Param kOptPayload[] = {O(T("payload"))};
constexpr Param kPath[] = {T("path")};
constexpr Param kFullscreen[] = {B("fullscreen")};
constexpr Param kText[] = {T("text")};
constexpr Param kFps[] = {U32("fps")};
constexpr Param kLogs[] = {TL("logs")};
constexpr Param kMirrorContext[] = {
    {"context", Type::Record, false, "MirrorFailureAutoUploadContext", diagnostics::check_mirror_failure_context}};
constexpr Param kSavePath[] = {T("savePath")};
constexpr Param kLimit[] = {O(U64("limit"))};
constexpr Param kLogMessage[] = {T("msg"), O(T("level"))};
constexpr Param kSaveView[] = {T("savePath"), T("content")};
constexpr Param kDebugEnabled[] = {B("enabled"), B("senderVerboseLogs")};
constexpr Param kCandidate[] = {T("candidate"), I32("sdpMLineIndex"), T("sdpMid")};
constexpr Param kOptTargetIp[] = {O(T("targetIp"))};
constexpr Param kIp[] = {T("ip")};
constexpr Param kIssue[] = {T("issueType"), O(T("message"))};
constexpr Param kNativeConfig[] = {{"config", Type::Record, false, "NativeWebRTCConfig", native_webrtc::check_native_webrtc_config}};
constexpr Param kSearch[] = {O(T("mode")), O(T("knownIp"))};
constexpr Param kSendCommand[] = {{"params", Type::Record, false, "SendCommandParams", discovery::check_send_command_params}};
constexpr Param kSdp[] = {T("sdp")};
constexpr Param kPort[] = {U16("port")};
constexpr Param kFitMode[] = {T("fitMode")};
constexpr Param kKey[] = {T("key"), U64("seq")};
constexpr Param kReceiverText[] = {T("text"), U64("seq"), O(I32("cursor")), B("replaceAll"), B("submit")};
constexpr Param kTouch[] = {T("action"), NUM("x"), NUM("y"), U64("seq")};
constexpr Param kMuted[] = {B("muted")};
constexpr Param kSurface[] = {I32("x"),       I32("y"),      I32("width"), I32("height"),
                              B("visible"),   CUT("cutouts"), O(I32("radius"))};
constexpr Param kId[] = {T("id")};
constexpr Param kDownload[] = {T("downloadUrl"), T("savePath"), O(U64("expectedFileSize")), O(T("username")),
                               O(T("password"))};
constexpr Param kRecordId[] = {T("recordId")};
constexpr Param kStartMedia[] = {T("path"), U16("port"), O(T("username")), O(T("password"))};
constexpr Param kTranscode[] = {T("id"),
                                {"options", Type::Record, false, "TranscodeOptions", transcode::check_transcode_options}};
constexpr Param kUpload[] = {T("localPath"), T("uploadUrl"), O(T("username")), O(T("password")), O(TM("headers"))};
constexpr Param kSourceId[] = {T("sourceId")};
constexpr Param kCaptureSmoke[] = {REC("request", "NativeCaptureSmokeTestRequest")};
constexpr Param kRtspUrl[] = {T("rtspUrl")};
constexpr Param kRtspSmoke[] = {REC("request", "RtspSmokeTestRequest")};
constexpr Param kMirroring[] = {T("rtspUrl"), REC("config", "MirrorConfig")};
constexpr Param kRtspWait[] = {T("rtspUrl"), O(U64("timeoutMs"))};
constexpr Param kRelaunch[] = {T("host"), O(U16("devicePort")), T("deviceName")};
constexpr Param kDirectStart[] = {
    {"config", Type::Record, false, "DirectNegotiationConfig", direct::check_direct_negotiation_config},
    O(T("sourceId")), O(U32("monitorIndex")), O(U64("monitorHandle")), O(I32("cropX")), O(I32("cropY")),
    O(U32("cropW")), O(U32("cropH"))};
constexpr Param kScreenshot[] = {T("deviceId"), T("savePath")};
constexpr Param kIpPort[] = {T("ip"), U16("port")};
constexpr Param kArgs[] = {TL("args")};
constexpr Param kDeviceId[] = {T("deviceId")};
constexpr Param kApk[] = {T("deviceId"), T("apkPath")};
constexpr Param kRecording[] = {T("deviceId"), O(T("size")), O(U32("bitRate")), O(U32("timeLimit"))};

constexpr std::span<const Param> none() { return std::span<const Param>(kNone, 0); }

awaitable<Outcome> now(Outcome outcome) { co_return outcome; }

std::vector<receiver::commands::Cutout> cutouts_of(const nlohmann::json& v) {
  std::vector<receiver::commands::Cutout> out;
  for (const auto& c : v)
    if (c.is_array())  // [x, y, width, height], checked by the argument reader
      out.push_back({c[0].get<std::int32_t>(), c[1].get<std::int32_t>(), c[2].get<std::int32_t>(),
                     c[3].get<std::int32_t>()});
    else
      out.push_back({c["x"].get<std::int32_t>(), c["y"].get<std::int32_t>(), c["width"].get<std::int32_t>(),
                     c["height"].get<std::int32_t>()});
  return out;
}

#define SYNC(NAME, PARAMS, ...)                                             \
  Command {                                                                 \
    #NAME, Route::Sync, PARAMS, [](Call& c) -> Outcome {                    \
      [[maybe_unused]] auto& a = c.args;                                    \
      [[maybe_unused]] auto& h = c.host;                                    \
      __VA_ARGS__                                                           \
    },                                                                      \
        nullptr                                                             \
  }
#define ASYNC(NAME, PARAMS, ...)                                            \
  Command {                                                                 \
    #NAME, Route::Async, PARAMS, nullptr, [](Call& c) -> awaitable<Outcome> { \
      [[maybe_unused]] auto& a = c.args;                                    \
      [[maybe_unused]] auto& h = c.host;                                    \
      __VA_ARGS__                                                           \
    }                                                                       \
  }

const std::array<Command, 124> kTable = {{
    // Application shell core.
    SYNC(apply_receiver_vertical_fullscreen, kFullscreenAspect,
         return apply_receiver_vertical_fullscreen(h, a.boolean(0), a.opt_number(1));),
    SYNC(apply_receiver_window_always_on_top, kEnabled, return apply_receiver_window_always_on_top(h, a.boolean(0));),
    SYNC(apply_receiver_window_chrome, kShowKeys, return apply_receiver_window_chrome(h, a.boolean(0));),
    SYNC(apply_receiver_window_orientation, kLandscapeAspect,
         return apply_receiver_window_orientation(h, a.boolean(0), a.opt_number(1));),
    SYNC(apply_receiver_window_shape, kRadius, return apply_receiver_window_shape(h, a.i32(0));),
    ASYNC(create_file_browser_window, kOptPayload, return now(create_file_browser_window(h, a.opt_text(0)));),
    ASYNC(create_phone_receiver_window, none(), return now(create_phone_receiver_window(h));),
    ASYNC(create_tv_window, none(), return now(create_tv_window(h));),
    SYNC(delete_local_file, kPath, return delete_local_file(a.text(0));),
    SYNC(describe_foreground_window, none(), (void)h.state<ReceiverState>(); return describe_foreground_window(h);),
    SYNC(get_receiver_window_state, none(), return get_receiver_window_state(h);),
    SYNC(open_file_externally, kPath, return open_file_externally(a.text(0));),
    SYNC(open_main_devtools, none(), return open_main_devtools(h);),
    SYNC(read_clipboard_file_paths, none(), return read_clipboard_file_paths();),
    // Sync in its declaration; the read and the reply's text are too large for the main thread.
    ASYNC(read_local_file_bytes, kPath, return read_local_file_bytes_off_main(a.text(0));),
    SYNC(reveal_file_in_explorer, kPath, return reveal_file_in_explorer(a.text(0));),
    SYNC(set_receiver_fullscreen, kFullscreen, return set_receiver_fullscreen(h, a.boolean(0));),
    SYNC(set_tray_autostart, kEnabled, return set_tray_autostart(h.state<MediaServerState>(), a.boolean(0));),
    SYNC(set_tray_mirror_text, kText, return set_tray_mirror_text(h.state<MediaServerState>(), a.text(0));),
    SYNC(start_frame_tick, kFps, return start_frame_tick(h, h.state<FrameTickState>(), a.u32(0));),
    SYNC(stop_frame_tick, none(), return stop_frame_tick(h.state<FrameTickState>());),

    // Logging, diagnostics and feedback.
    ASYNC(auto_save_webrtc_log, kLogs, return diagnostics::auto_save_webrtc_log(h, a.text_list(0));),
    ASYNC(auto_upload_crash_logs, none(),
          return diagnostics::auto_upload_crash_logs(h, h.state<FeedbackLogUploadState>());),
    ASYNC(auto_upload_mirror_failure_logs, kMirrorContext,
          return diagnostics::auto_upload_mirror_failure_logs(h, h.state<FeedbackLogUploadState>(), a.at(0));),
    SYNC(cancel_feedback_log_upload, none(),
         return diagnostics::cancel_feedback_log_upload(h.state<FeedbackLogUploadState>());),
    SYNC(clear_abnormal_exit_report, none(), return diagnostics::clear_abnormal_exit_report(h);),
    ASYNC(create_debug_log_window, none(), return diagnostics::create_debug_log_window(h);),
    ASYNC(export_logs, kSavePath, return diagnostics::export_logs(h, a.text(0));),
    SYNC(get_abnormal_exit_report, none(), return diagnostics::get_abnormal_exit_report(h);),
    SYNC(get_debug_diagnostics, none(), return diagnostics::get_debug_diagnostics(h);),
    SYNC(get_recent_debug_log_history, kLimit, return diagnostics::get_recent_debug_log_history(h, a.opt_u64(0));),
    SYNC(log_message, kLogMessage, return diagnostics::log_message(a.text(0), a.opt_text(1));),
    SYNC(save_debug_log_view, kSaveView, return diagnostics::save_debug_log_view(a.text(0), a.text(1));),
    SYNC(set_runtime_debug_enabled, kDebugEnabled,
         return diagnostics::set_runtime_debug_enabled(h, a.boolean(0), a.boolean(1));),
    ASYNC(upload_feedback_logs, none(),
          return diagnostics::upload_feedback_logs(h, h.state<FeedbackLogUploadState>());),

    // LAN discovery, TV commands and signalling relay.
    ASYNC(add_native_webrtc_candidate, kCandidate,
          return native_webrtc::add_native_webrtc_candidate(h.state<NativeWebRTCState>(), a.text(0), a.i32(1),
                                                            a.text(2));),
    ASYNC(assess_cast_network, kOptTargetIp, return discovery::assess_cast_network(a.opt_text(0));),
    ASYNC(check_host_reachable, kIp, return discovery::check_host_reachable(a.text(0));),
    ASYNC(clear_native_webrtc_launch_recommendation_cache, none(),
          return native_webrtc::clear_native_webrtc_launch_recommendation_cache(h);),
    ASYNC(collect_feedback_hardware_diagnostics, none(), return discovery::collect_feedback_hardware_diagnostics(h);),
    ASYNC(flush_discovery_mdns, none(), return discovery::flush_discovery_mdns(h);),
    SYNC(get_local_host_name, none(), return discovery::get_local_host_name();),
    ASYNC(get_local_ip, none(), return discovery::get_local_ip();),
    ASYNC(get_local_ip_for_target, kOptTargetIp, return discovery::get_local_ip_for_target(a.opt_text(0));),
    ASYNC(get_local_mac_address, none(), return discovery::get_local_mac_address();),
    ASYNC(get_native_webrtc_boot_policy, none(), return native_webrtc::get_native_webrtc_boot_policy(h);),
    ASYNC(get_network_adapters, none(), return discovery::get_network_adapters();),
    ASYNC(notify_native_webrtc_receiver_issue, kIssue,
          return native_webrtc::notify_native_webrtc_receiver_issue(h, h.state<NativeWebRTCState>(), a.text(0),
                                                                    a.opt_text(1));),
    ASYNC(request_native_webrtc_keyframe, none(),
          return native_webrtc::request_native_webrtc_keyframe(h.state<NativeWebRTCState>());),
    ASYNC(resolve_native_webrtc_launch_recommendation, kNativeConfig,
          return native_webrtc::resolve_native_webrtc_launch_recommendation(h, a.at(0));),
    ASYNC(restart_discovery_service, none(),
          return tessaly_service::restart_discovery_service(h, h.try_state<ReceiverState>());),
    ASYNC(search_devices, kSearch, return discovery::search_devices(a.opt_text(0), a.opt_text(1));),
    ASYNC(send_command, kSendCommand, return discovery::send_command(a.at(0));),
    ASYNC(set_native_webrtc_answer, kSdp,
          return native_webrtc::set_native_webrtc_answer(h.state<NativeWebRTCState>(), a.text(0));),
    ASYNC(start_native_webrtc, kNativeConfig,
          return native_webrtc::start_native_webrtc(h, h.state<NativeWebRTCState>(), a.at(0));),
    ASYNC(start_signaling_server, kPort, return discovery::start_signaling_server(a.u16(0));),
    ASYNC(stop_native_webrtc, none(), return native_webrtc::stop_native_webrtc(h, h.state<NativeWebRTCState>());),
    ASYNC(update_native_webrtc_fit_mode, kFitMode,
          return native_webrtc::update_native_webrtc_fit_mode(h, h.state<NativeWebRTCState>(), a.text(0));),

    // Phone-screen receiver.
    ASYNC(get_receiver_pointer_state, none(),
          return receiver::commands::get_receiver_pointer_state(h, h.try_state<ReceiverState>());),
    SYNC(get_receiver_remote_control_status, none(),
         return receiver::commands::get_receiver_remote_control_status(h.state<ReceiverState>());),
    ASYNC(get_receiver_status, none(), return receiver::commands::get_receiver_status(h.try_state<ReceiverState>());),
    ASYNC(get_receiver_video_size, none(),
          return receiver::commands::get_receiver_video_size(h.try_state<ReceiverState>());),
    SYNC(grab_receiver_window_focus, none(), return receiver::commands::grab_receiver_window_focus(h);),
    SYNC(send_receiver_key, kKey,
         return receiver::commands::send_receiver_key(h.state<ReceiverState>(), a.text(0), a.u64(1));),
    SYNC(send_receiver_text, kReceiverText,
         return receiver::commands::send_receiver_text(h.state<ReceiverState>(), a.text(0), a.u64(1), a.opt_i32(2),
                                                       a.boolean(3), a.boolean(4));),
    SYNC(send_receiver_touch_event, kTouch,
         return receiver::commands::send_receiver_touch_event(h.state<ReceiverState>(), a.text(0), a.number(1),
                                                              a.number(2), a.u64(3));),
    SYNC(set_receiver_muted, kMuted, return receiver::commands::set_receiver_muted(h.state<ReceiverState>(),
                                                                                  a.boolean(0));),
    SYNC(set_receiver_remote_control_enabled, kEnabled,
         return receiver::commands::set_receiver_remote_control_enabled(h.state<ReceiverState>(), a.boolean(0));),
    ASYNC(start_receiver, none(), return receiver::commands::start_receiver(h, h.try_state<ReceiverState>());),
    ASYNC(stop_receiver, none(), return receiver::commands::stop_receiver(h, h.try_state<ReceiverState>());),
    SYNC(update_receiver_video_surface, kSurface,
         return receiver::commands::update_receiver_video_surface(h, h.state<ReceiverState>(), a.i32(0), a.i32(1),
                                                                  a.i32(2), a.i32(3), a.boolean(4),
                                                                  cutouts_of(a.at(5)), a.opt_i32(6));),

    // Media library and LAN file exchange.
    SYNC(cancel_transcode_task, kId, return transcode::cancel_transcode_task(h.state<TranscodeState>(), a.text(0));),
    SYNC(cancel_webdav_download, none(), return webdav::cancel_webdav_download(h.state<WebdavDownloadState>());),
    SYNC(cancel_webdav_upload, none(), return webdav::cancel_webdav_upload(h.state<WebdavUploadState>());),
    ASYNC(check_media_server_status, none(),
          return media_server::check_media_server_status(h.state<MediaServerState>());),
    ASYNC(check_transfer_server_status, none(),
          return media_server::check_transfer_server_status(h.state<TransferServerState>());),
    ASYNC(clear_file_transfer_local_data, none(),
          return media_server::clear_file_transfer_local_data(h, h.state<TransferServerState>());),
    ASYNC(download_webdav_remote_file, kDownload,
          return webdav::download_webdav_remote_file(h, h.state<WebdavDownloadState>(), a.text(0), a.text(1),
                                                     a.opt_u64(2), a.opt_text(3), a.opt_text(4));),
    ASYNC(ensure_transfer_server_started, none(),
          return media_server::ensure_transfer_server_started(h, h.state<TransferServerState>());),
    SYNC(get_transfer_receive_enabled, none(), return media_server::get_transfer_receive_enabled();),
    ASYNC(load_incoming_file_transfer_records, none(), return media_server::load_incoming_file_transfer_records(h);),
    SYNC(open_directory, kPath, return transcode::open_directory(a.text(0));),
    SYNC(open_video_file, kPath, return transcode::open_video_file(a.text(0));),
    ASYNC(remove_incoming_file_transfer_record, kRecordId,
          return media_server::remove_incoming_file_transfer_record(h, a.text(0));),
    ASYNC(scan_media_folder, kPath, return media_server::scan_media_folder(a.text(0));),
    ASYNC(set_transfer_receive_enabled, kEnabled,
          return media_server::set_transfer_receive_enabled(h, h.state<TransferServerState>(), a.boolean(0));),
    SYNC(show_in_folder, kPath, return transcode::show_in_folder(a.text(0));),
    ASYNC(start_media_server, kStartMedia,
          return media_server::start_media_server(h, h.state<MediaServerState>(), a.text(0), a.u16(1),
                                                  a.opt_text(2), a.opt_text(3));),
    ASYNC(start_transcode_task, kTranscode,
          return transcode::start_transcode_task(h, h.state<TranscodeState>(), a.text(0), a.at(1));),
    ASYNC(stop_media_server, none(), return media_server::stop_media_server(h.state<MediaServerState>());),
    ASYNC(stop_transfer_server, none(), return media_server::stop_transfer_server(h.state<TransferServerState>());),
    ASYNC(upload_webdav_local_file, kUpload,
          return webdav::upload_webdav_local_file(h, h.state<WebdavUploadState>(), a.text(0), a.text(1),
                                                  a.opt_text(2), a.opt_text(3), a.opt_text_map(4));),

    // Native screen and audio capture.
    ASYNC(check_and_install_audio_driver, none(), return capture::check_and_install_audio_driver(h);),
    ASYNC(check_blackhole_device_visible, none(), return capture::check_blackhole_device_visible();),
    ASYNC(check_blackhole_driver_installed, none(), return capture::check_blackhole_driver_installed();),
    ASYNC(check_is_blackhole_default_output, none(), return capture::check_is_blackhole_default_output();),
    ASYNC(debug_video_source_mapping, none(), return capture::debug_video_source_mapping();),
    ASYNC(get_source_app_icon, kSourceId, return capture::get_source_app_icon(a.text(0));),
    ASYNC(get_thumbnail, kSourceId, return capture::get_thumbnail(a.text(0));),
    ASYNC(get_video_sources, none(), return capture::get_video_sources();),
    SYNC(list_native_capture_sources, none(), return capture::list_native_capture_sources();),
    SYNC(probe_native_capture_backend, none(), return capture::probe_native_capture_backend();),
    ASYNC(reinstall_audio_driver, none(), return capture::reinstall_audio_driver(h);),
    ASYNC(run_native_capture_smoke_test, kCaptureSmoke, return capture::run_native_capture_smoke_test(a.at(0));),
    ASYNC(uninstall_audio_driver, none(), return capture::uninstall_audio_driver();),

    // RTSP mirroring.
    ASYNC(get_rtsp_player_session_count, kRtspUrl,
          return publisher::legacy_rtsp::get_rtsp_player_session_count(a.text(0));),
    ASYNC(run_rtsp_smoke_test, kRtspSmoke,
          return publisher::legacy_rtsp::run_rtsp_smoke_test(h, h.state<StreamingState>(), a.at(0));),
    ASYNC(start_mirroring, kMirroring,
          return publisher::legacy_rtsp::start_mirroring(h, h.state<StreamingState>(), a.text(0), a.at(1));),
    ASYNC(stop_mirroring, none(), return publisher::legacy_rtsp::stop_mirroring(h, h.state<StreamingState>());),
    ASYNC(wait_for_rtsp_player_ready, kRtspWait,
          return publisher::legacy_rtsp::wait_for_rtsp_player_ready(a.text(0), a.opt_u64(1));),
    ASYNC(wait_for_rtsp_stream_ready, kRtspWait,
          return publisher::legacy_rtsp::wait_for_rtsp_stream_ready(a.text(0), a.opt_u64(1));),

    // Direct casting sender.
    ASYNC(relaunch_direct_streaming, kRelaunch,
          return direct::relaunch_direct_streaming(a.text(0), a.opt_u16(1), a.text(2));),
    ASYNC(start_direct_streaming, kDirectStart,
          return direct::start_direct_streaming(
              h, h.state<StreamingState>(),
              direct::DirectStart{a.at(0), a.opt_text(1), a.opt_u32(2), a.opt_u64(3), a.opt_i32(4), a.opt_i32(5),
                                  a.opt_u32(6), a.opt_u32(7)});),
    ASYNC(stop_direct_streaming, none(), return direct::stop_direct_streaming(h, h.state<StreamingState>());),
    ASYNC(update_direct_fit_mode, kFitMode,
          return direct::update_direct_fit_mode(h.state<StreamingState>(), a.text(0));),

    // TV console over ADB.
    ASYNC(capture_screenshot, kScreenshot, return console::capture_screenshot(h, a.text(0), a.text(1));),
    ASYNC(connect_adb, kIpPort, return console::connect_adb(h, a.text(0), a.u16(1));),
    ASYNC(execute_adb_command, kArgs, return console::execute_adb_command(h, a.text_list(0));),
    ASYNC(get_device_details, kIpPort, return console::get_device_details(h, a.text(0), a.u16(1));),
    ASYNC(get_screen_preview, kDeviceId, return console::get_screen_preview(h, a.text(0));),
    ASYNC(install_apk, kApk, return console::install_apk(h, a.text(0), a.text(1));),
    ASYNC(scan_local_network, none(), return console::scan_local_network();),
    ASYNC(start_screen_recording, kRecording,
          return console::start_screen_recording(h, h.state<ScreenRecordState>(), a.text(0), a.opt_text(1),
                                                  a.opt_u32(2), a.opt_u32(3));),
    ASYNC(stop_screen_recording, kScreenshot,
          return console::stop_screen_recording(h, h.state<ScreenRecordState>(), a.text(0), a.text(1));),
}};

#undef SYNC
#undef ASYNC

}  // namespace

std::span<const Command> table() { return kTable; }

const Command* find(std::string_view name) {
  // Names are 11 to 47 bytes long; anything else cannot match.
  if (name.size() < 11 || name.size() > 47) return nullptr;
  for (const auto& c : kTable) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace core::commands
