#include "discovery/tv_command.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "discovery/adapters.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>

namespace discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using Json = nlohmann::json;

namespace {

using common::json::describe_value;

constexpr std::string_view kBackendTarget = kDeviceTarget;
constexpr std::array<std::string_view, 4> kFields = {"device_ip", "device_port", "event_name", "event_data"};

std::expected<void, std::string> take(const std::array<const Json*, 4>& values, SendCommandParams* out) {
  const Json& ip = *values[0];
  const Json& port = *values[1];
  const Json& name = *values[2];
  if (!ip.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(ip)));
  if (!port.is_number_integer())
    return std::unexpected(fmt::format("invalid type: {}, expected u16", describe_value(port)));
  auto p = common::json::to_int<std::uint16_t>(port);
  if (!p) return std::unexpected(fmt::format("invalid value: {}, expected u16", describe_value(port)));
  if (!name.is_string()) return std::unexpected(
      fmt::format("invalid type: {}, expected a string", describe_value(name)));
  if (out) {
    out->device_ip = ip.get<std::string>();
    out->device_port = *p;
    out->event_name = name.get<std::string>();
    out->event_data = *values[3];
  }
  return {};
}

std::expected<void, std::string> read_into(const Json& value, SendCommandParams* out) {
  std::array<const Json*, 4> values{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      values[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 4)
      return std::unexpected(fmt::format("invalid length {}, expected struct SendCommandParams with 4 elements",
                                         value.size()));
    for (std::size_t i = 0; i < 4; ++i) values[i] = &value[i];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct SendCommandParams", describe_value(value)));
  }
  return take(values, out);
}

}  // namespace

std::expected<SendCommandParams, std::string> read_send_command_params(const Json& value) {
  SendCommandParams params;
  if (auto r = read_into(value, &params); !r) return std::unexpected(r.error());
  return params;
}

std::expected<void, std::string> check_send_command_params(const Json& value) { return read_into(value, nullptr); }

std::string debug_form(const SendCommandParams& p) {
  return fmt::format("SendCommandParams {{ device_ip: {}, device_port: {}, event_name: {}, event_data: {} }}",
                     Json(p.device_ip).dump(), p.device_port, Json(p.event_name).dump(), p.event_data.dump());
}

std::string build_envelope(const SendCommandParams& p) {
  // nlohmann::json keeps object keys in a std::map: byte order at every level.
  Json data = Json::object();
  if (p.event_data.is_object()) {
    for (const auto& [key, value] : p.event_data.items())
      if (key != "action") data[key] = value;
  }
  data["action"] = p.event_name;
  Json envelope = Json::object();
  envelope["data"] = std::move(data);
  envelope["device"] = "device";
  envelope["from"] = "pc_cast";
  envelope["type"] = 2;
  return envelope.dump();
}

asio::awaitable<std::expected<void, std::string>> send_tv_command(const SendCommandParams& params) {
  using common::logging::error;
  using common::logging::info;
  info(kBackendTarget, "[Backend] send_command called: " + debug_form(params));

  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return std::unexpected(common::os_error(ec.value()));

  info(kBackendTarget, fmt::format("[Backend] Port {} detected, sending STANDARD NvCommand (type: 2)", params.device_port));
  const std::string payload = build_envelope(params);
  const std::string destination = fmt::format("{}:{}", params.device_ip, params.device_port);
  info(kBackendTarget, fmt::format("[Backend] Sending UDP packet to {}: {}", destination, payload));

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    error(kBackendTarget, "[Backend] Failed to send UDP packet: " + text);
    return std::unexpected(std::move(text));
  };

  udp::endpoint to;
  if (auto ip = parse_ipv4(params.device_ip)) {
    to = udp::endpoint(asio::ip::address_v4(*ip), params.device_port);
  } else {
    udp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(udp::v4(), params.device_ip, std::to_string(params.device_port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty())
      co_return fail("failed to lookup address information: " + (ec ? ec.message() : std::string("no address")));
    to = results.begin()->endpoint();
  }
  co_await socket.async_send_to(asio::buffer(payload), to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.category() == boost::system::system_category() ? common::os_error(ec.value()) : ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace discovery
