#include "common/udp_guard.hpp"

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace common::udp {

namespace {

std::uint32_t as_u32(const Ipv4& a) {
  return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
}

Ipv4 from_in_addr(in_addr a) {
  const std::uint32_t v = ntohl(a.s_addr);
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

int prefix_of(std::uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

// Sources are few on a LAN; past this many the idle ones are forgotten.
constexpr std::size_t kMaxSources = 4096;
constexpr auto kNetsRefresh = std::chrono::seconds(2);

}  // namespace

std::vector<InterfaceNet> interface_nets() {
  std::vector<InterfaceNet> out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  for (auto* p = head; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    InterfaceNet n;
    n.index = int(::if_nametoindex(p->ifa_name));
    n.address = from_in_addr(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr);
    n.prefix = p->ifa_netmask ? prefix_of(ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr))
                              : 32;
    out.push_back(n);
  }
  ::freeifaddrs(head);
  return out;
}

bool local_source(const Ipv4& from, int index, std::span<const InterfaceNet> nets) {
  if (from[0] == 127) return true;
  const std::uint32_t f = as_u32(from);
  for (const auto& n : nets) {
    if (as_u32(n.address) == f) return true;  // this host, reaching itself
    if (n.index != index || n.prefix <= 0) continue;
    const std::uint32_t mask = n.prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> n.prefix);
    if ((as_u32(n.address) & mask) == (f & mask)) return true;
  }
  return false;
}

bool SourceGuard::allow(const Ipv4& from, int index, std::chrono::steady_clock::time_point now) {
  std::vector<InterfaceNet> nets;
  {
    std::lock_guard lock(m_);
    if (nets_at_ == std::chrono::steady_clock::time_point{} || now - nets_at_ > kNetsRefresh) {
      nets_ = interface_nets();
      nets_at_ = now;
    }
    nets = nets_;
  }
  return allow(from, index, nets, now);
}

bool SourceGuard::allow(const Ipv4& from, int index, std::span<const InterfaceNet> nets,
                        std::chrono::steady_clock::time_point now) {
  if (!local_source(from, index, nets)) return false;
  std::lock_guard lock(m_);
  if (buckets_.size() >= kMaxSources && !buckets_.contains(from)) {
    // Forget the sources whose buckets have filled up again: they lose nothing.
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + std::chrono::duration<double>(now - kv.second.at).count() * rate_ >= burst_;
    });
    if (buckets_.size() >= kMaxSources) return false;
  }
  auto [it, fresh] = buckets_.try_emplace(from, Bucket{burst_, now});
  auto& b = it->second;
  if (!fresh) {
    b.tokens = std::min(burst_, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate_);
    b.at = now;
  }
  if (b.tokens < 1) return false;
  const bool own = from[0] == 127 || std::any_of(nets.begin(), nets.end(), [&](const InterfaceNet& n) {
    return n.address == from;
  });
  if (!own) {
    if (total_started_ && now > total_.at)
      total_.tokens =
          std::min(total_burst_, total_.tokens + std::chrono::duration<double>(now - total_.at).count() * total_rate_);
    if (!total_started_ || now > total_.at) total_.at = now;
    total_started_ = true;
    if (total_.tokens < 1) return false;
    total_.tokens -= 1;
  }
  b.tokens -= 1;
  return true;
}

bool enable_arrival_info(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
}

std::optional<Arrival> receive(int fd, std::span<std::uint8_t> buffer) {
  sockaddr_in src{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &src;
  msg.msg_namelen = sizeof src;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Arrival a;
  if (msg.msg_namelen >= sizeof(sockaddr_in) && src.sin_family == AF_INET) {
    a.from = from_in_addr(src.sin_addr);
    a.port = ntohs(src.sin_port);
  }
  a.size = std::size_t(n);
  a.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      a.index = info.ipi_ifindex;
    }
  }
  return a;
}

}  // namespace common::udp
