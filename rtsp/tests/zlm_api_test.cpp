// The media server's API answers as the client reads them, the RTSP path
// names it asks about, and the debug snapshot's reading of the same answers.
#include "rtsp/debug_snapshot.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/zlm_api.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

namespace {

std::string http(const std::string& status, const std::string& body) {
  return status + "\r\nContent-Type: application/json\r\n\r\n" + body;
}
const std::string kPath = "/index/api/getMediaList?secret=7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18&schema=rtsp";

}  // namespace

TEST(ZlmApi, ResponsesCountOnlyARealOkWithCodeZero) {
  struct Case {
    std::string response, error;  // empty error: success
  } cases[] = {
      {http("HTTP/1.1 200 OK", R"({"code":0,"data":[]})"), ""},
      {http("HTTP/1.0 200", R"({"code":0})"), ""},
      {http("HTTP/1.1 404 Not Found", "{}"), "unexpected http status: HTTP/1.1 404 Not Found"},
      // "200" elsewhere in the line is no success.
      {http("HTTP/1.1 500 200 broken", "{}"), "unexpected http status: HTTP/1.1 500 200 broken"},
      {http("HTTP/1.1 2000 OK", "{}"), "unexpected http status: HTTP/1.1 2000 OK"},
      {"HTTP/1.1 200 OK\r\n", "invalid http response"},
      {http("HTTP/1.1 200 OK", R"({"code":-100,"msg":"secret is missing or incorrect"})"),
       "zlm api /index/api/getMediaList?secret=***&schema=rtsp failed with code -100: secret is missing or incorrect"},
      {http("HTTP/1.1 200 OK", R"({"msg":5})"),
       "zlm api /index/api/getMediaList?secret=***&schema=rtsp failed with code -1: unknown zlm api error"},
      {http("HTTP/1.1 200 OK", R"({"code":1.0})"),
       "zlm api /index/api/getMediaList?secret=***&schema=rtsp failed with code -1: unknown zlm api error"},
  };
  for (const auto& c : cases) {
    auto r = rtsp::detail::parse_api_response(c.response, kPath);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.response << " -> " << r.error();
    else
      EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.response;
  }
  auto bad = rtsp::detail::parse_api_response(http("HTTP/1.1 200 OK", "{nope"), kPath);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid json response from 127.0.0.1:39345/index/api/getMediaList?secret=***&"))
      << bad.error();
  EXPECT_EQ(bad.error().find("7e0d2a94"), std::string::npos);
}

TEST(ZlmApi, PathNamesAppStreamAndEncodedValues) {
  using rtsp::extract_rtsp_path_name;
  EXPECT_EQ(extract_rtsp_path_name("rtsp://127.0.0.1:8554/live/test"), "live/test");
  EXPECT_EQ(extract_rtsp_path_name("rtsp://127.0.0.1:8554/live/test/"), "live/test");
  EXPECT_EQ(extract_rtsp_path_name("rtsp://127.0.0.1:8554/live/a/b"), "live/a/b");
  EXPECT_EQ(extract_rtsp_path_name("rtsp://127.0.0.1:8554"), std::nullopt);
  EXPECT_EQ(extract_rtsp_path_name("rtsp://127.0.0.1:8554/"), std::nullopt);
  EXPECT_EQ(extract_rtsp_path_name("live/test"), std::nullopt);
  EXPECT_EQ(rtsp::split_app_stream("live"), std::nullopt);
  EXPECT_EQ(rtsp::split_app_stream("live/a/b"), (std::pair<std::string, std::string>{"live", "a/b"}));

  auto bad_url = rtsp::count_rtsp_player_sessions("rtsp://127.0.0.1:8554/");
  EXPECT_EQ(bad_url.error(), "invalid rtsp url: rtsp://127.0.0.1:8554/");
  auto bad_path = rtsp::is_rtsp_stream_published("rtsp://127.0.0.1:8554/live");
  EXPECT_EQ(bad_path.error(), "invalid rtsp path: live");

  // A stream name cannot add a parameter of its own to the request.
  const auto p = rtsp::media_list_path(std::pair<std::string, std::string>{"live", "x&secret=0&a b/c"});
  EXPECT_TRUE(p.ends_with("&schema=rtsp&app=live&stream=x%26secret%3D0%26a%20b%2Fc")) << p;
  EXPECT_EQ(rtsp::mask_secret(p).find(rtsp::zlm_api_secret()), std::string::npos);
}

namespace {

// Answers by request kind; records what was asked.
struct FakeApi {
  std::map<std::string, std::expected<nlohmann::json, std::string>> answers;  // "list" / "players"
  std::vector<std::string> asked;
  rtsp::ApiGet get() {
    return [this](const std::string& p) -> std::expected<nlohmann::json, std::string> {
      asked.push_back(p);
      const auto& a = answers.at(p.find("getMediaPlayerList") != std::string::npos ? "players" : "list");
      return a;
    };
  }
};

}  // namespace

TEST(DebugSnapshot, ObservationOfStreamsAndPlayers) {
  FakeApi api;
  api.answers["list"] = nlohmann::json::parse(R"({"code":0,"data":[
      {"app":"live","stream":"other","vhost":"","readerCount":0},
      {"app":"live","stream":"test","schema":"rtsp","readerCount":1,"bytesSpeed":2.5,"originTypeStr":"rtsp_push",
       "tracks":[{"codec_id_name":"H264"},{"codec_type":0},{}]}]})");
  api.answers["players"] = nlohmann::json::parse(R"({"code":0,"data":[
      {"identifier":"7","peer_ip":"192.168.1.20","peer_port":50000,"typeid":"RtspSession"},
      {"peer_ip":"10.0.0.2","peer_port":"9","local_ip":"127.0.0.1","local_port":8554}]})");
  auto o = rtsp::detail::observe_media_server(std::string("live/test"), api.get());
  ASSERT_TRUE(o.metrics_available);
  ASSERT_EQ(o.path_readers.size(), 2u);
  EXPECT_EQ(o.path_readers[0].vhost, "__defaultVhost__");
  EXPECT_EQ(o.path_readers[1].tracks, (std::vector<std::string>{"H264", "0", ""}));
  ASSERT_EQ(o.rtsp_sessions.size(), 2u);
  EXPECT_EQ(o.rtsp_sessions[0].remote_addr, "192.168.1.20:50000");
  EXPECT_EQ(o.rtsp_sessions[0].local_addr, std::nullopt);
  EXPECT_EQ(o.rtsp_sessions[1].remote_addr, "10.0.0.2");  // a port given as text is left out
  EXPECT_EQ(o.rtsp_sessions[1].local_addr, "127.0.0.1:8554");
  EXPECT_EQ(o.note, std::nullopt);
  EXPECT_EQ(o.matching_metric_lines,
            (std::vector<std::string>{
                "zlm:getMediaList matched_streams=2",
                "zlm:media path=live/other readerCount=0 totalReaderCount=0 bytesSpeed=0 originType=",
                "zlm:media path=live/test readerCount=1 totalReaderCount=1 bytesSpeed=2.5 originType=rtsp_push",
                "zlm:getMediaPlayerList path=live/test players=2",
                "zlm:player path=live/test remote=192.168.1.20:50000 local= typeid=RtspSession",
                "zlm:player path=live/test remote=10.0.0.2 local=127.0.0.1:8554 typeid="}));
  ASSERT_EQ(api.asked.size(), 2u);
  EXPECT_NE(api.asked[0].find("&app=live&stream=test"), std::string::npos);
  EXPECT_NE(api.asked[1].find("&vhost=__defaultVhost__&app=live&stream=test"), std::string::npos) << api.asked[1];
  EXPECT_EQ(rtsp::to_json(o.rtsp_sessions[0])["count"].dump(), "1.0");

  // No match, no players, a failed list.
  auto none = rtsp::detail::observe_media_server(std::string("live/absent"), api.get());
  EXPECT_EQ(none.note, "ZLMediaKit API is reachable, but no RTSP stream matched the active path live/absent");
  api.answers["players"] = nlohmann::json::parse(R"({"code":0,"data":[]})");
  auto empty = rtsp::detail::observe_media_server(std::nullopt, api.get());
  EXPECT_EQ(empty.note,
            "ZLMediaKit API is reachable and stream live/other is online, but no active player sessions were reported");
  api.answers["list"] = std::unexpected(std::string("connect 127.0.0.1:39345 failed: Connection refused (os error 111)"));
  auto down = rtsp::detail::observe_media_server(std::nullopt, api.get());
  EXPECT_FALSE(down.metrics_available);
  EXPECT_EQ(down.note, "connect 127.0.0.1:39345 failed: Connection refused (os error 111)");
  EXPECT_TRUE(down.matching_metric_lines.empty());
}

TEST(DebugSnapshot, ActiveSessionPathAndFiles) {
  EXPECT_EQ(rtsp::detail::active_path_of({"old url= rtsp://127.0.0.1:8554/live/test", "new url=nothing-here"}),
            "live/test");
  EXPECT_EQ(rtsp::detail::plain_number(1.0), "1");
  EXPECT_EQ(rtsp::detail::plain_number(1e20), "100000000000000000000");
  const auto t = rtsp::detail::rfc3339_utc_now();
  EXPECT_TRUE(t.ends_with("+00:00")) << t;

  rtsp_test::FakeHost host;
  auto& s = *host.streaming;
  (*s.sender_state_history.lock())->push_back({3, "streaming", "a", std::nullopt, std::nullopt, false});
  (*s.sender_state_history.lock())->push_back({5, "streaming", "a", std::nullopt, std::nullopt, false});
  publisher::legacy_rtsp::RtspRuntimeStatsEvent stats;  // the figures are optional
  stats.session_id = 7;
  stats.phase = "streaming";
  stats.backend = "a";
  (*s.runtime_stats_history.lock())->push_back(stats);
  for (auto [id, stage, status] : {std::tuple<std::uint64_t, const char*, const char*>{0, "preflight", "passed"},
                                   {4, "sender", "running"},
                                   {5, "sender", "passed"}}) {
    publisher::legacy_rtsp::RtspStartupStageEvent e;  // no detail, no error
    e.session_id = id;
    e.stage = stage;
    e.status = status;
    e.backend = "x";
    e.summary = "s";
    (*s.startup_stage_history.lock())->push_back(e);
  }
  auto snap = rtsp::build_rtsp_debug_export_snapshot(
      s, [](const std::string&) -> std::expected<nlohmann::json, std::string> { return std::unexpected(std::string("down")); });
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->active_session_id, 5u);
  EXPECT_EQ(snap->current_sender_state->session_id, 5u);
  ASSERT_EQ(snap->startup_stages.size(), 2u);
  EXPECT_EQ(snap->startup_stages[1].session_id, 5u);
  EXPECT_EQ(snap->current_runtime_stats->session_id, 7u);  // none of session 5: the last one

  // The files land in the folder; neither carries the API secret.
  test_support::TempDir dir("rtsp-snapshot");
  rtsp::auto_export_rtsp_debug_snapshot_in(host, dir.path / "logs");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "logs")) {
    ++files;
    std::ifstream in(e.path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find(rtsp::zlm_api_secret()), std::string::npos) << e.path();
    EXPECT_TRUE(nlohmann::json::accept(text));
    EXPECT_NE(text.back(), '\n');
  }
  EXPECT_EQ(files, 2);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "logs" / "rtsp_debug_snapshot_latest.json"));
  auto no_dir = rtsp::export_rtsp_debug_snapshot_to_path(host, dir.path / "missing" / "x.json");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("Failed to write RTSP debug snapshot ")) << no_dir.error();
}
