#pragma once
// Tells a server that this host's IPv4 addresses or links changed, so that
// what it publishes follows them. The kernel's routing messages (address and
// link groups) arrive on the server's loop; their contents are not read: a
// burst of them only means "look again".
#include <boost/asio/io_context.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace files {

class AddressWatch {
 public:
  // on_change runs on a thread of `io`, once per burst of changes.
  static std::expected<std::shared_ptr<AddressWatch>, std::string> start(boost::asio::io_context& io,
                                                                         std::function<void()> on_change);
  ~AddressWatch();
  // Once this returns, on_change is not running and will not run again.
  void stop();

  struct Impl;

 private:
  explicit AddressWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace files
