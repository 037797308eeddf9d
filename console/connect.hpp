#pragma once
#include "common/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace console {

// The text the TV console shows when the TV has not accepted this machine.
extern const std::string kUnauthorisedMessage;

// Connects adb to ip:port and checks that the device answers; restarts the
// adb server once on a failure that is not about authorisation.
boost::asio::awaitable<common::Outcome> connect_adb(std::string ip, std::uint16_t port);

}  // namespace console
