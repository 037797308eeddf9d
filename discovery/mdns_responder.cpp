#include "discovery/mdns_responder.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/host_names.hpp"
#include "common/rate_limit.hpp"
#include "common/udp_guard.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace discovery::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using common::escape_controls;
using namespace wire;

namespace {

constexpr std::string_view kLogTarget = "quorvane_desktop::mdns";
constexpr std::uint32_t kHostTtl = 120;    // RFC 6762 section 10
constexpr std::uint32_t kOtherTtl = 4500;
constexpr std::string_view kEnumeration = "_services._dns-sd._udp.local";

std::string type_text(std::uint16_t t) {
  switch (t) {
    case A: return "A";
    case PTR: return "PTR";
    case TXT: return "TXT";
    case AAAA: return "AAAA";
    case SRV: return "SRV";
    case ANY: return "ANY";
    default: return "TYPE" + std::to_string(t);
  }
}

bool logged_name(const std::string& name) {
  const auto l = lower(name);
  return l.find("_vumbra") != std::string::npos || l.find("quorvane") != std::string::npos;
}

bool same_rdata(const Record& a, const Record& b) {
  if (a.type != b.type || !same_name(a.name, b.name)) return false;
  switch (a.type) {
    case A: return a.a == b.a;
    case PTR: return same_name(a.ptr, b.ptr);
    case SRV: return a.srv.port == b.srv.port && same_name(a.srv.target, b.srv.target);
    case TXT: return a.txt == b.txt;
    default: return a.raw == b.raw;
  }
}

}  // namespace


std::string reverse_name(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}.in-addr.arpa", a[3], a[2], a[1], a[0]);
}



struct MdnsResponder::Impl {
  // Handlers hold a plain pointer: the Impl outlives its thread, and what is
  // still queued when the thread ends goes with the io_context, so nothing
  // queued on it keeps the object that owns it alive.
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint group;
  std::uint16_t port = 0;
  std::thread thread;
  std::mutex join_m;  // one join at a time; never taken on the thread itself
  // The responder whose loop the calling thread runs, if any.
  static thread_local const Impl* t_running;
  std::array<std::uint8_t, kMaxPacket> buf{};
  common::udp::SourceGuard guard;
  common::OncePerInterval unanswered_log{std::chrono::seconds(10)};  // on the thread
  std::set<std::shared_ptr<asio::steady_timer>> timers;  // on the thread

  std::mutex m;  // guards what follows
  // A record is probed before it is announced (RFC 6762 section 8) and
  // defended after (section 9); a name another host holds is given up for
  // the next one ("Name (2)", "host-2.local."), the first choice kept as the
  // base.
  struct Entry {
    ServiceRecord record;     // as published now
    ServiceRecord requested;  // as registered: the first choice
    std::uint64_t owner = 0;
    bool probing = true;
    int attempt = 1;
    std::uint64_t round = 0;  // a new round of probes makes the timers of the old one stale
    int conflicts = 0;        // renames within the last ten seconds
    std::chrono::steady_clock::time_point conflicts_since{};
  };
  std::map<std::string, Entry> services;  // by lower-cased full name as registered
  std::uint64_t rounds = 0;               // the last round given out
  std::function<void(const Message&)> hook;
  struct Browse {
    std::string type;
    std::map<std::string, ResolvedService> found;  // by lower-cased full name
    std::set<std::string> reported;
    std::map<std::string, std::vector<std::string>> host_addrs;  // by lower-cased host
    std::function<void(const ResolvedService&)> on_resolved;
  };
  std::vector<std::shared_ptr<Browse>> browses;

  void send(const Message& msg, const udp::endpoint& to) {
    auto bytes = encode(msg);
    if (!bytes) {
      common::logging::warn(kLogTarget, "[mdns] cannot encode message: " + bytes.error());
      return;
    }
    boost::system::error_code ec;
    socket.send_to(asio::buffer(*bytes), to, 0, ec);
    if (ec) common::logging::debug(kLogTarget, "[mdns] send failed: " + ec.message());
  }

  void announce(const ServiceRecord& r, std::uint32_t ttl_other, std::uint32_t ttl_host) {
    Message msg;
    msg.flags = 0x8400;
    msg.answers = service_records(r, ttl_other, ttl_host);
    send(msg, group);
  }

  // Runs `fn` on the thread after `d`, unless the responder shuts down first.
  void after(std::chrono::milliseconds d, std::function<void()> fn) {
    auto t = std::make_shared<asio::steady_timer>(io, d);
    timers.insert(t);
    t->async_wait([this, t, fn = std::move(fn)](auto ec) {
      timers.erase(t);
      if (!ec) fn();
    });
  }

  static constexpr auto kProbeInterval = std::chrono::milliseconds(250);  // RFC 6762 section 8.1

  // Probe n (1 to 3) of a round; the third without a conflict announces.
  void probe(const std::string& key, std::uint64_t round, int n) {
    Message q;
    {
      std::lock_guard lock(m);
      auto it = services.find(key);
      if (it == services.end() || it->second.round != round || !it->second.probing) return;
      const ServiceRecord& r = it->second.record;
      if (n > 3) {
        it->second.probing = false;
        if (it->second.attempt > 1)
          common::logging::info(kLogTarget, "[mdns] " + full_name(it->second.requested) +
                                                " is taken on the network: published as " + full_name(r) + " (host " +
                                                r.host_name + ")");
        ServiceRecord rec = r;
        announce(rec, kOtherTtl, kHostTtl);
        after(std::chrono::seconds(1), [this, key, round] {
          std::lock_guard l(m);
          auto e = services.find(key);
          if (e != services.end() && e->second.round == round && !e->second.probing)
            announce(e->second.record, kOtherTtl, kHostTtl);
        });
        return;
      }
      q.questions = {{full_name(r), ANY, kClassIn, true}, {r.host_name, ANY, kClassIn, true}};
      auto recs = service_records(r, kOtherTtl, kHostTtl);
      q.authorities.assign(recs.begin() + 1, recs.end());  // the shared PTR is not probed
    }
    send(q, group);
    after(kProbeInterval, [this, key, round, n] { probe(key, round, n + 1); });
  }

  // Starts a new round of probes for the entry, after `wait`.
  void reprobe(const std::string& key, Entry& e, std::chrono::milliseconds wait) {
    e.probing = true;
    const auto round = e.round = ++rounds;
    after(wait, [this, key, round] { probe(key, round, 1); });
  }

  // Another host holds one of the entry's names. Probing: the next name, and
  // after fifteen renames in ten seconds a pause of five (section 8.1).
  // Announced: probe again (section 9), which finds out whether to rename.
  void on_conflict(const std::string& key, Entry& e) {
    if (!e.probing) {
      common::logging::info(kLogTarget, "[mdns] another host answers for " + full_name(e.record) + ": probing again");
      return reprobe(key, e, std::chrono::milliseconds(0));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - e.conflicts_since > std::chrono::seconds(10)) e.conflicts = 0, e.conflicts_since = now;
    ++e.conflicts;
    e.record = renamed(e.requested, ++e.attempt);
    reprobe(key, e, e.conflicts > 15 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0));
  }

  // Our own packets come back to us (multicast loopback) and are no conflict.
  bool from_this_host(const common::udp::Ipv4& from) {
    if (from[0] == 127) return true;
    for (auto& n : nets())
      if (n.address == from) return true;
    return false;
  }

  // Simultaneous probes (section 8.2): the lexicographically later data wins;
  // the loser waits a second and probes again.
  void on_probe(const Message& q) {
    std::lock_guard lock(m);
    for (auto& [key, e] : services) {
      if (!e.probing) continue;
      if (loses_probe_tie(q, e.record)) reprobe(key, e, std::chrono::milliseconds(1000));
    }
  }

  void receive() {
    socket.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      // What has queued up is read at once, a bounded number per wake-up.
      for (int i = 0; i < 64 && !ec; ++i) {
        auto got = common::udp::receive(socket.native_handle(), buf);
        if (!got) break;
        if (got->truncated) continue;  // larger than any mDNS packet
        handle(std::span<const std::uint8_t>(buf.data(), got->size), *got);
      }
      receive();
    });
  }

  void handle(std::span<const std::uint8_t> packet, const common::udp::Arrival& arrival) {
    // Only this host and its links speak mDNS to us; the rest is forged or
    // routed from afar and gets neither a reply nor into a browse.
    if (!common::udp::local_source(arrival.from, arrival.index, nets())) return;
    auto msg = decode(packet);
    if (!msg) return;  // malformed: dropped
    if (msg->is_response()) {
      if (!from_this_host(arrival.from)) defend(*msg);
      on_response(*msg);
    } else {
      if (!msg->authorities.empty() && !from_this_host(arrival.from)) on_probe(*msg);
      on_query(*msg, arrival);
    }
  }

  std::vector<common::udp::InterfaceNet> nets_cache;
  std::chrono::steady_clock::time_point nets_at{};
  const std::vector<common::udp::InterfaceNet>& nets() {
    const auto now = std::chrono::steady_clock::now();
    if (nets_at == std::chrono::steady_clock::time_point{} || now - nets_at > std::chrono::seconds(2)) {
      nets_cache = common::udp::interface_nets();
      nets_at = now;
    }
    return nets_cache;
  }

  void on_query(const Message& q, const common::udp::Arrival& arrival) {
    const udp::endpoint from(asio::ip::address_v4(arrival.from), arrival.port);
    std::function<void(const Message&)> h;
    std::vector<ServiceRecord> mine;
    {
      std::lock_guard lock(m);
      h = hook;
      // A name still being probed is not ours yet.
      for (auto& [_, s] : services)
        if (!s.probing) mine.push_back(s.record);
    }
    if (h) h(q);
    bool log_this = false;
    for (auto& question : q.questions) {
      if (!logged_name(question.name)) continue;
      log_this = true;
      common::logging::debug(kLogTarget, fmt::format("[mdns] 收到查询 name={} type={} known_answers={}",
                                                     escape_controls(question.name), type_text(question.type),
                                                     q.answers.size()));
    }
    Message reply;
    reply.flags = 0x8400;
    const bool legacy = from.port() != port;  // a one-shot querier such as dig
    bool unicast = legacy;
    std::set<std::string> added;
    auto push = [&](std::vector<Record>& section, const Record& r) {
      for (auto& known : q.answers)
        if (same_rdata(known, r) && known.ttl >= r.ttl / 2) return;  // known-answer suppression
      std::string key = std::to_string(r.type) + "|" + lower(r.name) + "|" + lower(r.ptr) + "|" +
                        std::to_string(r.a[0] | r.a[1] << 8 | r.a[2] << 16 | unsigned(r.a[3]) << 24);
      if (!added.insert(key).second) return;
      section.push_back(r);
    };
    for (auto& question : q.questions) {
      if (question.unicast_response) unicast = true;
      const bool any = question.type == ANY;
      for (auto& s : mine) {
        auto recs = service_records(s, kOtherTtl, kHostTtl);
        if (question.type == PTR && same_name(question.name, kEnumeration)) {
          Record e;
          e.name = std::string(kEnumeration);
          e.type = PTR;
          e.ttl = kOtherTtl;
          e.ptr = s.service_type;
          push(reply.answers, e);
          continue;
        }
        if ((question.type == PTR || any) && same_name(question.name, s.service_type)) {
          push(reply.answers, recs[0]);
          for (std::size_t i = 1; i < recs.size(); ++i) push(reply.additionals, recs[i]);
        } else if (same_name(question.name, full_name(s)) && (question.type == SRV || question.type == TXT || any)) {
          for (std::size_t i = 1; i < 3; ++i)
            if (any || recs[i].type == question.type) push(reply.answers, recs[i]);
          for (std::size_t i = 3; i < recs.size(); ++i) push(reply.additionals, recs[i]);
        } else if (same_name(question.name, s.host_name) && (question.type == A || any)) {
          for (std::size_t i = 3; i < recs.size(); ++i) push(reply.answers, recs[i]);
          if (!any) push(reply.additionals, host_nsec(s.host_name, kHostTtl));  // and no AAAA (section 6.2)
        } else if (same_name(question.name, s.host_name) && question.type == AAAA) {
          push(reply.answers, host_nsec(s.host_name, kHostTtl));
        } else if (question.type == PTR || any) {
          // The reverse lookup of one of our addresses names its host.
          for (std::size_t i = 3; i < recs.size(); ++i) {
            if (!same_name(question.name, reverse_name(recs[i].a))) continue;
            Record back;
            back.name = reverse_name(recs[i].a);
            back.type = PTR;
            back.cache_flush = true;
            back.ttl = kHostTtl;
            back.ptr = s.host_name;
            push(reply.answers, back);
          }
        }
      }
    }
    if (!reply.answers.empty() && !guard.allow(arrival.from, arrival.index, nets(), std::chrono::steady_clock::now())) {
      if (auto held = unanswered_log.pass())
        common::logging::debug(kLogTarget, "[mdns] too many queries from " + from.address().to_string() +
                                               ": not answered" +
                                               (*held ? " (and " + std::to_string(*held) + " more since the last such line)" : ""));
      reply.answers.clear();
    }
    if (!reply.answers.empty()) {
      if (legacy) {
        // A legacy querier expects its id and questions echoed, short TTLs,
        // and no cache-flush bit, which is not its class (RFC 6762 sections
        // 6.7 and 10.2).
        reply.id = q.id;
        reply.questions = q.questions;
        for (auto* sec : {&reply.answers, &reply.additionals})
          for (auto& r : *sec) {
            r.ttl = std::min<std::uint32_t>(r.ttl, 10);
            r.cache_flush = false;
          }
      }
      send(reply, unicast ? from : group);
    }
    if (log_this)
      common::logging::debug(kLogTarget, fmt::format("[mdns] 查询处理完成 answers={} additionals={}",
                                                     reply.answers.size(), reply.additionals.size()));
  }

  void defend(const Message& msg) {
    std::lock_guard lock(m);
    for (auto& [key, e] : services) {
      bool conflict = false;
      for (auto* sec : {&msg.answers, &msg.additionals})
        for (auto& r : *sec) conflict = conflict || conflicts_with(r, e.record);
      if (conflict) on_conflict(key, e);
    }
  }

  void on_response(const Message& msg) {
    std::vector<std::pair<std::function<void(const ResolvedService&)>, ResolvedService>> calls;
    std::vector<Question> follow_ups;
    {
      std::lock_guard lock(m);
      if (browses.empty()) return;
      std::vector<const Record*> all;
      for (auto* sec : {&msg.answers, &msg.additionals})
        for (auto& r : *sec) all.push_back(&r);
      for (auto& b : browses) {
        for (auto* r : all) {
          if (r->type == PTR && same_name(r->name, b->type) && r->ttl > 0) {
            auto key = lower(with_dot(r->ptr));
            if (!b->found.contains(key)) {
              b->found[key].full_name = with_dot(r->ptr);
              follow_ups.push_back({r->ptr, SRV});
              follow_ups.push_back({r->ptr, TXT});
            }
          }
        }
        for (auto* r : all) {
          if (r->type == A) {
            auto ip = asio::ip::address_v4(r->a).to_string();
            auto& v = b->host_addrs[lower(with_dot(r->name))];
            if (std::find(v.begin(), v.end(), ip) == v.end()) v.push_back(ip);
            continue;
          }
          auto it = b->found.find(lower(with_dot(r->name)));
          if (it == b->found.end()) continue;
          if (r->type == SRV) {
            it->second.host_name = with_dot(r->srv.target);
            it->second.port = r->srv.port;
          } else if (r->type == TXT) {
            it->second.txt.clear();
            for (auto& s : r->txt) {
              auto eq = s.find('=');
              it->second.txt[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
            }
          }
        }
        for (auto& [key, svc] : b->found) {
          if (svc.host_name.empty()) continue;
          auto h = b->host_addrs.find(lower(svc.host_name));
          if (h == b->host_addrs.end()) {
            follow_ups.push_back({svc.host_name, A});
            continue;
          }
          svc.addresses = h->second;
          if (b->reported.insert(key).second && b->on_resolved) calls.emplace_back(b->on_resolved, svc);
        }
      }
    }
    if (!follow_ups.empty()) {
      Message q;
      q.questions = follow_ups;
      send(q, group);
    }
    for (auto& [fn, svc] : calls) fn(svc);
  }
};

thread_local const MdnsResponder::Impl* MdnsResponder::Impl::t_running = nullptr;

std::expected<std::shared_ptr<MdnsResponder>, std::string> MdnsResponder::start(ResponderOptions options) {
  auto impl = std::make_shared<Impl>();
  boost::system::error_code ec;
  auto group = asio::ip::make_address_v4(options.group, ec);
  if (ec) return std::unexpected("bad multicast group: " + ec.message());
  asio::ip::address_v4 iface = asio::ip::address_v4::any();
  if (!options.interface_address.empty()) {
    iface = asio::ip::make_address_v4(options.interface_address, ec);
    if (ec) return std::unexpected("bad interface address: " + ec.message());
  }
  impl->group = udp::endpoint(group, options.port);
  impl->port = options.port;
  auto& s = impl->socket;
  s.open(udp::v4(), ec);
  if (ec) return std::unexpected("open: " + ec.message());
  // Shared with a system daemon on the same port; within this process there
  // is one socket, so every unicast query reaches the one that knows all
  // our records.
  s.set_option(udp::socket::reuse_address(true), ec);
  int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
  if (ec) return std::unexpected("bind: " + ec.message());
  s.set_option(asio::ip::multicast::join_group(group, iface), ec);
  if (ec) return std::unexpected("join group: " + ec.message());
  if (!iface.is_unspecified()) s.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  s.set_option(asio::ip::multicast::hops(255), ec);
  s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  common::udp::enable_arrival_info(s.native_handle());
  s.non_blocking(true, ec);
  impl->receive();
  // The thread's own reference keeps the Impl until its loop has ended.
  impl->thread = std::thread([impl] {
    Impl::t_running = impl.get();
    impl->io.run();
  });
  return std::shared_ptr<MdnsResponder>(new MdnsResponder(impl));
}

MdnsResponder::~MdnsResponder() {
  shutdown();
  // Only when the last owner let go on the responder's own thread is it
  // still joinable here: that is the thread itself, about to return from the
  // handler to its loop, which the posted stop ends (after the goodbyes);
  // its own reference keeps the Impl until then.
  if (impl_->thread.joinable()) impl_->thread.detach();
}

std::expected<void, std::string> MdnsResponder::register_service(const ServiceRecord& record) {
  return register_owned(record, 0);
}

std::expected<void, std::string> MdnsResponder::register_owned(const ServiceRecord& record, std::uint64_t owner) {
  Message probe;
  probe.answers = service_records(record, kOtherTtl, kHostTtl);
  if (auto e = encode(probe); !e) return std::unexpected(e.error());
  const std::string key = lower(full_name(record));
  std::uint64_t round = 0;
  {
    std::lock_guard lock(impl_->m);
    if (stopped_) return std::unexpected(std::string("responder is shut down"));
    auto& e = impl_->services[key];
    e = Impl::Entry{record, record, owner};
    round = e.round = ++impl_->rounds;  // the timers of an earlier registration are stale
  }
  // Three probes a quarter of a second apart after a random wait of up to
  // one, then two announcements a second apart (RFC 6762 sections 8.1, 8.3).
  const auto wait = std::chrono::milliseconds(common::random_u64() % 251);
  asio::post(impl_->io, [impl = impl_.get(), key, round, wait] {
    impl->after(wait, [impl, key, round] { impl->probe(key, round, 1); });
  });
  return {};
}

std::expected<std::shared_future<void>, std::string> MdnsResponder::unregister_service(const std::string& name) {
  return unregister_owned(name, 0);
}

std::expected<std::shared_future<void>, std::string> MdnsResponder::unregister_owned(const std::string& name,
                                                                                     std::uint64_t owner) {
  ServiceRecord r;
  {
    std::lock_guard lock(impl_->m);
    if (stopped_) return std::unexpected(std::string("responder is shut down"));
    auto it = impl_->services.find(lower(with_dot(name)));
    if (it == impl_->services.end() || (owner && it->second.owner != owner))
      return std::unexpected("not registered: " + name);
    r = it->second.record;
    impl_->services.erase(it);
  }
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> f = done->get_future().share();
  asio::post(impl_->io, [impl = impl_.get(), r, done] {
    impl->announce(r, 0, 0);
    done->set_value();
  });
  return f;
}

void MdnsResponder::withdraw_owner(std::uint64_t owner) {
  std::vector<ServiceRecord> gone;
  {
    std::lock_guard lock(impl_->m);
    if (stopped_) return;
    for (auto it = impl_->services.begin(); it != impl_->services.end();) {
      if (it->second.owner == owner) {
        gone.push_back(it->second.record);
        it = impl_->services.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return;
  asio::post(impl_->io, [impl = impl_.get(), gone] {
    for (auto& r : gone) impl->announce(r, 0, 0);
  });
}

void MdnsResponder::shutdown() {
  std::vector<ServiceRecord> all;
  bool first = false;
  {
    std::lock_guard lock(impl_->m);
    first = !stopped_;
    stopped_ = true;
    for (auto& [_, s] : impl_->services) all.push_back(s.record);
    impl_->services.clear();
  }
  if (first)
    asio::post(impl_->io, [impl = impl_.get(), all] {
      for (auto& r : all) impl->announce(r, 0, 0);
      for (auto& t : impl->timers) t->cancel();
      boost::system::error_code ec;
      impl->socket.close(ec);
      impl->io.stop();
    });
  // A shutdown on the responder's own thread (from a hook) cannot wait for
  // it; a later one from elsewhere, or the destruction, does.
  if (Impl::t_running == impl_.get()) return;
  std::lock_guard lock(impl_->join_m);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::optional<ServiceRecord> MdnsResponder::published(const std::string& name) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->services.find(lower(with_dot(name)));
  if (it == impl_->services.end() || it->second.probing) return std::nullopt;
  return it->second.record;
}

std::vector<std::string> MdnsResponder::host_names() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (auto& [_, e] : impl_->services) out.push_back(e.record.host_name);
  return out;
}

void MdnsResponder::set_query_hook(std::function<void(const wire::Message&)> hook) {
  std::lock_guard lock(impl_->m);
  impl_->hook = std::move(hook);
}

std::vector<ResolvedService> MdnsResponder::browse(const std::string& service_type, std::chrono::milliseconds duration,
                                                   std::function<void(const ResolvedService&)> on_resolved) {
  auto b = std::make_shared<Impl::Browse>();
  b->type = service_type;
  b->on_resolved = std::move(on_resolved);
  {
    std::lock_guard lock(impl_->m);
    if (stopped_) return {};
    impl_->browses.push_back(b);
  }
  asio::post(impl_->io, [impl = impl_.get(), service_type] {
    Message q;
    q.questions = {{service_type, PTR}};
    impl->send(q, impl->group);
  });
  std::this_thread::sleep_for(duration);
  std::vector<ResolvedService> out;
  std::lock_guard lock(impl_->m);
  std::erase(impl_->browses, b);
  for (auto& key : b->reported) out.push_back(b->found[key]);
  return out;
}

namespace {

std::mutex g_process_mutex;
std::weak_ptr<MdnsResponder> g_process;  // the installed registrar's responder

// One server's records on the process's responder: its shutdown withdraws
// them (and only them: a name another handle took over stays).
class SharedResponder final : public Responder {
 public:
  SharedResponder(std::shared_ptr<MdnsResponder> r, std::uint64_t owner) : r_(std::move(r)), owner_(owner) {}
  ~SharedResponder() override { shutdown(); }
  std::expected<void, std::string> register_service(const ServiceRecord& record) override {
    if (done_) return std::unexpected(std::string("responder is shut down"));
    return r_->register_owned(record, owner_);
  }
  std::expected<std::shared_future<void>, std::string> unregister_service(const std::string& name) override {
    if (done_) return std::unexpected(std::string("responder is shut down"));
    return r_->unregister_owned(name, owner_);
  }
  void shutdown() override {
    if (done_.exchange(true)) return;
    r_->withdraw_owner(owner_);
  }

 private:
  std::shared_ptr<MdnsResponder> r_;
  std::uint64_t owner_;
  std::atomic<bool> done_{false};
};

}  // namespace

MdnsRegistrar::~MdnsRegistrar() = default;

std::expected<std::shared_ptr<MdnsResponder>, std::string> MdnsRegistrar::responder() {
  std::lock_guard lock(m_);
  if (!responder_) {
    auto r = MdnsResponder::start(options_);
    if (!r) return std::unexpected(r.error());
    responder_ = std::move(*r);
    // A conflict can rename a host: the Host rule of our servers asks for the names in use.
    common::set_published_names([weak = std::weak_ptr<MdnsResponder>(responder_)] {
      auto r = weak.lock();
      return r ? r->host_names() : std::vector<std::string>();
    });
    std::lock_guard g(g_process_mutex);
    g_process = responder_;
  }
  return responder_;
}

std::expected<std::unique_ptr<Responder>, std::string> MdnsRegistrar::create_responder() {
  auto r = responder();
  if (!r) return std::unexpected(r.error());
  static std::atomic<std::uint64_t> next_owner{1};
  return std::make_unique<SharedResponder>(std::move(*r), next_owner++);
}

std::expected<std::shared_ptr<MdnsResponder>, std::string> process_responder() {
  {
    std::lock_guard g(g_process_mutex);
    if (auto r = g_process.lock()) return r;
  }
  return MdnsResponder::start();
}

}  // namespace discovery::mdns
