#pragma once
// One call of a page: a command name, one JSON object of arguments, and a
// responder that settles the page's promise exactly once, from any thread.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace shell {

struct InvokeRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string page_url;
};

class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string payload_json)>;
  explicit Responder(Deliver deliver);

  // Thread-safe; the first answer wins, later ones are ignored.
  void resolve(const nlohmann::json& value) const;
  void reject(const std::string& error) const;
  // Resolves with a value already written as JSON text (large replies that
  // would be wasteful to build as a json tree first).
  void resolve_json_text(std::string json_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application's dispatcher. Returns false for a name it does not know.
using InvokeHandler = std::function<bool(const InvokeRequest&, const Responder&)>;

}  // namespace shell
