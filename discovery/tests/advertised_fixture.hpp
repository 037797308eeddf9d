#pragma once
// Shared by the advertised-service tests: a registrar that records what the
// service asks of its responders, captured log lines, a runtime on two
// threads and a plain HTTP GET.
#include "common/log.hpp"
#include "discovery/advertised_service.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaly_service::testing {

namespace asio = boost::asio;
using discovery::mdns::Responder;
using discovery::mdns::ServiceRecord;

struct Call {
  int responder;      // index of the responder, in creation order
  std::string what;   // "register", "unregister", "shutdown"
  std::string name;   // full name of the record
  std::uint16_t port = 0;
};

struct RecordingRegistrar : discovery::mdns::Registrar {
  std::mutex m;
  std::vector<Call> calls;
  std::vector<ServiceRecord> registered;
  int created = 0;
  std::atomic<bool> fail_create{false}, fail_register{false}, fail_unregister{false}, silent_goodbye{false};
  std::vector<std::shared_ptr<std::promise<void>>> pending;  // goodbyes never reported

  struct Resp : Responder {
    Resp(RecordingRegistrar* r, int i) : reg(r), index(i) {}
    RecordingRegistrar* reg;
    int index;
    std::expected<void, std::string> register_service(const ServiceRecord& rec) override {
      std::lock_guard l(reg->m);
      if (reg->fail_register) return std::unexpected(std::string("refused"));
      reg->calls.push_back({index, "register", rec.instance_name + "." + rec.service_type, rec.port});
      reg->registered.push_back(rec);
      return {};
    }
    std::expected<std::shared_future<void>, std::string> unregister_service(const std::string& name) override {
      std::lock_guard l(reg->m);
      if (reg->fail_unregister) return std::unexpected(std::string("no such record"));
      reg->calls.push_back({index, "unregister", name});
      auto p = std::make_shared<std::promise<void>>();
      if (reg->silent_goodbye)
        reg->pending.push_back(p);
      else
        p->set_value();
      return p->get_future().share();
    }
    void shutdown() override {
      std::lock_guard l(reg->m);
      reg->calls.push_back({index, "shutdown", ""});
    }
  };

  std::expected<std::unique_ptr<Responder>, std::string> create_responder() override {
    std::lock_guard l(m);
    if (fail_create) return std::unexpected(std::string("no socket"));
    return std::make_unique<Resp>(this, created++);
  }
  std::vector<Call> snapshot() {
    std::lock_guard l(m);
    return calls;
  }
  std::vector<std::string> whats() {
    std::vector<std::string> out;
    for (auto& c : snapshot()) out.push_back(std::to_string(c.responder) + ":" + c.what);
    return out;
  }
};

using test_support::LogCapture;

// A runtime of two worker threads, as the application has.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct HttpReply {
  bool connected = false;
  std::string status_line, headers, body;
};

// One GET with "Connection: close", read to the end.
inline HttpReply http_get(const std::string& host, std::uint16_t port, const std::string& target) {
  HttpReply r;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(host), port}, ec);
  if (ec) return r;
  r.connected = true;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  const auto eol = all.find("\r\n");
  const auto head_end = all.find("\r\n\r\n");
  if (eol == std::string::npos || head_end == std::string::npos) return r;
  r.status_line = all.substr(0, eol);
  r.headers = all.substr(eol + 2, head_end - eol - 2);
  r.body = all.substr(head_end + 4);
  return r;
}

}  // namespace tessaly_service::testing
