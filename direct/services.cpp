#include "direct/services.hpp"

namespace direct {

using common::not_available;

awaitable<Outcome> relaunch_direct_streaming(std::string, std::optional<std::uint16_t>, std::string) {
  co_return not_available("relaunch_direct_streaming");
}
awaitable<Outcome> start_direct_streaming(core::Host&, StreamingState&, DirectStart) {
  co_return not_available("start_direct_streaming");
}
awaitable<Outcome> stop_direct_streaming(core::Host&, StreamingState&) {
  co_return not_available("stop_direct_streaming");
}
awaitable<Outcome> update_direct_fit_mode(StreamingState&, std::string) {
  co_return not_available("update_direct_fit_mode");
}

}  // namespace direct
