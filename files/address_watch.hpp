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
  // Either may come after `io` has gone (a state that outlives the runtime).
  ~AddressWatch();
  // Once this returns, on_change is not running and will not run again.
  void stop();

  struct Control;
  struct Impl;

 private:
  AddressWatch(std::shared_ptr<Control> control, std::weak_ptr<Impl> impl)
      : control_(std::move(control)), impl_(std::move(impl)) {}
  std::shared_ptr<Control> control_;
  // The socket is owned by its pending wait only, so it goes with the loop's
  // context when that goes first.
  std::weak_ptr<Impl> impl_;
};

}  // namespace files
