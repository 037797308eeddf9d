// The credential plug-in against a real secret service: gnome-keyring in a
// private D-Bus session on a temporary HOME. The password round-trips and is
// found in no file under HOME; with no secret service every call fails, and
// on a bus that never answers every call ends at its time-out.
#include "shell/plugins/credential.hpp"

#include "tests/support/process_threads.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace shell::plugins;
using nlohmann::json;

namespace {

struct Answer {
  bool ok = false;
  json value;
};

Answer call(CredentialPlugin& plugin, const std::string& cmd, json args) {
  std::promise<Answer> p;
  auto f = p.get_future();
  shell::Responder responder([&p](bool ok, std::string payload) { p.set_value({ok, json::parse(payload)}); });
  EXPECT_TRUE(plugin.handle(cmd, {"plugin:credential|" + cmd, std::move(args), "main", "corvel://localhost/"}, responder));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// Files under dir whose bytes contain needle.
std::vector<fs::path> files_containing(const fs::path& dir, const std::string& needle) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(needle) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

const char* secret() { return std::getenv("QV_TEST_SECRET"); }

constexpr std::string_view kCallThread = "secret-call";

TEST(Keyring, PasswordsRoundTripAndStayOutOfFiles) {
  shell::Runtime runtime(2);
  CredentialPlugin plugin(&runtime);
  const json who = {{"service", "tv.brellin.tessaly.cast.pc.webdav"}, {"account", "webdav_history:192.168.1.20:5990"}};

  auto missing = call(plugin, "get", who);
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_TRUE(missing.value.is_null());

  auto args = who;
  args["password"] = secret();
  auto set = call(plugin, "set", args);
  ASSERT_TRUE(set.ok) << set.value;
  auto got = call(plugin, "get", who);
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value, secret());

  // Another account of the same service is a different entry.
  auto other = call(plugin, "get", {{"service", who["service"]}, {"account", "file_transfer_saved_devices:x"}});
  EXPECT_TRUE(other.value.is_null());

  args["password"] = std::string(secret()) + "-changed";
  ASSERT_TRUE(call(plugin, "set", args).ok);
  EXPECT_EQ(call(plugin, "get", who).value, std::string(secret()) + "-changed");

  EXPECT_TRUE(files_containing(std::getenv("HOME"), secret()).empty());

  EXPECT_EQ(call(plugin, "delete", who).value, true);
  EXPECT_EQ(call(plugin, "delete", who).value, false);
  EXPECT_TRUE(call(plugin, "get", who).value.is_null());

  EXPECT_FALSE(call(plugin, "set", {{"service", "s"}, {"account", "a"}}).ok);  // no password
  EXPECT_FALSE(call(plugin, "get", {{"service", ""}, {"account", "a"}}).ok);
}

TEST(NoService, EveryCallFailsClearly) {
  CredentialPlugin plugin(nullptr);
  for (const char* cmd : {"get", "set", "delete"}) {
    auto r = call(plugin, cmd, {{"service", "s"}, {"account", "a"}, {"password", secret()}});
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("secret service unavailable: ")) << r.value;
  }
  EXPECT_TRUE(files_containing(std::getenv("HOME"), secret()).empty());
}

// A session bus that takes the connection and never says a word: the D-Bus
// handshake waits for ever.
TEST(SilentBus, CallsEndAtTheirTimeOut) {
  credential::set_call_timeout(std::chrono::milliseconds(500));
  const auto t0 = std::chrono::steady_clock::now();
  auto first = credential::get("s", "a");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "secret service unavailable: no answer within 500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // While that call still waits, the next ones fail at once, through the plug-in too.
  CredentialPlugin plugin(nullptr);
  for (const char* cmd : {"get", "set", "delete"}) {
    const auto t1 = std::chrono::steady_clock::now();
    auto r = call(plugin, cmd, {{"service", "s"}, {"account", "a"}, {"password", secret()}});
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("secret service unavailable: ")) << r.value;
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5)) << cmd;
  }
  EXPECT_TRUE(files_containing(std::getenv("HOME"), secret()).empty());
}

// Quit cancels the calls in flight and waits a short while for them: a
// caller still waiting gets its answer at once, no thread of a call is left,
// and no call starts after. (The last of this bus's tests: the store is
// closed for good.)
TEST(SilentBus, QuitEndsTheCallsInFlight) {
  credential::set_call_timeout(std::chrono::seconds(20));
  // The calls the test before left past their time-out end by their cancel.
  EXPECT_EQ(test_support::threads_settled_at(0, std::chrono::seconds(5), kCallThread), 0u);
  auto waiting = std::async(std::launch::async, [] { return credential::get("s", "a"); });
  for (int i = 0; i < 200 && test_support::threads_named(kCallThread) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(test_support::threads_named(kCallThread), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(credential::end_calls(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("secret service unavailable: ")) << answer.error();
  EXPECT_EQ(test_support::threads_settled_at(0, std::chrono::seconds(5), kCallThread), 0u)
      << "a call's thread outlived the quit";

  const auto t1 = std::chrono::steady_clock::now();
  auto late = credential::get("s", "a");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "secret service unavailable: the application is quitting");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
}

int run_child(const std::function<void()>& prepare) {
  pid_t pid = ::fork();
  if (pid == 0) {
    prepare();
    std::_Exit(RUN_ALL_TESTS());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("QV_KEYRING_SESSION")) {
    ::testing::GTEST_FLAG(filter) = "Keyring.*";
    return RUN_ALL_TESTS();
  }
  // Outer run: a temporary HOME and a fresh secret, then the two children.
  const auto home = fs::temp_directory_path() / ("qv-keyring-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  std::random_device rd;
  const std::string pw = "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QV_TEST_SECRET", pw.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
    ::unsetenv(v);

  int no_service = run_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::testing::GTEST_FLAG(filter) = "NoService.*";
  });

  int silent_bus = run_child([&] {
    const auto path = home / "silent-bus";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
      std::_Exit(3);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::testing::GTEST_FLAG(filter) = "SilentBus.*";
  });

  int keyring = 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QV_KEYRING_SESSION", "1", 1);
    // The daemon that --unlock starts claims the secret service's bus name only after the
    // command has returned. A call before that makes the bus start a second daemon, which
    // reads the keyring the first is still writing and finds no collection: wait for the name.
    const std::string script =
        "printf %s unlock-" + std::to_string(::getpid()) +
        " | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 96; i=0; "
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; do "
        "i=$((i+1)); [ $i -le 600 ] || { echo 'the keyring daemon never took the bus name' >&2; exit 97; }; "
        "sleep 0.05; done; "
        // The daemon writes and removes its files as it ends, after the session's end
        // reached it: end it here and wait, so the folder is final when the caller reads it.
        "kpid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}'); "
        "\"$0\"; rc=$?; "
        "if [ -n \"$kpid\" ]; then kill \"$kpid\" 2>/dev/null; i=0; "
        "while kill -0 \"$kpid\" 2>/dev/null && [ $i -le 200 ]; do i=$((i+1)); sleep 0.05; done; fi; "
        "exit $rc";
    ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), argv[0], nullptr);
    std::perror("dbus-run-session");
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  keyring = WIFEXITED(status) ? WEXITSTATUS(status) : 128;

  // After the session ended (the daemon has written its files): still nowhere.
  auto leaked = files_containing(home, pw);
  for (const auto& f : leaked) std::fprintf(stderr, "password found in %s\n", f.c_str());
  fs::remove_all(home, ec);
  return no_service || silent_bus || keyring || !leaked.empty() ? 1 : 0;
}
