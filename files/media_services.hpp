#pragma once
// The media library and LAN file exchange as the shell core sees them: the
// managed states that start-up creates and the commands. The two servers
// live in media_server.hpp; what has not landed answers "not available yet".
#include "common/outcome.hpp"
#include "core/host.hpp"
#include "files/media_server.hpp"
#include "files/video_files.hpp"
#include "files/webdav_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace transcode {

using boost::asio::awaitable;
using common::Outcome;

struct TranscodeState {
  std::mutex mutex;
};

Outcome cancel_transcode_task(TranscodeState& state, const std::string& id);
awaitable<Outcome> start_transcode_task(core::Host& app, TranscodeState& state, std::string id,
                                        nlohmann::json options);

}  // namespace transcode
