#include "discovery/tv_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace discovery {
namespace {

using Json = nlohmann::json;

SendCommandParams params(std::string name, Json data) {
  return {"192.168.1.30", 52358, std::move(name), std::move(data)};
}

TEST(TvCommandEnvelope, ExactBytes) {
  struct Case {
    const char* what;
    std::string event_name;
    std::string event_data;  // as the page sends it
    std::string payload;
  };
  const Case cases[] = {
      {"the event name wins over an action member", "start_nv",
       R"({"pkg":"com.example.tv","action":"ignored"})",
       R"({"data":{"action":"start_nv","pkg":"com.example.tv"},"device":"device","from":"pc_cast","type":2})"},
      {"close with empty data", "nv_cmd", "{}",
       R"({"data":{"action":"nv_cmd"},"device":"device","from":"pc_cast","type":2})"},
      {"members sorted at every level, types kept", "start_nv",
       R"({"zeta":{"y":1,"b":[3,{"k2":0,"k1":null}]},"url":"webrtc","beta":true,"alpha":1.5,"n":-7})",
       R"({"data":{"action":"start_nv","alpha":1.5,"beta":true,"n":-7,"url":"webrtc",)"
       R"("zeta":{"b":[3,{"k1":null,"k2":0}],"y":1}},"device":"device","from":"pc_cast","type":2})"},
      {"text is escaped as JSON and kept as UTF-8", "nv_cmd", R"({"intention":"nv_close","name":"青禾\"PC\"\n"})",
       R"({"data":{"action":"nv_cmd","intention":"nv_close","name":"青禾\"PC\"\n"},"device":"device",)"
       R"("from":"pc_cast","type":2})"},
      {"data that is not an object is left out: null", "x", "null",
       R"({"data":{"action":"x"},"device":"device","from":"pc_cast","type":2})"},
      {"an array", "x", R"([{"action":"y"}])", R"({"data":{"action":"x"},"device":"device","from":"pc_cast","type":2})"},
      {"a text", "x", R"("s")", R"({"data":{"action":"x"},"device":"device","from":"pc_cast","type":2})"},
      {"a number", "x", "5", R"({"data":{"action":"x"},"device":"device","from":"pc_cast","type":2})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_envelope(params(c.event_name, Json::parse(c.event_data))), c.payload) << c.what;
}

TEST(SendCommandParamsReader, FourFieldsStrictly) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"device_ip":"10.0.0.2","device_port":52358,"event_name":"start_nv","event_data":{}})", ""},
      {R"({"device_ip":"10.0.0.2","device_port":0,"event_name":"a","event_data":null,"action":"x","from":"y",)"
       R"("device_id":"z"})",
       ""},
      {R"({"device_ip":"10.0.0.2","device_port":65535,"event_name":"a","event_data":[1]})", ""},
      {R"(["10.0.0.2",52359,"nv_cmd",{"intention":"nv_close"}])", ""},
      {R"({"device_port":52358,"event_name":"a","event_data":{}})", "missing field `device_ip`"},
      {R"({"device_ip":"10.0.0.2","event_name":"a","event_data":{}})", "missing field `device_port`"},
      {R"({"device_ip":"10.0.0.2","device_port":1,"event_name":"a"})", "missing field `event_data`"},
      {R"({"device_ip":"10.0.0.2","device_port":70000,"event_name":"a","event_data":{}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"device_ip":"10.0.0.2","device_port":-1,"event_name":"a","event_data":{}})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"device_ip":"10.0.0.2","device_port":"52358","event_name":"a","event_data":{}})",
       R"(invalid type: string "52358", expected u16)"},
      {R"({"device_ip":"10.0.0.2","device_port":52358.0,"event_name":"a","event_data":{}})",
       "invalid type: floating point `52358.0`, expected u16"},
      {R"({"device_ip":7,"device_port":1,"event_name":"a","event_data":{}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"device_ip":"x","device_port":1,"event_name":null,"event_data":{}})",
       "invalid type: null, expected a string"},
      {R"(["10.0.0.2",52359,"nv_cmd"])", "invalid length 3, expected struct SendCommandParams with 4 elements"},
      {R"("10.0.0.2")", R"(invalid type: string "10.0.0.2", expected struct SendCommandParams)"},
  };
  for (const auto& c : cases) {
    auto r = read_send_command_params(Json::parse(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(check_send_command_params(Json::parse(c.input)).has_value(), c.error.empty());
  }
  auto r = read_send_command_params(Json::parse(R"(["10.0.0.2",52359,"nv_cmd",{"intention":"nv_close"}])"));
  EXPECT_EQ(r->device_port, 52359);
  EXPECT_EQ(r->event_data, Json({{"intention", "nv_close"}}));
}

TEST(SendCommandParamsReader, DebugForm) {
  EXPECT_EQ(debug_form({"10.0.0.2", 52358, "start_nv", Json::parse(R"({"pkg":"a\"b"})")}),
            R"(SendCommandParams { device_ip: "10.0.0.2", device_port: 52358, event_name: "start_nv", )"
            R"(event_data: {"pkg":"a\"b"} })");
}

// Loopback only: the datagram as a listener receives it, one per call.
TEST(SendTvCommand, OneDatagramToTheNamedPort) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  SendCommandParams p{"127.0.0.1", listener.local_endpoint().port(), "nv_cmd", Json{{"intention", "nv_close"}}};
  auto sent = asio::co_spawn(io, send_tv_command(p), asio::use_future);
  io.run();
  ASSERT_TRUE(sent.get());
  char buf[2048];
  asio::ip::udp::endpoint from;
  const auto n = listener.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n),
            R"({"data":{"action":"nv_cmd","intention":"nv_close"},"device":"device","from":"pc_cast","type":2})");
  EXPECT_NE(from.port(), listener.local_endpoint().port());
  listener.non_blocking(true);
  boost::system::error_code ec;
  listener.receive_from(asio::buffer(buf), from, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);

}

}  // namespace
}  // namespace discovery
