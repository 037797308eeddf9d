#include "files/media_services.hpp"

namespace transcode {

Outcome cancel_transcode_task(TranscodeState&, const std::string&) {
  return common::not_available("cancel_transcode_task");
}
awaitable<Outcome> start_transcode_task(core::Host&, TranscodeState&, std::string, nlohmann::json) {
  co_return common::not_available("start_transcode_task");
}

}  // namespace transcode
