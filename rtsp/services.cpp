#include "rtsp/services.hpp"

namespace publisher::legacy_rtsp {

using common::not_available;

awaitable<Outcome> get_rtsp_player_session_count(std::string) {
  co_return not_available("get_rtsp_player_session_count");
}
awaitable<Outcome> run_rtsp_smoke_test(core::Host&, StreamingState&, nlohmann::json) {
  co_return not_available("run_rtsp_smoke_test");
}
awaitable<Outcome> start_mirroring(core::Host&, StreamingState&, std::string, nlohmann::json) {
  co_return not_available("start_mirroring");
}
awaitable<Outcome> stop_mirroring(core::Host&, StreamingState&) { co_return not_available("stop_mirroring"); }
awaitable<Outcome> wait_for_rtsp_player_ready(std::string, std::optional<std::uint64_t>) {
  co_return not_available("wait_for_rtsp_player_ready");
}
awaitable<Outcome> wait_for_rtsp_stream_ready(std::string, std::optional<std::uint64_t>) {
  co_return not_available("wait_for_rtsp_stream_ready");
}

}  // namespace publisher::legacy_rtsp
