#include "common/channel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

// A one-slot channel: a notify with nobody waiting stays for the next wait,
// and several notifies fold into one.
struct Notifier::Impl {
  explicit Impl(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

Notifier::Notifier(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Notifier::~Notifier() = default;

void Notifier::notify() { (void)impl_->ch.try_send(boost::system::error_code{}); }

asio::awaitable<void> Notifier::wait() { co_await impl_->ch.async_receive(asio::use_awaitable); }

}  // namespace common
