#pragma once
// The twelve managed states, created once each and in this order at start-up,
// and reached by type from commands and tasks.
#include "core/frame_tick.hpp"
#include "core/service_set.hpp"

#include "console/services.hpp"
#include "diagnostics/services.hpp"
#include "discovery/services.hpp"
#include "files/media_services.hpp"
#include "receiver/services.hpp"
#include "rtsp/services.hpp"

#include <any>
#include <map>
#include <memory>
#include <typeindex>

namespace core {

struct States {
  std::shared_ptr<files::MediaServerState> media_server;
  std::shared_ptr<files::TransferServerState> transfer_server;
  std::shared_ptr<publisher::legacy_rtsp::StreamingState> streaming;
  std::shared_ptr<native_webrtc::NativeWebRTCState> native_webrtc;
  std::shared_ptr<console::ScreenRecordState> screen_record;
  std::shared_ptr<FrameTickState> frame_tick;
  std::shared_ptr<diagnostics::FeedbackLogUploadState> feedback_upload;
  std::shared_ptr<webdav::WebdavUploadState> webdav_upload;
  std::shared_ptr<webdav::WebdavDownloadState> webdav_download;
  std::shared_ptr<transcode::TranscodeState> transcode;
  std::shared_ptr<tessaly_service::TessalyServiceState> tessaly_service;
  std::shared_ptr<receiver::commands::ReceiverState> receiver;
  // Not a subsystem's state: what start-up starts and quit stops, over them.
  std::shared_ptr<ServiceSet> services;

  std::map<std::type_index, std::any> by_type;

  std::any* find(std::type_index type) {
    auto it = by_type.find(type);
    return it == by_type.end() ? nullptr : &it->second;
  }

  // Calls fn(shared_ptr<T>) for each state in the creation order.
  template <class Fn>
  void each(Fn&& fn) {
    fn(media_server);
    fn(transfer_server);
    fn(streaming);
    fn(native_webrtc);
    fn(screen_record);
    fn(frame_tick);
    fn(feedback_upload);
    fn(webdav_upload);
    fn(webdav_download);
    fn(transcode);
    fn(tessaly_service);
    fn(receiver);
  }
};

inline States make_states() {
  States s;
  s.media_server = std::make_shared<files::MediaServerState>();
  s.transfer_server = std::make_shared<files::TransferServerState>();
  s.streaming = std::make_shared<publisher::legacy_rtsp::StreamingState>();
  s.native_webrtc = std::make_shared<native_webrtc::NativeWebRTCState>();
  s.screen_record = std::make_shared<console::ScreenRecordState>();
  s.frame_tick = std::make_shared<FrameTickState>();
  s.feedback_upload = std::make_shared<diagnostics::FeedbackLogUploadState>();
  s.webdav_upload = std::make_shared<webdav::WebdavUploadState>();
  s.webdav_download = std::make_shared<webdav::WebdavDownloadState>();
  s.transcode = std::make_shared<transcode::TranscodeState>();
  s.tessaly_service = std::make_shared<tessaly_service::TessalyServiceState>();
  s.receiver = std::make_shared<receiver::commands::ReceiverState>();
  s.each([&](auto& p) {
    using T = typename std::decay_t<decltype(p)>::element_type;
    s.by_type.emplace(std::type_index(typeid(T)), std::any(p));
  });
  s.services = make_service_set(s);
  s.by_type.emplace(std::type_index(typeid(ServiceSet)), std::any(s.services));
  return s;
}

}  // namespace core
