#include "shell/plugins/shell_plugin.hpp"

#include "shell/plugins/args.hpp"
#include "shell/plugins/grants.hpp"

#include "common/spawn.hpp"

namespace shell::plugins {

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto r = common::spawn_detached(argv); !r) return std::unexpected("failed to start " + program + ": " + r.error());
  return {};
}

bool ShellPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  const auto& a = request.args;
  if (cmd == "execute") {
    auto program = args::text(a, cmd, "program");
    responder.reject(program ? grants::execute_refusal(*program) : program.error());
    return true;
  }
  if (cmd != "open") return false;
  auto path = args::text(a, cmd, "path");
  if (!path) {
    responder.reject(path.error());
    return true;
  }
  auto with = args::opt_text(a, cmd, "with");
  if (!with || *with) {
    responder.reject(with ? "opening with a chosen program is not allowed: " + **with : with.error());
    return true;
  }
  // Only web, mail and telephone addresses; never a local path or an option.
  if (!grants::opener_allows(*path)) {
    responder.reject("address not allowed by the opener's rule: " + *path);
    return true;
  }
  if (auto r = spawn_detached(opener_, {*path}); !r) responder.reject(r.error());
  else responder.resolve(nullptr);
  return true;
}

}  // namespace shell::plugins
