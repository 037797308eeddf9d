#include "files/address_watch.hpp"

#include "common/log.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace files {

namespace asio = boost::asio;

// What stop() shares with the loop; no I/O object, so it may outlive the context.
struct AddressWatch::Control {
  std::mutex call_mutex;  // held while on_change runs
  bool stopped = false;
};

struct AddressWatch::Impl : std::enable_shared_from_this<AddressWatch::Impl> {
  Impl(asio::io_context& io, int fd, std::function<void()> fn, std::shared_ptr<Control> c)
      : socket(io, fd), on_change(std::move(fn)), control(std::move(c)) {}

  asio::posix::stream_descriptor socket;
  std::function<void()> on_change;
  std::shared_ptr<Control> control;

  void wait() {
    socket.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        if (ec) return;  // closed by stop
                        self->drain();
                      });
  }

  // Reads everything queued; only the kernel's own messages count (a local
  // process can send to our port id too).
  void drain() {
    bool changed = false;
    char buf[8192];
    for (;;) {
      sockaddr_nl from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const auto n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
      if (n > 0) {
        if (msg.msg_namelen == sizeof from && from.nl_pid == 0) changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Messages lost to a full queue: something changed, what is unknown.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;  // EAGAIN: all read
    }
    if (changed) {
      std::lock_guard lock(control->call_mutex);
      if (control->stopped) return;
      on_change();
    }
    {
      std::lock_guard lock(control->call_mutex);
      if (control->stopped) return;
    }
    wait();
  }
};

std::expected<std::shared_ptr<AddressWatch>, std::string> AddressWatch::start(asio::io_context& io,
                                                                              std::function<void()> on_change) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("netlink bind: " + why);
  }
  auto control = std::make_shared<Control>();
  auto impl = std::make_shared<Impl>(io, fd, std::move(on_change), control);
  impl->wait();
  return std::shared_ptr<AddressWatch>(new AddressWatch(std::move(control), impl));
}

AddressWatch::~AddressWatch() { stop(); }

void AddressWatch::stop() {
  {
    std::lock_guard lock(control_->call_mutex);
    if (control_->stopped) return;
    control_->stopped = true;
  }
  // Gone with its context (or ended): nothing is left to close, and nothing
  // may be posted to a context that has gone.
  auto impl = impl_.lock();
  if (!impl) return;
  // The descriptor belongs to the loop's thread: closed there.
  asio::post(impl->socket.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
}

}  // namespace files
