// Inside the lab only: while the signalling relay, the two WebDAV servers and
// the advertised service's manifest server listen on the LAN, the programs the
// application starts (the opener's xdg-open, a network tool) get
// standard input, output and error and nothing else: none of them can keep a
// listener bound after the application has gone.
#include "core/tests/fake_host.hpp"
#include "discovery/advertised_service.hpp"
#include "discovery/mdns_responder.hpp"
#include "discovery/signaling.hpp"
#include "files/media_server.hpp"
#include "files/tests/memory_credentials.hpp"
#include "platform/opener.hpp"
#include "platform/network_tools.hpp"
#include "tests/support/file_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <class A>
auto run(core::fakes::FakeHost& host, A&& aw) {
  return asio::co_spawn(host.executor(), std::forward<A>(aw), asio::use_future).get();
}

// The TCP ports this process listens on: its socket descriptors matched with
// the kernel's table of listening sockets.
std::set<unsigned> own_listening_ports() {
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<unsigned> ports;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// The report lines of the fake opener, once `count` of them are there.
std::vector<std::string> report_lines(const fs::path& report, std::size_t count) {
  std::vector<std::string> lines;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    lines.clear();
    std::ifstream in(report);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(20ms);
  }
  return lines;
}

TEST(ChildDescriptorsLab, ProgramsStartedWhileTheServersListenGetOnlyTheStandardStreams) {
  if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs the lab (scripts/test)";
  const std::string self = env("NETLAB_SELF_IP");
  char tmpl[] = "/tmp/qv-child-fds-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);

  // The fake xdg-open first on PATH.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::create_symlink(env("QV_FD_REPORTER"), bin / "xdg-open");
  const fs::path report = home / "report.txt";
  ::setenv("QV_FD_REPORT", report.c_str(), 1);
  ::setenv("PATH", (bin.string() + ":" + env("PATH")).c_str(), 1);

  core::fakes::FakeHost host;
  files::set_listen_address("0.0.0.0");
  files::set_credential_store(std::make_shared<files::testing::MemoryCredentials>());
  discovery::mdns::set_registrar(
      std::make_shared<discovery::mdns::MdnsRegistrar>(discovery::mdns::ResponderOptions{.interface_address = self}));

  auto relay = signaling::start_relay(host.executor(), "0.0.0.0", 0);
  ASSERT_TRUE(relay) << relay.error();
  const fs::path share = home / "share";
  test_support::write_file(share / "a.txt", "a");
  auto media = run(host, files::start_media_server(host, host.state<files::MediaServerState>(),
                                                           share.string(), 0, std::nullopt, std::nullopt));
  ASSERT_TRUE(media) << media.error();
  auto transfer = run(host, files::ensure_transfer_server_started(
                                host, host.state<files::TransferServerState>()));
  ASSERT_TRUE(transfer) << transfer.error();
  auto service = std::make_shared<tessaly_service::TessalyServiceState>();
  service->hooks.registrar = [self] {
    return std::make_shared<discovery::mdns::MdnsRegistrar>(discovery::mdns::ResponderOptions{.interface_address = self});
  };
  auto started = run(host, tessaly_service::start_service(service, host.executor(), {}));
  ASSERT_TRUE(started) << started.error();

  const auto listening = own_listening_ports();
  EXPECT_GE(listening.size(), 4u);
  EXPECT_TRUE(listening.contains(*relay));
  {
    std::lock_guard l(service->http_port_mutex);
    EXPECT_TRUE(listening.contains(service->http_port.value()));
  }

  ASSERT_TRUE(platform::open_path((home / "share/a.txt").string()));
  // A tool run to its end (the network tools' way), its output captured.
  const auto tool = platform::run_tool({"xdg-open", "tool"});
  ASSERT_TRUE(tool.result) << tool.error;
  const auto lines = report_lines(report, 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    std::istringstream in(line.substr(line.find(": ") + 2));
    std::vector<int> fds;
    for (std::string item; in >> item;) fds.push_back(std::stoi(item.substr(0, item.find('='))));
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << line;
    // Standard input is /dev/null; output and errors are the test's own.
    EXPECT_NE(line.find(" 0=/dev/null "), std::string::npos) << line;
  }

  tessaly_service::stop_service(*service);
  (void)run(host, host.state<files::MediaServerState>().stop());
  (void)run(host, host.state<files::TransferServerState>().stop());
  discovery::mdns::set_registrar(nullptr);
  files::set_credential_store(nullptr);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
