#include "console/adb.hpp"
#include "console/connect.hpp"
#include "diagnostics/session.hpp"

#include "console/tests/support.hpp"

#include <map>

using namespace console;
using namespace console::testing;
using common::logging::Level;
using Json = nlohmann::json;

namespace {

const std::string kPrefix = "[ADB Sidecar][session:" + diagnostics::app_session_id() + "] ";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> messages(LogCapture& log) {
  std::vector<std::string> out;
  for (auto& r : log.records()) {
    EXPECT_EQ(r.target, "quorvane_desktop");
    out.push_back(std::string(r.level == Level::Warn ? "W " : "I ") + r.message);
  }
  return out;
}

}  // namespace

TEST(Locator, ChainOfCandidates) {
  const auto dir = make_temp_dir("loc");
  fs::create_directories(dir / "sdk/platform-tools");
  write_file(dir / "sdk/platform-tools/adb", "");
  write_file(dir / "sidecar-adb", "");
  fs::create_directories(dir / "a-folder");
  const std::string sdk = (dir / "sdk").string();
  const std::optional<fs::path> no_sidecar;
  struct Case {
    const char* what;
    std::optional<fs::path> sidecar;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"sidecar file present wins over every variable", dir / "sidecar-adb", {{"ADB", sdk + "/platform-tools/adb"}},
       (dir / "sidecar-adb").string()},
      {"missing sidecar falls through", dir / "nothing-here", {{"ANDROID_HOME", sdk}}, sdk + "/platform-tools/adb"},
      {"ADB of blanks is skipped", no_sidecar, {{"ADB", " \t "}, {"ANDROID_SDK_ROOT", sdk}}, sdk + "/platform-tools/adb"},
      {"ADB with a leading blank is tried as written, then the chain goes on", no_sidecar,
       {{"ADB", " " + sdk + "/platform-tools/adb"}, {"ANDROID_SDK_ROOT", sdk}}, sdk + "/platform-tools/adb"},
      {"ANDROID_HOME with a final separator is joined without doubling it", no_sidecar,
       {{"ANDROID_HOME", sdk + "/"}}, sdk + "/platform-tools/adb"},
      {"an existing folder is chosen", no_sidecar, {{"ADB", (dir / "a-folder").string()}, {"ANDROID_HOME", sdk}},
       (dir / "a-folder").string()},
      {"HOME's SDK folder", no_sidecar, {{"HOME", dir.string()}}, "adb"},
      {"value that is not UTF-8 is skipped", no_sidecar, {{"ADB", sdk + "/\xff"}, {"ANDROID_HOME", sdk}},
       sdk + "/platform-tools/adb"},
      {"nothing found: the bare name", no_sidecar, {{"ADB", "/nonexistent/adb"}}, "adb"},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_adb(c.sidecar, env_of(c.env)), c.expected) << c.what;

  fs::create_directories(dir / "Library/Android/sdk/platform-tools");
  write_file(dir / "Library/Android/sdk/platform-tools/adb", "");
  EXPECT_EQ(locate_adb(no_sidecar, env_of({{"HOME", dir.string()}})),
            (dir / "Library/Android/sdk/platform-tools/adb").string());
  fs::remove_all(dir);

  // The sidecar is the "adb" beside the running program.
  EXPECT_EQ(sidecar_adb_path(), fs::read_symlink("/proc/self/exe").parent_path() / "adb");
}

TEST(Summary, OneLineAtMost220BytesPlusDots) {
  const std::string two_byte = "\xC3\xA9";  // é
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty"},
      {"\r\n\n", "empty"},
      {"hello\r\nworld\n", "hello  world"},
      {std::string(220, 'a'), std::string(220, 'a')},
      {std::string(300, 'b'), std::string(220, 'b') + "..."},
      {std::string(219, 'c') + two_byte + "tail", std::string(219, 'c') + "..."},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(summarize_command_output(in), out) << in.substr(0, 20);
}

class AdbCommands : public ::testing::Test {
 protected:
  FakeAdb adb;
  LogCapture log;
};

TEST_F(AdbCommands, ExecutePassesArgumentsAndJudgesByExitCode) {
  adb.scenario({{"rules",
                 {{{"argv", {"devices"}}, {"stdout", "List of devices attached\n127.0.0.1:5555\tdevice\n"},
                   {"stderr", "noise\n"}},
                  {{"argv", {"shell", "echo", "$HOME; id"}}, {"stdout", "out-only"}, {"stderr", "warned"}},
                  {{"argv", {"bad"}}, {"exit", 1}},
                  {{"argv", Json::array()}, {"stderr", "adb: usage"}, {"exit", 1}}}}});

  auto ok = run(execute_adb_command({"devices"}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "List of devices attached\n127.0.0.1:5555\tdevice\n");
  // Output without a final line break is gathered with one.
  EXPECT_EQ(*run(execute_adb_command({"shell", "echo", "$HOME; id"})), "out-only\n");

  auto failed = run(execute_adb_command({"bad"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "");
  auto usage = run(execute_adb_command({}));
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(), "adb: usage\n");

  EXPECT_EQ(adb.calls(), (std::vector<std::vector<std::string>>{
                             {"devices"}, {"shell", "echo", "$HOME; id"}, {"bad"}, {}}));
  EXPECT_EQ(messages(log), (std::vector<std::string>{
                               "I " + kPrefix + "execute command=devices",
                               "I " + kPrefix + "execute ok command=devices stdout=List of devices attached 127.0.0.1:5555\tdevice",
                               "I " + kPrefix + "execute command=shell echo $HOME; id",
                               "I " + kPrefix + "execute ok command=shell echo $HOME; id stdout=out-only",
                               "I " + kPrefix + "execute command=bad",
                               "W " + kPrefix + "execute failed command=bad stderr=empty",
                               "I " + kPrefix + "execute command=",
                               "W " + kPrefix + "execute failed command= stderr=adb: usage",
                           }));
}

TEST_F(AdbCommands, LaunchErrorsCarryTheirPrefix) {
  const auto dir = make_temp_dir("folder");
  ::setenv("ADB", dir.c_str(), 1);  // a folder is chosen, and cannot be started
  auto e = run(execute_adb_command({"devices"}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Failed to execute adb: Permission denied (os error 13)");
  auto i = run(install_apk("127.0.0.1:5555", "/tmp/app.apk"));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), "Failed to execute adb install: Permission denied (os error 13)");

  // No variable, no adb on PATH: the bare name cannot be found.
  const std::string path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::unsetenv("ADB");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("PATH", dir.c_str(), 1);
  auto missing = run(execute_adb_command({"version"}));
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to execute adb: No such file or directory (os error 2)");
  fs::remove_all(dir);
  // Launch errors write no line after the first one of the command.
  for (const auto& m : messages(log)) EXPECT_EQ(m.find("ok"), std::string::npos) << m;
}

TEST_F(AdbCommands, InstallTrimsAndRefusesOptionLookingInput) {
  adb.scenario({{"rules",
                 {{{"argv", {"-s", "127.0.0.1:5555", "install", "-r", "/tmp/a b.apk"}},
                   {"stdout", "Performing Streamed Install\nFailure [INSTALL_FAILED_OLDER_SDK]\n"}},
                  {{"prefix", {"-s", "127.0.0.1:5556"}},
                   {"stderr", "  adb: failed to install: device offline  \n"}, {"exit", 1}}}}});
  // The exit code alone decides, whatever adb printed.
  auto ok = run(install_apk("127.0.0.1:5555", "/tmp/a b.apk"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "Performing Streamed Install\nFailure [INSTALL_FAILED_OLDER_SDK]");
  auto failed = run(install_apk("127.0.0.1:5556", "/tmp/x.apk"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "adb: failed to install: device offline");

  for (auto [dev, apk] : {std::pair{"-d", "/tmp/x.apk"}, std::pair{"127.0.0.1:5555", "--abi=x86"}}) {
    auto refused = run(install_apk(dev, apk));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("must not begin with \"-\""), std::string::npos) << refused.error();
  }
  EXPECT_EQ(adb.calls().size(), 2u);
  const auto m = messages(log);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "I " + kPrefix + "install_apk start device=127.0.0.1:5555 apk=/tmp/a b.apk");
  EXPECT_EQ(m[1], "I " + kPrefix +
                      "install_apk ok device=127.0.0.1:5555 stdout=Performing Streamed Install Failure "
                      "[INSTALL_FAILED_OLDER_SDK]");
  EXPECT_EQ(m[3], "W " + kPrefix + "install_apk failed device=127.0.0.1:5556 stderr=adb: failed to install: device offline");
}

namespace {

using Calls = std::vector<std::vector<std::string>>;
const std::string kTarget = "127.0.0.1:5555";
const std::vector<std::string> kDisconnect{"disconnect", kTarget};
const std::vector<std::string> kConnect{"connect", kTarget};
const std::vector<std::string> kVerify{"-s", kTarget, "shell", "echo", "ok"};
const std::vector<std::string> kKill{"kill-server"};
const std::vector<std::string> kStart{"start-server"};

Json rule(const std::vector<std::string>& argv, std::string out, std::string err, int code, int times = 0) {
  Json r{{"argv", argv}, {"stdout", out}, {"stderr", err}, {"exit", code}};
  if (times) r["times"] = times;
  return r;
}

}  // namespace

TEST_F(AdbCommands, ConnectVerifiesAndRestartsTheServerOnce) {
  const std::string connected = "connected to " + kTarget + "\n";
  const std::string refused = "failed to connect to '" + kTarget + "': Connection refused\n";
  struct Case {
    const char* what;
    Json rules;
    common::Outcome result;
    Calls calls;
  };
  const Case cases[] = {
      {"verified at once",
       {rule(kConnect, connected, "", 0), rule(kVerify, "", "", 0)},
       connected,
       {kDisconnect, kConnect, kVerify}},
      {"already connected, exit code 1 on connect does not decide",
       {rule(kConnect, "already connected to " + kTarget + "\n", "", 1), rule(kVerify, "ok\n", "", 0)},
       "already connected to " + kTarget + "\n",
       {kDisconnect, kConnect, kVerify}},
      {"connect text with both streams comes back whole",
       {rule(kConnect, connected, "* daemon started successfully\n", 0), rule(kVerify, "", "", 0)},
       connected + "* daemon started successfully\n",
       {kDisconnect, kConnect, kVerify}},
      {"unauthorised on verification: no restart",
       {rule(kConnect, connected, "", 0), rule(kVerify, "", "error: device unauthorized.\nThis adb server's...\n", 1)},
       std::unexpected(kUnauthorisedMessage),
       {kDisconnect, kConnect, kVerify}},
      {"connect text itself unauthorised: no verification",
       {rule(kConnect, "failed to authenticate to " + kTarget + ": unauthorized\n", "", 1)},
       std::unexpected(kUnauthorisedMessage),
       {kDisconnect, kConnect}},
      {"refused at connect time for the key (Debian's adb): no restart",
       {rule(kConnect, "failed to authenticate to " + kTarget + "\n", "", 0)},
       std::unexpected(kUnauthorisedMessage),
       {kDisconnect, kConnect}},
      {"refused twice: restart, then the final text with the second code",
       {rule(kConnect, refused, "", 1)},
       std::unexpected("重启ADB服务后仍无法通信 (可能设备离线或网络不可达)。\nADB响应 (Code: 1): " + refused),
       {kDisconnect, kConnect, kKill, kStart, kConnect}},
      {"verification failing, then fine after the restart",
       {rule(kConnect, connected, "", 0), rule(kVerify, "", "error: closed\n", 1, 1), rule(kVerify, "", "", 0)},
       connected,
       {kDisconnect, kConnect, kVerify, kKill, kStart, kConnect, kVerify}},
      {"verification failing twice: its stderr and code",
       {rule(kConnect, connected, "", 0), rule(kVerify, "", "error: device offline\n", 255)},
       std::unexpected("重启ADB服务后仍无法通信 (可能设备离线或网络不可达)。\nADB响应 (Code: 255): error: device offline\n"),
       {kDisconnect, kConnect, kVerify, kKill, kStart, kConnect, kVerify}},
  };
  for (const auto& c : cases) {
    adb.scenario({{"rules", c.rules}, {"default", {{"exit", 0}}}});
    auto r = run(connect_adb("127.0.0.1", 5555));
    EXPECT_EQ(r, c.result) << c.what << ": " << (r ? r->dump() : r.error());
    EXPECT_EQ(adb.calls(), c.calls) << c.what;
  }
}

TEST_F(AdbCommands, ConnectLogLinesAndNotice) {
  adb.scenario({{"rules",
                 {rule(kConnect, "failed to connect\n", "", 1, 1),
                  rule(kConnect, "connected to " + kTarget + "\n", "", 0), rule(kVerify, "", "", 0)}},
                {"default", {{"exit", 0}}}});
  ::testing::internal::CaptureStdout();
  auto r = run(connect_adb("127.0.0.1", 5555));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(out, "[ADB] Connection attempt 1 failed/unstable (Code: 1). Restarting ADB server...\n");
  EXPECT_EQ(messages(log), (std::vector<std::string>{
                               "I " + kPrefix + "connect start target=127.0.0.1:5555",
                               "I " + kPrefix + "connect attempt target=127.0.0.1:5555 exit_code=1 output=failed to connect",
                               "W " + kPrefix + "connect retry target=127.0.0.1:5555 first_code=1 output=failed to connect",
                               "I " + kPrefix + "connect attempt target=127.0.0.1:5555 exit_code=0 output=connected to 127.0.0.1:5555",
                               "I " + kPrefix + "verify target=127.0.0.1:5555 exit_code=0 stderr=",
                               "I " + kPrefix + "connect ok_after_restart target=127.0.0.1:5555 output=connected to 127.0.0.1:5555",
                           }));
}

TEST_F(AdbCommands, ConnectWhenAdbCannotStart) {
  // The verification cannot start: code -1, then the restart branch, whose
  // second connect step cannot start either.
  adb.use_copy();
  adb.scenario({{"rules", {{{"argv", kConnect}, {"stdout", "connected to " + kTarget + "\n"}, {"disable_self", true}}}},
                {"default", {{"exit", 0}}}});
  ::testing::internal::CaptureStdout();
  auto r = run(connect_adb("127.0.0.1", 5555));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to execute adb: Permission denied (os error 13)");
  EXPECT_EQ(out, "[ADB] Connection attempt 1 failed/unstable (Code: -1). Restarting ADB server...\n");
  EXPECT_EQ(adb.calls(), (Calls{kDisconnect, kConnect}));
  const auto m = messages(log);
  ASSERT_EQ(m.size(), 3u);  // no verify line for a verification that never ran
  EXPECT_EQ(m[2], "W " + kPrefix + "connect retry target=127.0.0.1:5555 first_code=-1 output=Permission denied (os error 13)");
}

TEST_F(AdbCommands, ConnectRefusesAnAddressThatReadsAsAnOption) {
  auto r = run(connect_adb("-a", 5555));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid address: it must not begin with \"-\"");
  EXPECT_TRUE(adb.calls().empty());
}
