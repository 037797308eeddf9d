#include "core/commands.hpp"

#include "common/json_text.hpp"
#include "core/file_commands.hpp"
#include "diagnostics/services.hpp"
#include "shell/invoke.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace asio = boost::asio;

namespace core::commands {
namespace {

// An exception escaping a command is a panic: recorded, answered as an error,
// and the process goes on.
Outcome panicked(std::string_view name, const char* what) {
  const std::string where = "command " + std::string(name);
  diagnostics::record_panic(where, what);
  return std::unexpected("command `" + std::string(name) + "` panicked: " + what);
}

}  // namespace

bool dispatch(Host& host, std::string_view name, const nlohmann::json& payload, bool bytes_payload, Reply reply) {
  const Command* cmd = find(name);
  if (!cmd) return false;

  if (cmd->route == Route::Sync) {
    Outcome out;
    try {
      auto values = args::read(cmd->name, cmd->params, payload, bytes_payload);
      if (!values) {
        out = std::unexpected(values.error());
      } else {
        Call call{host, cmd->name, std::move(*values)};
        out = cmd->sync(call);
      }
    } catch (const std::exception& e) {
      out = panicked(cmd->name, e.what());
    } catch (...) {
      out = panicked(cmd->name, "unknown exception");
    }
    reply(out);
    return true;
  }

  asio::co_spawn(
      host.executor(),
      [&host, cmd, payload, bytes_payload, reply = std::move(reply)]() -> asio::awaitable<void> {
        Outcome out;
        const char* failure = nullptr;
        std::string what;
        try {
          auto values = args::read(cmd->name, cmd->params, payload, bytes_payload);
          if (!values) {
            out = std::unexpected(values.error());
          } else {
            Call call{host, cmd->name, std::move(*values)};
            out = co_await cmd->async(call);
          }
        } catch (const std::exception& e) {
          failure = "exception";
          what = e.what();
        } catch (...) {
          failure = "exception";
          what = "unknown exception";
        }
        if (failure) out = panicked(cmd->name, what.c_str());
        reply(out);
      },
      asio::detached);
  return true;
}

bool dispatch_invoke(Host& host, const shell::InvokeRequest& request, const shell::Responder& responder) {
  return dispatch(host, request.command, request.args, false, [responder](const Outcome& out) {
    if (!out) responder.reject(out.error());
    else if (is_byte_array(*out)) responder.resolve_json_text(byte_array_text(*out));
    else if (common::is_json_text(*out)) responder.resolve_json_text(common::json_text_of(*out));
    // Written from the ordered value itself: re-reading it as plain JSON would sort its keys.
    else responder.resolve_json_text(out->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
}

}  // namespace core::commands
