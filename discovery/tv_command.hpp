#pragma once
// TV command datagrams: the envelope the TV apps read on their command ports
// (52358, 52359), its argument record and its sending.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace discovery {

struct SendCommandParams {
  std::string device_ip;
  std::uint16_t device_port = 0;
  std::string event_name;
  nlohmann::json event_data;
};

// An object with the four keys (others ignored) or an array of the four
// values in order. Errors read like "missing field `device_port`".
std::expected<SendCommandParams, std::string> read_send_command_params(const nlohmann::json& value);
// The same check for the command table's argument reader.
std::expected<void, std::string> check_send_command_params(const nlohmann::json& value);

// SendCommandParams { device_ip: "...", device_port: 52358, event_name: "...", event_data: {...} }
std::string debug_form(const SendCommandParams& params);

// {"data":{...,"action":<event_name>,...},"device":"device","from":"pc_cast","type":2}
// compact, every object's keys in byte order.
std::string build_envelope(const SendCommandParams& params);

// Sends the envelope once from a socket bound on 0.0.0.0:0 (no broadcast
// option). Error: the system's text.
boost::asio::awaitable<std::expected<void, std::string>> send_tv_command(const SendCommandParams& params);

}  // namespace discovery
