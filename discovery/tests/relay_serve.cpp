// The signalling relay on 127.0.0.1 for clients in other languages and the
// benchmark: prints the port, serves until standard input closes.
// Usage: qv_relay_serve [max_message_bytes]
#include "discovery/signaling.hpp"

#include "common/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  // Relay lines only at Info and above: the benchmark must not measure the log.
  common::logging::set_sink([](common::logging::Level level, std::string_view, std::string_view m) {
    if (level >= common::logging::Level::Info) std::cerr << m << '\n';
  });
  signaling::RelayLimits limits;
  if (argc > 1) limits.max_message_bytes = std::strtoul(argv[1], nullptr, 10);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  auto port = signaling::start_relay(io.get_executor(), "127.0.0.1", 0, limits);
  if (!port) {
    std::cerr << port.error() << '\n';
    return 1;
  }
  std::cout << *port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}
