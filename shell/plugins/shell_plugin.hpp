#pragma once
// "plugin:shell|...": opening web, mail and telephone addresses in the
// desktop's default handler. Running programs is refused: there is no
// execution scope.
#include "shell/app.hpp"

#include <string>

namespace shell::plugins {

class ShellPlugin : public Plugin {
 public:
  // opener: the program handed the address as its single argument.
  explicit ShellPlugin(std::string opener = "xdg-open") : opener_(std::move(opener)) {}

  std::string_view name() const override { return "shell"; }
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  std::string opener_;
};

// Starts program with argv {program, args...} (no shell in between) and reaps
// it in the background. Returns the spawn error text on failure.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace shell::plugins
