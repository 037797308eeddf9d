#pragma once
// RTSP mirroring as the shell core sees it: the mirroring commands, the
// readiness queries and the smoke test.
#include "common/outcome.hpp"
#include "host/host.hpp"
#include "rtsp/mirror_config.hpp"
#include "rtsp/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace publisher::legacy_rtsp {

using boost::asio::awaitable;
using common::Outcome;

// The start without its guard: plan, preflight, encoder probe, then the sender.
awaitable<std::expected<void, std::string>> start_mirroring_inner(host::Host& app, const std::string& rtsp_url,
                                                                  const MirrorConfig& config);
// "stopped", every piece stopped, the debug snapshot written.
awaitable<std::expected<void, std::string>> stop_mirroring_inner(host::Host& app);

awaitable<Outcome> get_rtsp_player_session_count(std::string rtsp_url);
awaitable<Outcome> run_rtsp_smoke_test(host::Host& app, StreamingState& state, nlohmann::json request);
awaitable<Outcome> start_mirroring(host::Host& app, StreamingState& state, std::string rtsp_url,
                                   nlohmann::json config);
awaitable<Outcome> stop_mirroring(host::Host& app, StreamingState& state);
awaitable<Outcome> wait_for_rtsp_player_ready(std::string rtsp_url, std::optional<std::uint64_t> timeout_ms);
awaitable<Outcome> wait_for_rtsp_stream_ready(std::string rtsp_url, std::optional<std::uint64_t> timeout_ms);

}  // namespace publisher::legacy_rtsp
