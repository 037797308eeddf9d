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

#include "host/main_thread.hpp"

#include <array>

namespace core::commands {
namespace {

using boost::asio::awaitable;

using MediaServerState = files::MediaServerState;
using TransferServerState = files::TransferServerState;
using StreamingState = publisher::legacy_rtsp::StreamingState;
using NativeWebRTCState = native_webrtc::NativeWebRTCState;
using ReceiverState = receiver::commands::ReceiverState;
using ScreenRecordState = console::ScreenRecordState;
using FeedbackLogUploadState = diagnostics::FeedbackLogUploadState;
using WebdavUploadState = webdav::WebdavUploadState;
using WebdavDownloadState = webdav::WebdavDownloadState;
using TranscodeState = transcode::TranscodeState;

// Each command's declared arguments and route, from the contract the page's types
// come from too (core/contract/commands.json).
#include "core/command_contract.inc"

// Window work runs on the main thread; the runtime thread awaits it instead
// of waiting there while a window is built.
template <class F>
awaitable<Outcome> windows_job(Host& host, F fn) {
  return on_main(host, std::move(fn), Outcome(std::unexpected(std::string("the main thread did not answer"))));
}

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

// A command whose route differs from its declared one does not compile.
consteval Route declared(Route route, Route in_contract) {
  if (route != in_contract) throw "the command's route differs from the contract";
  return route;
}

#define SYNC(NAME, ...)                                                     \
  Command {                                                                 \
    #NAME, declared(Route::Sync, contract::route::NAME), contract::NAME,    \
        [](Call& c) -> Outcome {                                            \
      [[maybe_unused]] auto& a = c.args;                                    \
      [[maybe_unused]] auto& h = c.host;                                    \
      __VA_ARGS__                                                           \
    },                                                                      \
        nullptr                                                             \
  }
#define ASYNC(NAME, ...)                                                    \
  Command {                                                                 \
    #NAME, declared(Route::Async, contract::route::NAME), contract::NAME,   \
        nullptr, [](Call& c) -> awaitable<Outcome> {                        \
      [[maybe_unused]] auto& a = c.args;                                    \
      [[maybe_unused]] auto& h = c.host;                                    \
      __VA_ARGS__                                                           \
    }                                                                       \
  }

// As many entries as the contract declares: one missing or extra does not compile.
const std::array<Command, contract::kCommandCount> kTable = {{
    // Application shell core.
    SYNC(apply_receiver_vertical_fullscreen,
         return apply_receiver_vertical_fullscreen(h, a.boolean(0), a.opt_number(1));),
    SYNC(apply_receiver_window_always_on_top, return apply_receiver_window_always_on_top(h, a.boolean(0));),
    SYNC(apply_receiver_window_chrome, return apply_receiver_window_chrome(h, a.boolean(0));),
    SYNC(apply_receiver_window_orientation,
         return apply_receiver_window_orientation(h, a.boolean(0), a.opt_number(1));),
    SYNC(apply_receiver_window_shape, return apply_receiver_window_shape(h, a.i32(0));),
    ASYNC(create_file_browser_window, return windows_job(h, [&h, p = a.opt_text(0)] { return create_file_browser_window(h, p); });),
    ASYNC(create_phone_receiver_window, return windows_job(h, [&h] { return create_phone_receiver_window(h); });),
    ASYNC(create_tv_window, return windows_job(h, [&h] { return create_tv_window(h); });),
    SYNC(delete_local_file, return delete_local_file(a.text(0));),
    SYNC(describe_foreground_window, (void)h.state<ReceiverState>(); return describe_foreground_window(h);),
    SYNC(get_receiver_window_state, return get_receiver_window_state(h);),
    SYNC(open_file_externally, return open_file_externally(a.text(0));),
    SYNC(open_main_devtools, return open_main_devtools(h);),
    SYNC(read_clipboard_file_paths, return read_clipboard_file_paths();),
    // Sync in its declaration; the read and the reply's text are too large for the main thread.
    ASYNC(read_local_file_bytes, return read_local_file_bytes_off_main(a.text(0));),
    SYNC(reveal_file_in_explorer, return reveal_file_in_explorer(a.text(0));),
    SYNC(set_receiver_fullscreen, return set_receiver_fullscreen(h, a.boolean(0));),
    SYNC(set_tray_autostart, return set_tray_autostart(h.state<MediaServerState>(), a.boolean(0));),
    SYNC(set_tray_mirror_text, return set_tray_mirror_text(h.state<MediaServerState>(), a.text(0));),
    SYNC(start_frame_tick, return start_frame_tick(h, h.state<FrameTickState>(), a.u32(0));),
    SYNC(stop_frame_tick, return stop_frame_tick(h.state<FrameTickState>());),

    // Logging, diagnostics and feedback.
    ASYNC(auto_save_webrtc_log, return diagnostics::auto_save_webrtc_log(h, a.text_list(0));),
    ASYNC(auto_upload_crash_logs,
          return diagnostics::auto_upload_crash_logs(h, h.state<FeedbackLogUploadState>());),
    ASYNC(auto_upload_mirror_failure_logs,
          return diagnostics::auto_upload_mirror_failure_logs(h, h.state<FeedbackLogUploadState>(), a.at(0));),
    SYNC(cancel_feedback_log_upload,
         return diagnostics::cancel_feedback_log_upload(h.state<FeedbackLogUploadState>());),
    SYNC(clear_abnormal_exit_report, return diagnostics::clear_abnormal_exit_report(h);),
    ASYNC(create_debug_log_window, return diagnostics::create_debug_log_window(h);),
    ASYNC(export_logs, return diagnostics::export_logs(h, a.text(0));),
    SYNC(get_abnormal_exit_report, return diagnostics::get_abnormal_exit_report(h);),
    SYNC(get_debug_diagnostics, return diagnostics::get_debug_diagnostics(h);),
    SYNC(get_recent_debug_log_history, return diagnostics::get_recent_debug_log_history(h, a.opt_u64(0));),
    SYNC(log_message, return diagnostics::log_message(a.text(0), a.opt_text(1));),
    SYNC(save_debug_log_view, return diagnostics::save_debug_log_view(a.text(0), a.text(1));),
    SYNC(set_runtime_debug_enabled,
         return diagnostics::set_runtime_debug_enabled(h, a.boolean(0), a.boolean(1));),
    ASYNC(upload_feedback_logs,
          return diagnostics::upload_feedback_logs(h, h.state<FeedbackLogUploadState>());),

    // LAN discovery, TV commands and signalling relay.
    ASYNC(add_native_webrtc_candidate,
          return native_webrtc::add_native_webrtc_candidate(h.state<NativeWebRTCState>(), a.text(0), a.i32(1),
                                                            a.text(2));),
    ASYNC(assess_cast_network, return discovery::assess_cast_network(a.opt_text(0));),
    ASYNC(check_host_reachable, return discovery::check_host_reachable(a.text(0));),
    ASYNC(clear_native_webrtc_launch_recommendation_cache,
          return native_webrtc::clear_native_webrtc_launch_recommendation_cache(h);),
    ASYNC(collect_feedback_hardware_diagnostics, return discovery::collect_feedback_hardware_diagnostics(h);),
    ASYNC(flush_discovery_mdns, return discovery::flush_discovery_mdns(h);),
    SYNC(get_local_host_name, return discovery::get_local_host_name();),
    ASYNC(get_local_ip, return discovery::get_local_ip();),
    ASYNC(get_local_ip_for_target, return discovery::get_local_ip_for_target(a.opt_text(0));),
    ASYNC(get_local_mac_address, return discovery::get_local_mac_address();),
    ASYNC(get_native_webrtc_boot_policy, return native_webrtc::get_native_webrtc_boot_policy(h);),
    ASYNC(get_network_adapters, return discovery::get_network_adapters();),
    ASYNC(notify_native_webrtc_receiver_issue,
          return native_webrtc::notify_native_webrtc_receiver_issue(h, h.state<NativeWebRTCState>(), a.text(0),
                                                                    a.opt_text(1));),
    ASYNC(request_native_webrtc_keyframe,
          return native_webrtc::request_native_webrtc_keyframe(h.state<NativeWebRTCState>());),
    ASYNC(resolve_native_webrtc_launch_recommendation,
          return native_webrtc::resolve_native_webrtc_launch_recommendation(h, a.at(0));),
    ASYNC(restart_discovery_service,
          return tessaly_service::restart_discovery_service(h, h.try_state<ReceiverState>());),
    ASYNC(search_devices, return discovery::search_devices(a.opt_text(0), a.opt_text(1));),
    ASYNC(send_command, return discovery::send_command(a.at(0));),
    ASYNC(set_native_webrtc_answer,
          return native_webrtc::set_native_webrtc_answer(h.state<NativeWebRTCState>(), a.text(0));),
    ASYNC(start_native_webrtc,
          return native_webrtc::start_native_webrtc(h, h.state<NativeWebRTCState>(), a.at(0));),
    ASYNC(start_signaling_server, return discovery::start_signaling_server(a.u16(0));),
    ASYNC(stop_native_webrtc, return native_webrtc::stop_native_webrtc(h, h.state<NativeWebRTCState>());),
    ASYNC(update_native_webrtc_fit_mode,
          return native_webrtc::update_native_webrtc_fit_mode(h, h.state<NativeWebRTCState>(), a.text(0));),

    // Phone-screen receiver.
    ASYNC(get_receiver_pointer_state,
          return receiver::commands::get_receiver_pointer_state(h, h.try_state<ReceiverState>());),
    SYNC(get_receiver_remote_control_status,
         return receiver::commands::get_receiver_remote_control_status(h.state<ReceiverState>());),
    ASYNC(get_receiver_status, return receiver::commands::get_receiver_status(h.try_state<ReceiverState>());),
    ASYNC(get_receiver_video_size,
          return receiver::commands::get_receiver_video_size(h.try_state<ReceiverState>());),
    SYNC(grab_receiver_window_focus, return receiver::commands::grab_receiver_window_focus(h);),
    SYNC(send_receiver_key,
         return receiver::commands::send_receiver_key(h.state<ReceiverState>(), a.text(0), a.u64(1));),
    SYNC(send_receiver_text,
         return receiver::commands::send_receiver_text(h.state<ReceiverState>(), a.text(0), a.u64(1), a.opt_i32(2),
                                                       a.boolean(3), a.boolean(4));),
    SYNC(send_receiver_touch_event,
         return receiver::commands::send_receiver_touch_event(h.state<ReceiverState>(), a.text(0), a.number(1),
                                                              a.number(2), a.u64(3));),
    SYNC(set_receiver_muted, return receiver::commands::set_receiver_muted(h.state<ReceiverState>(),
                                                                                  a.boolean(0));),
    SYNC(set_receiver_remote_control_enabled,
         return receiver::commands::set_receiver_remote_control_enabled(h.state<ReceiverState>(), a.boolean(0));),
    ASYNC(start_receiver, return receiver::commands::start_receiver(h, h.try_state<ReceiverState>());),
    ASYNC(stop_receiver, return receiver::commands::stop_receiver(h, h.try_state<ReceiverState>());),
    SYNC(update_receiver_video_surface,
         return receiver::commands::update_receiver_video_surface(h, h.state<ReceiverState>(), a.i32(0), a.i32(1),
                                                                  a.i32(2), a.i32(3), a.boolean(4),
                                                                  cutouts_of(a.at(5)), a.opt_i32(6));),

    // Media library and LAN file exchange.
    SYNC(cancel_transcode_task, return transcode::cancel_transcode_task(h.state<TranscodeState>(), a.text(0));),
    SYNC(cancel_webdav_download, return webdav::cancel_webdav_download(h.state<WebdavDownloadState>());),
    SYNC(cancel_webdav_upload, return webdav::cancel_webdav_upload(h.state<WebdavUploadState>());),
    ASYNC(check_media_server_status,
          return files::check_media_server_status(h.state<MediaServerState>());),
    ASYNC(check_transfer_server_status,
          return files::check_transfer_server_status(h.state<TransferServerState>());),
    ASYNC(clear_file_transfer_local_data,
          return files::clear_file_transfer_local_data(h, h.state<TransferServerState>());),
    ASYNC(download_webdav_remote_file,
          return webdav::download_webdav_remote_file(h, h.state<WebdavDownloadState>(), a.text(0), a.text(1),
                                                     a.opt_u64(2), a.opt_text(3), a.opt_text(4));),
    ASYNC(ensure_transfer_server_started,
          return files::ensure_transfer_server_started(h, h.state<TransferServerState>());),
    SYNC(get_transfer_receive_enabled, return files::get_transfer_receive_enabled();),
    ASYNC(load_incoming_file_transfer_records, return files::load_incoming_file_transfer_records(h);),
    SYNC(open_directory, return transcode::open_directory(a.text(0));),
    SYNC(open_video_file, return transcode::open_video_file(a.text(0));),
    ASYNC(remove_incoming_file_transfer_record,
          return files::remove_incoming_file_transfer_record(h, a.text(0));),
    ASYNC(scan_media_folder, return files::scan_media_folder(a.text(0));),
    ASYNC(set_transfer_receive_enabled,
          return files::set_transfer_receive_enabled(h, h.state<TransferServerState>(), a.boolean(0));),
    SYNC(show_in_folder, return transcode::show_in_folder(a.text(0));),
    ASYNC(start_media_server,
          return files::start_media_server(h, h.state<MediaServerState>(), a.text(0), a.u16(1),
                                                  a.opt_text(2), a.opt_text(3));),
    ASYNC(start_transcode_task,
          return transcode::start_transcode_task(h, h.state<TranscodeState>(), a.text(0), a.at(1));),
    ASYNC(stop_media_server, return files::stop_media_server(h.state<MediaServerState>());),
    ASYNC(stop_transfer_server, return files::stop_transfer_server(h.state<TransferServerState>());),
    ASYNC(upload_webdav_local_file,
          return webdav::upload_webdav_local_file(h, h.state<WebdavUploadState>(), a.text(0), a.text(1),
                                                  a.opt_text(2), a.opt_text(3), a.opt_text_map(4));),

    // Native screen and audio capture.
    ASYNC(check_and_install_audio_driver, return capture::check_and_install_audio_driver(h);),
    ASYNC(check_blackhole_device_visible, return capture::check_blackhole_device_visible();),
    ASYNC(check_blackhole_driver_installed, return capture::check_blackhole_driver_installed();),
    ASYNC(check_is_blackhole_default_output, return capture::check_is_blackhole_default_output();),
    ASYNC(debug_video_source_mapping, return capture::debug_video_source_mapping();),
    ASYNC(get_source_app_icon, return capture::get_source_app_icon(a.text(0));),
    ASYNC(get_thumbnail, return capture::get_thumbnail(a.text(0));),
    ASYNC(get_video_sources, return capture::get_video_sources();),
    SYNC(list_native_capture_sources, return capture::list_native_capture_sources();),
    SYNC(probe_native_capture_backend, return capture::probe_native_capture_backend();),
    ASYNC(reinstall_audio_driver, return capture::reinstall_audio_driver(h);),
    ASYNC(run_native_capture_smoke_test, return capture::run_native_capture_smoke_test(a.at(0));),
    ASYNC(uninstall_audio_driver, return capture::uninstall_audio_driver();),

    // RTSP mirroring.
    ASYNC(get_rtsp_player_session_count,
          return publisher::legacy_rtsp::get_rtsp_player_session_count(a.text(0));),
    ASYNC(run_rtsp_smoke_test,
          return publisher::legacy_rtsp::run_rtsp_smoke_test(h, h.state<StreamingState>(), a.at(0));),
    ASYNC(start_mirroring,
          return publisher::legacy_rtsp::start_mirroring(h, h.state<StreamingState>(), a.text(0), a.at(1));),
    ASYNC(stop_mirroring, return publisher::legacy_rtsp::stop_mirroring(h, h.state<StreamingState>());),
    ASYNC(wait_for_rtsp_player_ready,
          return publisher::legacy_rtsp::wait_for_rtsp_player_ready(a.text(0), a.opt_u64(1));),
    ASYNC(wait_for_rtsp_stream_ready,
          return publisher::legacy_rtsp::wait_for_rtsp_stream_ready(a.text(0), a.opt_u64(1));),

    // Direct casting sender.
    ASYNC(relaunch_direct_streaming,
          return direct::relaunch_direct_streaming(a.text(0), a.opt_u16(1), a.text(2));),
    ASYNC(start_direct_streaming,
          return direct::start_direct_streaming(
              h, h.state<StreamingState>(),
              direct::DirectStart{a.at(0), a.opt_text(1), a.opt_u32(2), a.opt_u64(3), a.opt_i32(4), a.opt_i32(5),
                                  a.opt_u32(6), a.opt_u32(7)});),
    ASYNC(stop_direct_streaming, return direct::stop_direct_streaming(h, h.state<StreamingState>());),
    ASYNC(update_direct_fit_mode,
          return direct::update_direct_fit_mode(h.state<StreamingState>(), a.text(0));),

    // TV console over ADB.
    ASYNC(capture_screenshot, return console::capture_screenshot(h, a.text(0), a.text(1));),
    ASYNC(connect_adb, return console::connect_adb(h, a.text(0), a.u16(1));),
    ASYNC(execute_adb_command, return console::execute_adb_command(h, a.text_list(0));),
    ASYNC(get_device_details, return console::get_device_details(h, a.text(0), a.u16(1));),
    ASYNC(get_screen_preview, return console::get_screen_preview(h, a.text(0));),
    ASYNC(install_apk, return console::install_apk(h, a.text(0), a.text(1));),
    ASYNC(scan_local_network, return console::scan_local_network();),
    ASYNC(start_screen_recording,
          return console::start_screen_recording(h, h.state<ScreenRecordState>(), a.text(0), a.opt_text(1),
                                                  a.opt_u32(2), a.opt_u32(3));),
    ASYNC(stop_screen_recording,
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
