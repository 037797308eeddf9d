#include "shell/invoke.hpp"

#include <atomic>

namespace shell {

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> done{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(const nlohmann::json& value) const {
  if (state_->done.exchange(true)) return;
  state_->deliver(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(const std::string& error) const {
  if (state_->done.exchange(true)) return;
  state_->deliver(false, nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::resolve_json_text(std::string json_text) const {
  if (state_->done.exchange(true)) return;
  state_->deliver(true, std::move(json_text));
}

bool Responder::answered() const { return state_->done.load(); }

}  // namespace shell
