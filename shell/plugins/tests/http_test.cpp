// The HTTP plug-in against a loopback server of our own: requests inside the
// allow-list go out (off the calling thread), everything else is refused
// before a byte is sent; redirects are not followed; a request can be cancelled.
#include "common/base64.hpp"
#include "shell/plugins/http_plugin.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace shell::plugins;
using nlohmann::json;

namespace {

// Answers each request by its path; records what it received.
class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<http::request<http::string_body>> received() {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard lock(m_);
        received_.push_back(req);
      }
      http::response<http::string_body> res{http::status::ok, 11};
      std::string target(req.target());
      if (target.starts_with("/nevaroapi/api/plugin/v1/appVer/latestRedirect")) {
        res.result(http::status::found);
        res.set(http::field::location, "http://127.0.0.1:1/elsewhere");
      } else if (target.starts_with("/nevaroapi/api/plugin/v1/appVer/latestSlow")) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
      res.set("X-Echo-Method", std::string(req.method_string()));
      res.body() = req.body().empty() ? std::string(R"({"code":0,"data":{"versionName":"1.5.0"}})") : req.body();
      res.prepare_payload();
      http::write(s, res, ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<http::request<http::string_body>> received_;
};

struct HttpAnswer {
  bool ok = false;
  json value;
  std::thread::id thread;
};

HttpAnswer call(HttpPlugin& plugin, const std::string& cmd, json args) {
  std::promise<HttpAnswer> p;
  auto f = p.get_future();
  shell::Responder responder([&p](bool ok, std::string payload) {
    p.set_value({ok, json::parse(payload), std::this_thread::get_id()});
  });
  EXPECT_TRUE(plugin.handle(cmd, {"plugin:http|" + cmd, std::move(args), "main", "corvel://localhost/"}, responder));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
  return f.get();
}

class Http : public ::testing::Test {
 protected:
  shell::Runtime runtime_{2};
  LoopbackServer server_;
  std::string base_ = "http://127.0.0.1:" + std::to_string(server_.port());
  HttpPlugin plugin_{grants::http_allow_list("", "127.0.0.1:" + std::to_string(server_.port())), &runtime_};

  HttpAnswer fetch(json config) { return call(plugin_, "fetch", {{"clientConfig", std::move(config)}}); }
};

TEST_F(Http, AnAllowedRequestGoesOutOffTheCallingThread) {
  const auto url = base_ + "/nevaroapi/api/plugin/v1/appVer/latest?packageName=tv.brellin.tessaly.cast.pc&os=mac_intel&channel=official";
  auto rid = fetch({{"method", "GET"}, {"url", url}, {"headers", json::array({json::array({"Accept", "application/json"})})}});
  ASSERT_TRUE(rid.ok) << rid.value;
  auto sent = call(plugin_, "fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_NE(sent.thread, std::this_thread::get_id());
  EXPECT_EQ(sent.value["status"], 200);
  EXPECT_EQ(sent.value["statusText"], "OK");
  EXPECT_EQ(sent.value["url"], url);
  EXPECT_TRUE(std::any_of(sent.value["headers"].begin(), sent.value["headers"].end(),
                          [](const json& h) { return h == json({"X-Echo-Method", "GET"}); }));
  auto body = call(plugin_, "fetch_read_body", {{"rid", sent.value["rid"]}});
  ASSERT_TRUE(body.ok);
  EXPECT_EQ(*common::base64::decode(body.value.get<std::string>()), R"({"code":0,"data":{"versionName":"1.5.0"}})");
  EXPECT_FALSE(call(plugin_, "fetch_read_body", {{"rid", sent.value["rid"]}}).ok);  // read once

  auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target(), url.substr(base_.size()));
  EXPECT_EQ(received[0][http::field::accept], "application/json");
}

TEST_F(Http, PostsCarryTheirBody) {
  auto rid = fetch({{"method", "POST"},
                    {"url", base_ + "/nevaroapi/api/plugin/v1/appVer/latest"},
                    {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                    {"data", common::base64::encode(R"({"a":"中"})")}});
  ASSERT_TRUE(rid.ok);
  auto sent = call(plugin_, "fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.value;
  auto body = call(plugin_, "fetch_read_body", {{"rid", sent.value["rid"]}});
  EXPECT_EQ(*common::base64::decode(body.value.get<std::string>()), R"({"a":"中"})");
  ASSERT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(server_.received()[0].method(), http::verb::post);
}

TEST_F(Http, AddressesOutsideTheListAndBadRequestsSendNothing) {
  const std::string port = std::to_string(server_.port());
  for (std::string url : {"https://127.0.0.1:" + port + "/nevaroapi/api/plugin/v1/appVer/latest",
                          base_ + "/nevaroapi/api/superc/vendrix/x", base_ + "/other",
                          "http://localhost:" + port + "/nevaroapi/api/plugin/v1/appVer/latest",
                          base_ + "/nevaroapi/api/plugin/v1/appVer/latest/../../../../x"}) {
    auto r = fetch({{"url", url}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value, "url not allowed on the configured scope: " + url);
  }
  const auto ok_url = base_ + "/nevaroapi/api/plugin/v1/appVer/latest";
  EXPECT_FALSE(fetch({{"url", ok_url}, {"headers", json::array({json::array({"X-A", "1\r\nX-Injected: 2"})})}}).ok);
  EXPECT_FALSE(fetch({{"url", ok_url}, {"method", "GET /x HTTP/1.1\r\n"}}).ok);
  EXPECT_FALSE(fetch({{"url", ok_url}, {"data", "not base64!"}}).ok);
  EXPECT_FALSE(fetch({{"url", ok_url}, {"headers", "Accept: */*"}}).ok);
  EXPECT_FALSE(fetch(json::object()).ok);
  EXPECT_FALSE(call(plugin_, "fetch_send", {{"rid", 12345}}).ok);
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(Http, RedirectsAreNotFollowedAndRequestsCanBeCancelled) {
  auto rid = fetch({{"url", base_ + "/nevaroapi/api/plugin/v1/appVer/latestRedirect"}});
  auto sent = call(plugin_, "fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_EQ(sent.value["status"], 302);
  EXPECT_EQ(server_.received().size(), 1u);

  auto slow = fetch({{"url", base_ + "/nevaroapi/api/plugin/v1/appVer/latestSlow"}});
  std::promise<HttpAnswer> p;
  auto f = p.get_future();
  shell::Responder responder([&p](bool ok, std::string payload) { p.set_value({ok, json::parse(payload), {}}); });
  plugin_.handle("fetch_send", {"plugin:http|fetch_send", {{"rid", slow.value}}, "main", ""}, responder);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(call(plugin_, "fetch_cancel", {{"rid", slow.value}}).ok);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto answer = f.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Request canceled");
}

}  // namespace
