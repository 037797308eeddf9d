#pragma once
// The command dispatcher: the one table where the interface's command names
// meet the back end's functions, each with its route and declared arguments.
#include "common/outcome.hpp"
#include "core/command_args.hpp"
#include "core/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <string_view>

namespace shell {
struct InvokeRequest;
class Responder;
}  // namespace shell

namespace core::commands {

using common::Outcome;

enum class Route { Sync, Async };

struct Call {
  Host& host;
  std::string_view name;
  args::Values args;
};

using SyncFn = Outcome (*)(Call&);
using AsyncFn = boost::asio::awaitable<Outcome> (*)(Call&);

struct Command {
  std::string_view name;
  Route route;
  std::span<const args::Param> params;
  SyncFn sync = nullptr;
  AsyncFn async = nullptr;
};

// The 124 commands.
std::span<const Command> table();
// Exact, case-sensitive match; nullptr for any other name.
const Command* find(std::string_view name);

using Reply = std::function<void(const Outcome&)>;

// Routes one call: false (and no reply) for a name outside the table. Sync
// commands answer before this returns; async ones from a task on the runtime.
bool dispatch(Host& host, std::string_view name, const nlohmann::json& payload, bool bytes_payload, Reply reply);

// The shell's invoke handler.
bool dispatch_invoke(Host& host, const shell::InvokeRequest& request, const shell::Responder& responder);

}  // namespace core::commands
