// The feedback uploads against a feedback service of our own on loopback
// (tests/feedback_service), speaking the save request and the multipart upload.
#include "diagnostics/feedback.hpp"
#include "diagnostics/session.hpp"

#include "core/lifecycle.hpp"
#include "core/tests/fake_host.hpp"
#include "shell/plugins/http_client.hpp"

#include "temp_home.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/time_factor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using diagnostics::testing::TempHome;
using nlohmann::json;
using namespace std::chrono_literals;

pid_t g_service = -1;
int g_port = 0;

std::string service_url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(g_port) + path; }

json service(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
  shell::plugins::http::Request r;
  r.method = method;
  r.url = service_url(path);
  if (body) {
    r.body = body->dump();
    r.headers = {{"Content-Type", "application/json"}};
  }
  std::atomic<bool> no{false};
  auto out = shell::plugins::http::perform(r, no);
  EXPECT_TRUE(out) << out.error();
  return out ? json::parse(out->body) : json();
}

void answer(int save_status, const std::string& save_body, int upload_status = 200,
            const std::string& upload_body = R"({"success":true,"code":200,"result":"https://logs.example/1.zip"})",
            int save_delay_ms = 0) {
  service("POST", "/__control",
          json{{"save", {{"status", save_status}, {"body", save_body}, {"delay_ms", save_delay_ms}}},
               {"upload", {{"status", upload_status}, {"body", upload_body}}}});
}

class Feedback : public TempHome {
 public:
  static void SetUpTestSuite() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    g_service = ::fork();
    if (g_service == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      ::dup2(out[1], 1);
      const std::string script = std::string(std::getenv("QV_SOURCE_DIR")) + "/tests/feedback_service/fake_feedback_service.py";
      ::execl(script.c_str(), script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    ASSERT_EQ(std::fscanf(f, "PORT %d", &g_port), 1);
    std::fclose(f);
    // Read once by the deployment settings, before any upload.
    ::setenv("QV_FEEDBACK_BASE_URL", service_url("/nevaroapi").c_str(), 1);
    ::setenv("QV_FEEDBACK_API_KEY", "QK4TWM2H", 1);
    ::setenv("QV_FEEDBACK_SECRET_KEY", "4b7e0c2a9d13f8e65a0b7c3d2e1f9a86", 1);
  }
  static void TearDownTestSuite() {
    if (g_service > 0) {
      ::kill(g_service, SIGTERM);
      ::waitpid(g_service, nullptr, 0);
    }
  }

 protected:
  void SetUp() override {
    TempHome::SetUp();
    tmp = root / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    write(log_dir / "青禾投屏.log", "[2026-12-14][11:36:48][INFO][quorvane_desktop] hello\n");
    for (auto v : {"APP_VERSION_CODE", "APP_DYNAMIC_CODE", "BUILD_CHANNEL"}) ::unsetenv(v);
    diagnostics::set_feedback_adapter_source({});
    answer(200, R"({"code":0,"message":"ok","data":{"feedbackId":4242}})");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    TempHome::TearDown();
  }

  std::future<common::Outcome> start(boost::asio::awaitable<common::Outcome> op) {
    return boost::asio::co_spawn(host.executor(), std::move(op), boost::asio::use_future);
  }
  // An answer within a generous limit. A hang fails the case with a message
  // instead of running into the program's limit; the operation still runs
  // against the fixture then, so the program ends at once.
  static common::Outcome answer_of(std::future<common::Outcome> f) {
    const auto limit = test_support::scaled(120s);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the operation gave no answer within "
                    << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
      std::fflush(stdout);
      std::_Exit(1);
    }
    return f.get();
  }
  common::Outcome upload() { return answer_of(start(diagnostics::upload_feedback_logs(host, state))); }
  json requests() { return service("GET", "/__requests"); }
  bool temp_is_empty() { return fs::is_empty(tmp); }

  core::fakes::FakeHost host;
  diagnostics::FeedbackLogUploadState state;
  fs::path tmp;
};

TEST_F(Feedback, SaveThenUploadWithTheRequestsAsTheServiceExpects) {
  diagnostics::set_feedback_adapter_source([] {
    return std::vector<diagnostics::FeedbackAdapter>{
        {"virtual", "00:00:00:00:00:00"}, {"ethernet", " A4:83:E7:01:02:0F "}, {"wifi", "a4:83:e7:aa:bb:cc"}};
  });
  ::setenv("BUILD_CHANNEL", "beta", 1);
  auto r = upload();
  ASSERT_TRUE(r) << r.error();
  const auto file_name = (*r)["file_name"].get<std::string>();
  EXPECT_TRUE(std::regex_match(file_name, std::regex(R"(quorvane_feedback_logs_\d{8}_\d{6}_\d{3}_\d+\.zip)"))) << file_name;
  EXPECT_EQ((*r)["feedback_id"], 4242);
  EXPECT_EQ((*r)["log_url"], "https://logs.example/1.zip");

  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "save");
  EXPECT_EQ(got[0]["content_type"], "application/json");
  char host_name[256] = {};
  ::gethostname(host_name, sizeof host_name - 1);
  const std::string expected =
      R"({"developer":{"apikey":"QK4TWM2H","secretkey":"4b7e0c2a9d13f8e65a0b7c3d2e1f9a86",)"
      R"("packagename":"tv.brellin.tessaly.cast.pc","vername":"1.4.523","vercode":14523,"dynamicCode":"14523"},)"
      R"("user":{"userToken":"","nickname":"","appId":"a483e701020f"},)"
      R"("device":{"mac":"A4:83:E7:01:02:0F","dnum":"PC_A483E701020F","model":"Desktop-macos","brand":"PC",)"
      R"("nvMac":"A4:83:E7:01:02:0F","nvWifiMac":"a4:83:e7:aa:bb:cc","androidId":")" + std::string(host_name) +
      R"("},"param":{"channelCode":"beta"},"nvApp":{"packageName":"tv.brellin.tessaly.cast.pc","versionName":"1.4.523"},"data":4})";
  EXPECT_EQ(got[0]["raw"], expected);

  EXPECT_EQ(got[1]["kind"], "upload");
  EXPECT_TRUE(got[1]["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  const auto& form = got[1]["form"];
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0]["name"], "feedbackId");
  EXPECT_EQ(form[0]["value"], "4242");
  EXPECT_EQ(form[1]["name"], "fileName");
  EXPECT_EQ(form[1]["value"], file_name);
  EXPECT_EQ(form[2]["name"], "file");
  EXPECT_EQ(form[2]["filename"], file_name);
  EXPECT_EQ(form[2]["content_type"], "application/zip");
  EXPECT_EQ(form[2]["zip_ok"], true);
  const auto names = form[2]["zip_names"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(names.begin(), names.end(), "青禾投屏.log"), names.end());

  EXPECT_TRUE(temp_is_empty());
  EXPECT_EQ(state.cancel, nullptr);
  const auto prefix = "[Feedback][Upload][session:" + diagnostics::app_session_id() + "] ";
  EXPECT_EQ(logged_with(prefix + "starting type_id=4 file_name=" + file_name).size(), 1u);
  EXPECT_EQ(logged_with(prefix + "success type_id=4 feedback_id=4242 file_name=" + file_name +
                        " log_url=https://logs.example/1.zip")
                .size(),
            1u);
  // The secret never reaches the log.
  for (const auto& l : logged()) EXPECT_EQ(l.message.find("4b7e0c2a9d13f8e65a0b7c3d2e1f9a86"), std::string::npos);
}

TEST_F(Feedback, EachAnswerGivesItsText) {
  const std::string long_body(1000, 'x');
  const struct {
    int save_status;
    std::string save_body;
    int upload_status;
    std::string upload_body;
    std::string expected;  // "" : success
    bool prefix_only = false;
  } cases[] = {
      {200, R"({"code":0,"data":{}})", 200, "", "反馈接口未返回 feedbackId"},
      {200, R"({"code":0,"data":null})", 200, "", "反馈接口未返回 feedbackId"},
      {200, R"({"code":0})", 200, "", "反馈接口未返回 feedbackId"},
      {200, R"({"code":0,"data":{"feedbackId":null}})", 200, "", "反馈接口未返回 feedbackId"},
      {200, R"({"code":1})", 200, "", "保存反馈信息失败，code=1"},
      {200, R"({"code":1,"message":""})", 200, "", ""},
      {200, R"({"code":7,"message":"签名错误"})", 200, "", "签名错误"},
      {200, R"({"code":"0"})", 200, "", "解析反馈保存响应失败: ", true},
      {200, "not json", 200, "", "解析反馈保存响应失败: ", true},
      {200, R"({"code":0,"code":0})", 200, "", "解析反馈保存响应失败: ", true},
      {200, R"({"code":0,"data":{"feedbackId":1}} trailing)", 200, "", "解析反馈保存响应失败: ", true},
      {500, long_body, 200, "", "保存反馈信息失败: HTTP 500 Internal Server Error " + std::string(300, 'x') + "..."},
      {502, "   \n ", 200, "", "保存反馈信息失败: HTTP 502 Bad Gateway "},
      {200, R"({"code":0,"data":{"feedbackId":1}})", 200, R"({"success":true,"code":0})", "上传日志失败，code=0"},
      {200, R"({"code":0,"data":{"feedbackId":1}})", 200, R"({"code":200})", "解析日志上传响应失败: ", true},
      {200, R"({"code":0,"data":{"feedbackId":1}})", 200, R"({"success":false,"code":200,"message":"quota"})", "quota"},
      {200, R"({"code":0,"data":{"feedbackId":1}})", 404, "no such", "上传日志失败: HTTP 404 Not Found no such"},
  };
  for (const auto& c : cases) {
    answer(c.save_status, c.save_body, c.upload_status, c.upload_body);
    auto r = upload();
    ASSERT_FALSE(r) << c.save_body << " / " << c.upload_body;
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
      const auto& whole = c.expected.starts_with("解析反馈") ? c.save_body : c.upload_body;
      EXPECT_TRUE(r.error().ends_with(" " + whole)) << r.error();  // the whole body, not cut
      EXPECT_GT(r.error().size(), c.expected.size() + whole.size() + 1) << r.error();  // and the reader's reason
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.save_body << " / " << c.upload_body;
    }
    // The save cases fail before any upload request.
    EXPECT_EQ(requests().size(), c.upload_body.empty() ? 1u : 2u) << c.save_body;
    EXPECT_TRUE(temp_is_empty()) << c.save_body;
    EXPECT_EQ(state.cancel, nullptr);
  }
  const auto warn = logged_with("] failed type_id=4 file_name=");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn[0].level, common::logging::Level::Warn);
  EXPECT_NE(warn[0].message.find(" error=反馈接口未返回 feedbackId"), std::string::npos);

  // Answers that succeed: no result URL, and a negative id travels with its sign.
  answer(200, R"({"code":0,"data":{"feedbackId":-5}})", 200, R"({"success":true,"code":200,"result":null})");
  auto ok = upload();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["log_url"], "");
  EXPECT_EQ((*ok)["feedback_id"], -5);
  EXPECT_EQ(requests()[1]["form"][0]["value"], "-5");
}

TEST_F(Feedback, CancelDuringASlowSaveEndsAtOnceWithoutUpload) {
  answer(200, R"({"code":0,"data":{"feedbackId":9}})", 200, R"({"success":true,"code":200})", 1500);
  auto pending = start(diagnostics::upload_feedback_logs(host, state));
  for (int i = 0; i < 200 && requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests().size(), 1u);

  // A second upload meanwhile is refused at once and leaves the first alone.
  auto busy = answer_of(start(diagnostics::upload_feedback_logs(host, state)));
  EXPECT_EQ(busy, common::Outcome(std::unexpected(std::string("当前已有日志上传任务进行中"))));
  auto crash = start(diagnostics::auto_upload_crash_logs(host, state));
  write(log_dir / "panic_latest.json", R"({"message":"m"})");
  EXPECT_EQ(answer_of(start(diagnostics::auto_upload_crash_logs(host, state))),
            common::Outcome(std::unexpected(std::string("当前已有日志上传任务进行中"))));
  (void)answer_of(std::move(crash));
  std::filesystem::remove(log_dir / "panic_latest.json");

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(diagnostics::cancel_feedback_log_upload(state), common::Outcome(nullptr));
  auto r = answer_of(std::move(pending));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r, common::Outcome(std::unexpected(std::string("已取消上传日志"))));
  EXPECT_LT(took, 1000ms);  // well before the slow answer (2 s), with room for a loaded machine
  EXPECT_TRUE(temp_is_empty());
  EXPECT_EQ(state.cancel, nullptr);
  std::this_thread::sleep_for(1700ms);  // past the slow answer: still no upload request
  EXPECT_EQ(requests().size(), 1u);

  // A cancel with nothing running changes nothing; the next upload has a fresh flag.
  EXPECT_EQ(diagnostics::cancel_feedback_log_upload(state), common::Outcome(nullptr));
  answer(200, R"({"code":0,"data":{"feedbackId":9}})");
  EXPECT_TRUE(upload());
}

// The upload awaited by a coroutine that is cancelled while a step runs off
// its thread (a race against a timer): each ends with the cancel text or its
// answer, the steps are abandoned, and the next upload starts afresh.
TEST_F(Feedback, AnUploadWhoseAwaiterIsCancelledMidStepEndsCleanly) {
  answer(200, R"({"code":0,"data":{"feedbackId":9}})", 200, R"({"success":true,"code":200})", 40);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ms(0, 60);
  int cut = 0;
  for (int round = 0; round < 40; ++round) {
    auto raced = boost::asio::co_spawn(
        boost::asio::make_strand(host.executor()),
        [](core::fakes::FakeHost& host, diagnostics::FeedbackLogUploadState& state,
           std::chrono::milliseconds after) -> boost::asio::awaitable<common::Outcome> {
          using namespace boost::asio::experimental::awaitable_operators;
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, after);
          auto r = co_await (diagnostics::upload_feedback_logs(host, state) || t.async_wait(boost::asio::use_awaitable));
          if (r.index() == 0) co_return std::get<0>(std::move(r));
          co_return common::Outcome(std::unexpected(std::string("cut")));
        }(host, state, std::chrono::milliseconds(ms(rng))),
        boost::asio::use_future);
    auto r = answer_of(std::move(raced));
    if (!r && r.error() == "cut") ++cut;
    EXPECT_EQ(state.cancel, nullptr) << "round " << round;
  }
  EXPECT_GT(cut, 0);
  EXPECT_FALSE(fs::exists(log_dir / "panic_latest.json"));  // a cancelled wait is no fault
  EXPECT_TRUE(temp_is_empty());
  answer(200, R"({"code":0,"data":{"feedbackId":9}})");
  EXPECT_TRUE(upload());
}

// Quit cancels an upload that waits on the service and waits for it to end:
// its archive is gone and the slot is free before the exit goes on.
TEST_F(Feedback, QuitCancelsTheUploadAndRemovesItsArchive) {
  answer(200, R"({"code":0,"data":{"feedbackId":9}})", 200, R"({"success":true,"code":200})", 3000);
  auto& shared = host.state<diagnostics::FeedbackLogUploadState>();
  auto pending = start(diagnostics::upload_feedback_logs(host, shared));
  for (int i = 0; i < 3000 && requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests().size(), 1u);

  core::on_exit(host);
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.cancel, nullptr);
  }
  EXPECT_TRUE(temp_is_empty());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get(), common::Outcome(std::unexpected(std::string("已取消上传日志"))));
}

// The transfer that quit cancels ran on the runtime's blocking pool, whose
// end waits for it: once the runtime is gone, no thread of the upload is left.
TEST_F(Feedback, QuitLeavesNoTransferThreadBehindTheRuntime) {
  answer(200, R"({"code":0,"data":{"feedbackId":9}})", 200, R"({"success":true,"code":200})", 3000);
  const auto before = test_support::threads_of_this_process();
  {
    core::fakes::FakeHost quitting{2};
    auto& shared = quitting.state<diagnostics::FeedbackLogUploadState>();
    auto pending = boost::asio::co_spawn(quitting.executor(), diagnostics::upload_feedback_logs(quitting, shared),
                                         boost::asio::use_future);
    for (int i = 0; i < 3000 && requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests().size(), 1u);
    core::on_exit(quitting);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get(), common::Outcome(std::unexpected(std::string("已取消上传日志"))));
  }
  EXPECT_EQ(test_support::threads_settled_at(before), before) << "a thread of the upload outlived the runtime";
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Feedback, CrashUploadNeedsEvidence) {
  write(log_dir / "last_abnormal_exit.json", R"({"detected_at":"2026-12-14T09:00:00+08:00"})");
  auto none = answer_of(start(diagnostics::auto_upload_crash_logs(host, state)));
  EXPECT_EQ(none, common::Outcome(std::unexpected(std::string("当前没有真实崩溃证据（panic/dump），跳过自动上传"))));
  EXPECT_TRUE(requests().empty());
  auto line = logged_with("[Feedback][CrashAutoUpload]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].message, "[Feedback][CrashAutoUpload][session:" + diagnostics::app_session_id() +
                                 "] requested type_id=101 has_abnormal_exit=true has_dump=false has_panic=false "
                                 "has_crash_evidence=false detected_at=2026-12-14T09:00:00+08:00 report_path=" +
                                 (log_dir / "last_abnormal_exit.json").string() + " dump_file=-");

  fs::remove(log_dir / "last_abnormal_exit.json");
  write(log_dir / "panic_latest.json", R"({"message":"boom"})");
  auto sent = answer_of(start(diagnostics::auto_upload_crash_logs(host, state)));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(json::parse(requests()[0]["raw"].get<std::string>())["data"] == 101);
  EXPECT_NE(logged_with("detected_at=- report_path=- dump_file=-").size(), 0u);
}

TEST_F(Feedback, MirrorFailureContextIsStoredThenUploaded) {
  const json context = {{"protocol", "webrtc"}, {"stage", "ice"}, {"error", "timeout"}, {"triggered_at", "t0"}};
  auto r = answer_of(start(diagnostics::auto_upload_mirror_failure_logs(host, state, context)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(log_dir / "mirror_failure_auto_upload_latest.json"),
            "{\n  \"protocol\": \"webrtc\",\n  \"transport\": null,\n  \"stage\": \"ice\",\n  \"reason\": null,\n"
            "  \"error\": \"timeout\",\n  \"attempt_id\": null,\n  \"device_name\": null,\n  \"device_ip\": null,\n"
            "  \"source_id\": null,\n  \"triggered_at\": \"t0\"\n}");
  const auto got = requests();
  EXPECT_TRUE(json::parse(got[0]["raw"].get<std::string>())["data"] == 100);
  const auto names = got[1]["form"][2]["zip_names"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(names.begin(), names.end(), "mirror_failure_auto_upload_latest.json"), names.end());
  const auto prefix = "[Feedback][AutoUpload][session:" + diagnostics::app_session_id() + "] ";
  EXPECT_EQ(logged_with(prefix + "requested type_id=100 protocol=webrtc transport=- stage=ice reason=- attempt_id=- "
                                 "device_name=- device_ip=- source_id=- triggered_at=t0")
                .size(),
            1u);
  EXPECT_EQ(logged_with(prefix + "Mirror failure context persisted stage=ice attempt_id=-").size(), 1u);
  EXPECT_TRUE(logged_with("timeout").empty());  // the error text is stored, not logged
}

TEST(MirrorFailureContext, ReaderOfTheArgument) {
  const json full = json::array({"rtsp", "tcp", "publish", "r", "e", "a1", "TV", "10.0.0.2", "s1", "t"});
  auto array = diagnostics::read_mirror_failure_context(full);
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->device_ip, "10.0.0.2");
  const std::pair<json, std::string> bad[] = {
      {{{"protocol", "p"}, {"stage", "s"}, {"triggered_at", "t"}}, "missing field `error`"},
      {{{"protocol", "p"}, {"stage", "s"}, {"error", 1}, {"triggered_at", "t"}}, "invalid type"},
      {{{"protocol", "p"}, {"stage", "s"}, {"error", nullptr}, {"triggered_at", "t"}}, "invalid type: null"},
      {json::array({"only", "three", "values"}), "invalid length 3"},
      {"text", "invalid type"},
  };
  for (const auto& [value, text] : bad) {
    auto r = diagnostics::read_mirror_failure_context(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
  }
  json extra = {{"protocol", "p"}, {"stage", "s"}, {"error", "e"}, {"triggered_at", "t"}, {"more", 1}, {"reason", nullptr}};
  EXPECT_TRUE(diagnostics::read_mirror_failure_context(extra));
}

TEST(FeedbackValues, SettingsAndTheSecretsTransport) {
  using S = diagnostics::FeedbackSettings;
  const std::pair<S, bool> cases[] = {
      {{"", "K", "S"}, false},
      {{"https://feedback.example/nevaroapi", "", "S"}, false},
      {{"https://feedback.example/nevaroapi", "K", "S"}, true},
      {{"http://feedback.example/nevaroapi", "K", "S"}, false},
      {{"http://192.168.1.9/nevaroapi", "K", "S"}, false},
      {{"http://127.0.0.1:8080/nevaroapi", "K", "S"}, true},
      {{"http://[::1]:8080/nevaroapi", "K", "S"}, true},
      {{"ftp://127.0.0.1/nevaroapi", "K", "S"}, false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(diagnostics::check_feedback_settings(s).has_value(), ok) << s.base_url;
  // Unset: a sentence for the person, not the setting names.
  EXPECT_EQ(diagnostics::check_feedback_settings({}).error(), diagnostics::kFeedbackUnsetText);
}

TEST(FeedbackValues, DeviceBlock) {
  using A = diagnostics::FeedbackAdapter;
  auto none = diagnostics::collect_feedback_device_info({}, std::nullopt, std::nullopt);
  EXPECT_EQ(diagnostics::normalize_feedback_mac(none.primary_mac), "00:00:00:00:00:00");
  EXPECT_EQ(diagnostics::normalize_feedback_mac(none.wired_mac), "00:00:00:00:00:00");
  EXPECT_EQ(none.host_name, "desktop");
  EXPECT_EQ(diagnostics::feedback_device_key(none), "desktop");

  auto lookup = diagnostics::collect_feedback_device_info({}, "00:11:22:AA:BB:CC", "  my-mac  ");
  EXPECT_EQ(lookup.primary_mac, "00:11:22:AA:BB:CC");
  EXPECT_EQ(lookup.host_name, "  my-mac  ");
  EXPECT_EQ(diagnostics::feedback_device_key(lookup), "001122aabbcc");

  auto wired_no_mac = diagnostics::collect_feedback_device_info({A{"ethernet", ""}}, "00:11:22:AA:BB:CC", "h");
  EXPECT_EQ(wired_no_mac.primary_mac, "");  // the wired MAC wins over the lookup even when empty
  EXPECT_EQ(diagnostics::normalize_feedback_mac(wired_no_mac.primary_mac), "00:00:00:00:00:00");
  EXPECT_EQ(diagnostics::feedback_device_key(wired_no_mac), "desktop");

  auto wifi_only = diagnostics::collect_feedback_device_info({A{"wifi", "AA:BB"}, A{"Ethernet", "CC"}}, std::nullopt,
                                                             "\xff");
  EXPECT_EQ(wifi_only.primary_mac, "AA:BB");
  EXPECT_EQ(wifi_only.wired_mac, std::nullopt);  // the type must be exactly "ethernet"
  EXPECT_EQ(wifi_only.host_name, "desktop");
  EXPECT_EQ(diagnostics::normalize_feedback_mac(std::string(" \t")), "00:00:00:00:00:00");
  EXPECT_EQ(diagnostics::normalize_feedback_mac(std::string(" aa-bb ")), "aa-bb");
}

TEST(FeedbackValues, CodesAndCuts) {
  const std::pair<const char*, std::int64_t> codes[] = {
      {nullptr, 14523}, {"", 14523}, {"  ", 14523}, {"77", 77}, {"+77", 77}, {"-5", 201}, {"abc", 201}};
  for (const auto& [env, code] : codes) {
    if (env) ::setenv("APP_VERSION_CODE", env, 1);
    else ::unsetenv("APP_VERSION_CODE");
    EXPECT_EQ(diagnostics::feedback_version_code("2.0.1-beta.3"), code) << (env ? env : "<unset>");
  }
  ::unsetenv("APP_VERSION_CODE");
  ::setenv("APP_DYNAMIC_CODE", " d7 ", 1);
  EXPECT_EQ(diagnostics::feedback_dynamic_code("1.4.523"), "d7");
  ::unsetenv("APP_DYNAMIC_CODE");
  EXPECT_EQ(diagnostics::feedback_dynamic_code("1.4.523"), "14523");

  EXPECT_EQ(diagnostics::truncate_feedback_error_body("  short  "), "short");
  EXPECT_EQ(diagnostics::truncate_feedback_error_body(std::string(300, 'a')), std::string(300, 'a'));
  // A character across the 300th byte is not split.
  const std::string wide = std::string(299, 'a') + "青" + "tail";
  const auto cut = diagnostics::truncate_feedback_error_body(wide);
  EXPECT_EQ(cut, std::string(299, 'a') + "...");
}

}  // namespace
