#pragma once
// "plugin:log|log": lines written by the pages go into the application's log
// sink, beside the back end's own records.
#include "common/log.hpp"
#include "shell/app.hpp"

#include <optional>

namespace shell::plugins {

// The pages' numeric levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<common::logging::Level> page_level(std::int64_t level);

class LogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "log"; }
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;
};

}  // namespace shell::plugins
