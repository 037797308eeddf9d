// Inside netlab only: the media-share and file-transfer servers run here on
// "desk" with the real mDNS responder bound to the lab's interface; rclone,
// curl, UDP probes and python3-zeroconf reach them from the peer host.
#include "common/json_text.hpp"
#include "core/tests/fake_host.hpp"
#include "discovery/advertised_service.hpp"
#include "discovery/mdns_responder.hpp"
#include "files/discovery_responder.hpp"
#include "files/media_server.hpp"
#include "files/tests/memory_credentials.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/peer_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

using test_support::PeerProcess;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace files;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string self_ip() { return env("NETLAB_SELF_IP"); }
std::string peer_ip() { return env("NETLAB_PEER_IP"); }
std::string lab_dir() { return env("QV_SOURCE_DIR") + "/files/tests/lab"; }
std::string mdns_peer() { return env("QV_SOURCE_DIR") + "/tests/support/mdns_peer.py"; }

using test_support::read_file;
using test_support::write_file;
// Every regular file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = read_file(it->path());
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Ran {
  int status = -1;  // exit status; -1 when it was killed or did not start
  std::string out, err;
};

// Runs a program to its end (or kills it after `limit`), stdin empty.
Ran run_program(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = !killed && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Ran on_peer(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", env("NETLAB_PEER_NS")});
  return run_program(std::move(argv), limit);
}


// The replies (text, and the address they came from) to each probe, sent
// from the peer in order.
struct Reply {
  std::string from, text;
};
std::vector<std::vector<Reply>> probe_from_peer(std::uint16_t port, const std::vector<std::string>& probes) {
  std::vector<std::string> argv = {"/usr/bin/python3", lab_dir() + "/udp_probe.py", self_ip(), std::to_string(port)};
  argv.insert(argv.end(), probes.begin(), probes.end());
  const Ran r = on_peer(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<Reply>> out(1);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line == "END") {
      out.emplace_back();
    } else if (line.starts_with("REPLY ")) {
      std::istringstream f(line.substr(6));
      std::string from, hex;
      f >> from >> hex;
      out.back().push_back({from, unhex(hex)});
    }
  }
  out.pop_back();
  EXPECT_EQ(out.size(), probes.size()) << r.out;
  return out;
}

// curl from the peer; its "%{http_code}" and exit status.
Ran curl_from_peer(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return on_peer(argv);
}

// Listening TCP sockets of this process, by port (the lab's namespace holds
// only this test, but the check stays with our own descriptors).
std::set<std::uint16_t> own_tcp_listeners() {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (!lec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (st == "0A" && inodes.contains(inode))
        ports.insert(static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

bool tcp_bindable(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind({asio::ip::address_v4::any(), port}, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}
bool udp_bindable(std::uint16_t port) {
  asio::io_context io;
  return bind_discovery_socket(io, port, "0.0.0.0").has_value();
}
std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

std::string host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

using files::testing::MemoryCredentials;

template <class A>
auto run(core::fakes::FakeHost& host, A&& aw) {
  return asio::co_spawn(host.executor(), std::forward<A>(aw), asio::use_future).get();
}

class ServersLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
    char tmpl[] = "/tmp/qv-servers-lab-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    write_file(home_ / "rclone.conf", "");
    ::setenv("RCLONE_CONFIG", (home_ / "rclone.conf").c_str(), 1);
    set_listen_address("0.0.0.0");
    set_credential_store(std::make_shared<MemoryCredentials>());
    discovery::mdns::set_registrar(
        std::make_shared<discovery::mdns::MdnsRegistrar>(discovery::mdns::ResponderOptions{.interface_address = self_ip()}));
  }
  void TearDown() override {
    if (home_.empty()) return;
    (void)run(host, host.state<MediaServerState>().stop());
    (void)run(host, host.state<TransferServerState>().stop());
    discovery::mdns::set_registrar(nullptr);
    set_credential_store(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path data_dir() const { return home_ / ".local/share" / "tv.brellin.tessaly.cast.pc"; }
  fs::path transfer_root() const { return data_dir() / "file-transfer-webdav"; }
  std::string url(std::uint16_t port, const std::string& path = "/") const {
    return "http://" + self_ip() + ":" + std::to_string(port) + path;
  }
  MediaServerState& media() { return host.state<MediaServerState>(); }
  TransferServerState& transfer() { return host.state<TransferServerState>(); }
  json transfer_status_after_start() {
    auto r = run(host, ensure_transfer_server_started(host, transfer()));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::parse(common::json_text_of(*r)) : json();
  }

  fs::path home_;
  core::fakes::FakeHost host;
};

// ---- the media share through rclone ------------------------------------------------------

TEST_F(ServersLab, RcloneListsAndFetchesTheShareWithAndWithoutCredentials) {
  const fs::path share = home_ / "share";
  std::string video(300000, '\0');
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>((i * 131 + 7) % 251);
  write_file(share / "a.txt", "hello\n");
  write_file(share / "sub" / "影片 1.mp4", video);
  write_file(share / "with space #1.txt", "x");
  const std::set<std::string> listing = {"a.txt", "sub/", "sub/影片 1.mp4", "with space #1.txt"};
  const std::string user = "kim", password = "pa:ss wörd";
  // rclone takes passwords in its obscured form.
  auto obscure = [](const std::string& text) {
    const Ran r = run_program({"rclone", "obscure", text});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  const std::string good = ",user=" + user + ",pass=" + obscure(password);
  const std::string wrong = ",user=" + user + ",pass=" + obscure("pa:ss word");
  const std::string other_case = ",user=Kim,pass=" + obscure(password);

  struct Client {
    const char* what;
    std::string options;  // appended to the remote's url
    bool served;
  };
  struct Run {
    std::optional<std::string> username, password;
    std::vector<Client> clients;
  };
  const Run runs[] = {
      {std::nullopt, std::nullopt, {{"anonymous", "", true}}},
      {user, password, {{"right credentials", good, true},
        {"wrong password", wrong, false},
        {"user name in another case", other_case, false},
        {"none", "", false}}},
  };
  int fetch = 0;
  for (const auto& r : runs) {
    // The interface's default port: TCP for WebDAV beside the UDP responder.
    ASSERT_TRUE(eventually([] { return tcp_bindable(kMediaDiscoveryPort); }));
    auto started = run(host, start_media_server(host, media(), share.string(), kMediaDiscoveryPort, r.username, r.password));
    ASSERT_TRUE(started) << started.error();
    for (const auto& c : r.clients) {
      const std::string remote = ":webdav,url='" + url(kMediaDiscoveryPort) + "'" + c.options + ":";
      const std::vector<std::string> limits = {"--retries", "1", "--low-level-retries", "1", "--contimeout", "5s"};
      std::vector<std::string> lsf = {"rclone", "lsf", "-R", remote};
      lsf.insert(lsf.end(), limits.begin(), limits.end());
      const Ran listed = on_peer(lsf);
      if (!c.served) {
        EXPECT_NE(listed.status, 0) << c.what;
        EXPECT_NE(listed.err.find("401"), std::string::npos) << c.what << ": " << listed.err;
        continue;
      }
      ASSERT_EQ(listed.status, 0) << c.what << ": " << listed.err;
      std::set<std::string> got;
      std::istringstream in(listed.out);
      for (std::string line; std::getline(in, line);) got.insert(line);
      EXPECT_EQ(got, listing) << c.what;

      const fs::path dest = home_ / ("fetched-" + std::to_string(++fetch));
      std::vector<std::string> copy = {"rclone", "copy", remote, dest.string()};
      copy.insert(copy.end(), limits.begin(), limits.end());
      const Ran copied = on_peer(copy);
      ASSERT_EQ(copied.status, 0) << c.what << ": " << copied.err;
      EXPECT_EQ(tree(dest), tree(share)) << c.what;
    }
    ASSERT_TRUE(run(host, stop_media_server(media())));
  }
}

// ---- uploads into the file-transfer server -----------------------------------------------

TEST_F(ServersLab, CurlUploadsBecomeRecordsAndEvents) {
  const json status = transfer_status_after_start();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["ip"], self_ip());
  EXPECT_EQ(status["path"], transfer_root().string());
  const auto port = status["port"].get<std::uint16_t>();

  // The hidden messages folder is not made by the start; a sender makes it.
  const Ran mkcol = curl_from_peer({"-X", "MKCOL", url(port, "/nv_files/.qe_text_messages/")});
  ASSERT_EQ(mkcol.out, "201") << mkcol.err;

  struct Upload {
    std::string path;  // as sent
    std::string body;
    std::vector<std::string> headers;
    std::string stored;  // under the root
    std::string target_directory;
    json from_ip, from_id, from_name, from_type;
  };
  const json null;
  const Upload uploads[] = {
      {"/Quorvane_Files/report.txt", "quarterly numbers\n",
       {"x-qrv-sender-ip: " + peer_ip(), "x-qrv-device-id: tv-01", "x-qrv-device-name: Living%20Room",
        "x-qrv-device-type: tv"},
       "Quorvane_Files/report.txt", "/Quorvane_Files", peer_ip(), "tv-01", "Living%20Room", "tv"},
      // The same name again gets a free one beside it.
      {"/Quorvane_Files/report.txt", "a second report", {}, "Quorvane_Files/report (1).txt", "/Quorvane_Files", null,
       null, null, null},
      {"/nv_files/.qe_text_messages/note.txt", "你好", {"x-qrv-device-type: pc"}, ".qe_text_messages/note.txt",
       "/Quorvane_Messages", null, null, null, "pc"},
  };
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  const fs::path records_file = data_dir() / "file-transfer" / "incoming_records.json";
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int n = 0;
  for (const auto& u : uploads) {
    const fs::path body = home_ / ("body-" + std::to_string(n));
    write_file(body, u.body);
    std::vector<std::string> args = {"-T", body.string()};
    for (const auto& h : u.headers) args.insert(args.end(), {"-H", h});
    args.push_back(url(port, u.path));
    const auto before = now_ms();
    const Ran put = curl_from_peer(args);
    const auto after = now_ms();
    ASSERT_EQ(put.out, "201") << u.path << ": " << put.err;
    EXPECT_EQ(read_file(transfer_root() / u.stored), u.body) << u.stored;

    const std::string text = read_file(records_file);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"")) << text;
    EXPECT_TRUE(text.ends_with("\n  }\n]")) << "pretty, with no line break at the end";
    const auto records = ordered_json::parse(text);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(n + 1));
    const auto& rec = records[n];
    std::vector<std::string> keys;
    for (const auto& [k, _] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "fileName", "fileSize", "remotePath", "localFilePath",
                                              "targetDirectory", "receivedAt", "fromIp", "fromDeviceId",
                                              "fromDeviceName", "fromDeviceType", "targetServiceRole", "username"}));
    std::string id_base = u.stored;
    std::replace(id_base.begin(), id_base.end(), '/', '_');
    const std::string id = rec["id"];
    const std::string id_head = id_base + "-" + std::to_string(u.body.size()) + "-";
    ASSERT_TRUE(id.starts_with(id_head)) << id;
    const auto ms = std::stoll(id.substr(id_head.size()));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(rec["fileName"], fs::path(u.stored).filename().string());
    EXPECT_EQ(rec["fileSize"], u.body.size());
    EXPECT_EQ(rec["remotePath"], "/" + u.stored);
    EXPECT_EQ(rec["localFilePath"], (transfer_root() / u.stored).string());
    EXPECT_EQ(rec["targetDirectory"], u.target_directory);
    EXPECT_TRUE(std::regex_match(rec["receivedAt"].get<std::string>(), rfc3339)) << rec["receivedAt"];
    EXPECT_EQ(json(rec["fromIp"]), u.from_ip);
    EXPECT_EQ(json(rec["fromDeviceId"]), u.from_id);
    EXPECT_EQ(json(rec["fromDeviceName"]), u.from_name);
    EXPECT_EQ(json(rec["fromDeviceType"]), u.from_type);
    EXPECT_EQ(rec["targetServiceRole"], "file_transfer");
    EXPECT_EQ(json(rec["username"]), null);

    // The event carries the same record, compact, keys in the same order.
    std::vector<std::string> payloads;
    for (const auto& e : host.events())
      if (e.name == "file-transfer-incoming-received") payloads.push_back(common::json_text_of(e.payload));
    ASSERT_EQ(payloads.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(payloads.back(), rec.dump());
    ++n;
  }
  EXPECT_EQ(read_file(transfer_root() / "Quorvane_Files" / "report.txt"), uploads[0].body) << "not replaced";
}

// ---- discovery probes and mDNS records ---------------------------------------------------

TEST_F(ServersLab, OnlyThisMachinesNamesAreServed) {
  const auto port = transfer_status_after_start()["port"].get<std::uint16_t>();
  const std::string p = ":" + std::to_string(port);
  std::string label = host_name();
  std::replace(label.begin(), label.end(), ' ', '_');
  std::vector<std::pair<std::string, std::string>> hosts = {
      {self_ip() + p, "207"},
      {"Quorvane_FileTransfer_" + label + ".local" + p, "207"},
      {"quorvane_media.local" + p, "207"},
      {"quorvane-" + tessaly_service::sanitize_label(host_name()) + ".local" + p, "207"},
      {"localhost" + p, "207"},
      // A name that a web page made point here (DNS rebinding).
      {"attacker.example" + p, "421"},
      {self_ip() + ".nip.io" + p, "421"},
  };
  if (host_name().find(' ') == std::string::npos) hosts.emplace_back(host_name() + ".local" + p, "207");
  for (const auto& [host, code] : hosts) {
    const Ran r = curl_from_peer({"-X", "PROPFIND", "-H", "Depth: 0", "-H", "Host: " + host, url(port)});
    EXPECT_EQ(r.out, code) << "Host: " << host << " " << r.err;
  }
}

TEST_F(ServersLab, ProbesFromThePeerGetTheExactReplies) {
  ASSERT_TRUE(run(host, start_media_server(host, media(), home_.string(), 0, std::nullopt, std::nullopt)));
  const auto port = transfer_status_after_start()["port"].get<std::uint16_t>();
  const std::string name = host_name();
  const std::string p = std::to_string(port);
  const std::string share_reply =
      R"({"data":{"device_type":"pc","id":"pc-8296","name":")" + name + R"(","platform":"mac","service_role":"share"},"type":1})";
  const std::string transfer_reply = R"({"data":{"device_type":"pc","id":"pc-file-transfer-)" + p + R"(","name":")" + name +
                                     R"(","platform":"mac","service_role":"file_transfer","webdav_port":)" + p +
                                     R"(},"type":1})";
  struct Case {
    std::uint16_t port;
    std::string probe;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {kMediaDiscoveryPort, R"({"type":1})", share_reply},
      {kMediaDiscoveryPort, R"({"type": 1,"from":"tv"})", share_reply},
      {kMediaDiscoveryPort, R"({"type":2})", std::nullopt},
      {kTransferDiscoveryPort, R"({"type":1})", transfer_reply},
      {kTransferDiscoveryPort, R"({"type" : 1})", std::nullopt},
  };
  // A searcher that quits at once: the replies meet closed ports, and the
  // peer's unreachable notices must not end either responder.
  const Ran gone = on_peer({"/usr/bin/python3", "-c",
                            "import socket,sys\nfor p in (8296,8297):\n"
                            " s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.sendto(b'{\"type\":1}',(sys.argv[1],p));s.close()",
                            self_ip()});
  ASSERT_EQ(gone.status, 0) << gone.err;
  std::this_thread::sleep_for(300ms);
  for (const std::uint16_t udp : {kMediaDiscoveryPort, kTransferDiscoveryPort}) {
    std::vector<std::string> probes;
    std::vector<const Case*> mine;
    for (const auto& c : cases)
      if (c.port == udp) {
        probes.push_back(c.probe);
        mine.push_back(&c);
      }
    const auto replies = probe_from_peer(udp, probes);
    ASSERT_EQ(replies.size(), mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (!mine[i]->reply) {
        EXPECT_TRUE(replies[i].empty()) << mine[i]->probe;
        continue;
      }
      ASSERT_EQ(replies[i].size(), 1u) << mine[i]->probe;
      EXPECT_EQ(replies[i][0].from, self_ip() + ":" + std::to_string(udp));
      EXPECT_EQ(replies[i][0].text, *mine[i]->reply);
    }
  }
}

TEST_F(ServersLab, ZeroconfSeesBothRecordsAndTheirGoodbyes) {
  // One browser hears the announcements; one that comes later has to ask.
  PeerProcess early({"/usr/bin/python3", mdns_peer(), "watch", "_webdav._tcp.local.", peer_ip()});
  ASSERT_EQ(early.line(), "WATCHING");
  ASSERT_TRUE(eventually([] { return tcp_bindable(kMediaDiscoveryPort); }));
  ASSERT_TRUE(run(host, start_media_server(host, media(), home_.string(), kMediaDiscoveryPort, std::nullopt, std::nullopt)));
  const auto port = transfer_status_after_start()["port"].get<std::uint16_t>();
  std::string label = host_name();
  std::replace(label.begin(), label.end(), ' ', '_');
  const std::string media_name = "Quorvane_Media._webdav._tcp.local.";
  const std::string transfer_name = "Quorvane_FileTransfer_" + label + "._webdav._tcp.local.";
  const std::set<std::string> expected = {
      "RESOLVED " + media_name + " 8296 Quorvane_Media.local. " + self_ip() +
          R"( {"device_type": "pc", "platform": "mac", "service_role": "share"})",
      "RESOLVED " + transfer_name + " " + std::to_string(port) + " Quorvane_FileTransfer_" + label + ".local. " +
          self_ip() + R"( {"device_type": "pc", "platform": "mac", "service_role": "file_transfer", "webdav_port": ")" +
          std::to_string(port) + "\"}",
  };
  auto resolved = [&](PeerProcess& peer) {
    std::set<std::string> seen;
    while (seen.size() < expected.size()) {
      auto l = peer.line();
      if (!l) break;
      seen.insert(*l);
    }
    return seen;
  };
  EXPECT_EQ(resolved(early), expected);
  std::this_thread::sleep_for(2500ms);  // the announcements are over
  PeerProcess late({"/usr/bin/python3", mdns_peer(), "watch", "_webdav._tcp.local.", peer_ip()});
  ASSERT_EQ(late.line(), "WATCHING");
  EXPECT_EQ(resolved(late), expected);

  ASSERT_TRUE(run(host, stop_media_server(media())));
  EXPECT_EQ(early.line(), "REMOVED " + media_name);
  EXPECT_EQ(late.line(), "REMOVED " + media_name);
  ASSERT_TRUE(run(host, stop_transfer_server(transfer())));
  EXPECT_EQ(early.line(), "REMOVED " + transfer_name);
  EXPECT_EQ(late.line(), "REMOVED " + transfer_name);
}

// The desk's address moves within its subnet: the new one is added, then the
// old one removed (promoted, so the link keeps its routes). Put back on leaving.
class MovedAddress {
 public:
  explicit MovedAddress(std::string to) : to_(std::move(to)) {
    write_file("/proc/sys/net/ipv4/conf/" + env("NETLAB_IFACE") + "/promote_secondaries", "1");
    moved_ = move(self_ip(), to_);
  }
  ~MovedAddress() {
    if (moved_) move(to_, self_ip());
  }
  bool moved() const { return moved_; }

 private:
  static bool move(const std::string& from, const std::string& to) {
    const auto a = run_program({"ip", "addr", "add", to + "/24", "dev", env("NETLAB_IFACE")});
    EXPECT_EQ(a.status, 0) << a.err;
    const auto d = run_program({"ip", "addr", "del", from + "/24", "dev", env("NETLAB_IFACE")});
    EXPECT_EQ(d.status, 0) << d.err;
    return a.status == 0 && d.status == 0;
  }
  std::string to_;
  bool moved_ = false;
};

TEST_F(ServersLab, AnAddressChangeIsPublishedAndTheOldAddressWithdrawn) {
  // As the application sets it up: sent on the link the system chooses, not
  // on an address that is about to go.
  discovery::mdns::set_registrar(std::make_shared<discovery::mdns::MdnsRegistrar>());
  PeerProcess early({"/usr/bin/python3", mdns_peer(), "watch", "_webdav._tcp.local.", peer_ip()});
  ASSERT_EQ(early.line(), "WATCHING");
  ASSERT_TRUE(eventually([] { return tcp_bindable(kMediaDiscoveryPort); }));
  ASSERT_TRUE(run(host, start_media_server(host, media(), home_.string(), kMediaDiscoveryPort, std::nullopt, std::nullopt)));
  const auto port = transfer_status_after_start()["port"].get<std::uint16_t>();
  std::string label = host_name();
  std::replace(label.begin(), label.end(), ' ', '_');
  const std::string media_name = "Quorvane_Media._webdav._tcp.local.";
  const std::string transfer_name = "Quorvane_FileTransfer_" + label + "._webdav._tcp.local.";
  auto resolved_at = [&](const std::string& ip) {
    return std::set<std::string>{
        "RESOLVED " + media_name + " 8296 Quorvane_Media.local. " + ip + " {",
        "RESOLVED " + transfer_name + " " + std::to_string(port) + " Quorvane_FileTransfer_" + label + ".local. " + ip +
            " {",
    };
  };
  // The lines without their TXT part (checked by the test above).
  auto lines_until = [&](PeerProcess& peer, std::size_t count) {
    std::set<std::string> seen;
    while (seen.size() < count) {
      auto l = peer.line(std::chrono::seconds(30));
      if (!l) break;
      const auto brace = l->find(" {");
      seen.insert(brace == std::string::npos ? *l : l->substr(0, brace + 2));
    }
    return seen;
  };
  ASSERT_EQ(lines_until(early, 2), resolved_at(self_ip()));

  const std::string moved_ip = self_ip().substr(0, self_ip().rfind('.')) + ".77";
  MovedAddress address(moved_ip);
  ASSERT_TRUE(address.moved());
  // Goodbyes for the old address, then both records at the new one.
  auto expected = resolved_at(moved_ip);
  expected.insert({"REMOVED " + media_name, "REMOVED " + transfer_name});
  EXPECT_EQ(lines_until(early, 4), expected);
  // What the page reads, and what a browser that starts now finds.
  ASSERT_TRUE(eventually([&] {
    auto s = transfer().status();
    return s && s->ip == moved_ip;
  }));
  auto status = run(host, check_transfer_server_status(transfer()));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(common::json_text_of(*status))["ip"], moved_ip);
  EXPECT_EQ(transfer_status_after_start()["ip"], moved_ip);
  PeerProcess late({"/usr/bin/python3", mdns_peer(), "watch", "_webdav._tcp.local.", peer_ip()});
  ASSERT_EQ(late.line(), "WATCHING");
  EXPECT_EQ(lines_until(late, 2), resolved_at(moved_ip));
  // Nothing more about the old address reaches the first browser.
  EXPECT_EQ(early.line(std::chrono::seconds(3)), std::nullopt);
}

// ---- the receive switch ------------------------------------------------------------------

TEST_F(ServersLab, SwitchingReceiveOffFreesThePortsAndIsRemembered) {
  auto port = transfer_status_after_start()["port"].get<std::uint16_t>();
  EXPECT_EQ(curl_from_peer({"-X", "PROPFIND", "-H", "Depth: 0", url(port)}).out, "207");
  EXPECT_EQ(own_tcp_listeners(), std::set<std::uint16_t>{port});

  ASSERT_TRUE(run(host, set_transfer_receive_enabled(host, transfer(), false)));
  // Free the moment the command returns: no wait here.
  EXPECT_EQ(own_tcp_listeners(), std::set<std::uint16_t>{});
  EXPECT_TRUE(tcp_bindable(port));
  EXPECT_TRUE(udp_bindable(kTransferDiscoveryPort));
  EXPECT_EQ(curl_from_peer({url(port)}).status, 7) << "connection refused";
  EXPECT_TRUE(probe_from_peer(kTransferDiscoveryPort, {R"({"type":1})"}).at(0).empty());

  EXPECT_EQ(read_file(get_transfer_receive_config_path()), "{\n  \"enabled\": false\n}");
  EXPECT_EQ(*get_transfer_receive_enabled(), json(false));
  auto refused = run(host, ensure_transfer_server_started(host, transfer()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "已关闭接收文件传输，请在设置中重新开启");
  EXPECT_EQ(own_tcp_listeners(), std::set<std::uint16_t>{});

  ASSERT_TRUE(run(host, set_transfer_receive_enabled(host, transfer(), true)));
  EXPECT_EQ(read_file(get_transfer_receive_config_path()), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(*run(host, check_transfer_server_status(transfer())), json(nullptr)) << "switching on starts nothing";
  port = transfer_status_after_start()["port"].get<std::uint16_t>();
  EXPECT_EQ(curl_from_peer({"-X", "PROPFIND", "-H", "Depth: 0", url(port)}).out, "207");

  std::vector<json> changes;
  for (const auto& e : host.events())
    if (e.name == "file-transfer-receive-enabled-changed") changes.push_back(e.payload);
  EXPECT_EQ(changes, (std::vector<json>{{{"enabled", false}}, {{"enabled", true}}}));
}

TEST_F(ServersLab, SwitchingOffDuringAnUploadLetsItFinish) {
  const auto port = transfer_status_after_start()["port"].get<std::uint16_t>();
  // A peer that connected and sent nothing does not hold the stop up.
  PeerProcess idle({"/usr/bin/python3", "-c",
                    "import socket,sys;s=socket.create_connection((sys.argv[1],int(sys.argv[2])));"
                    "print('OPEN',flush=True);sys.stdin.read()",
                    self_ip(), std::to_string(port)});
  ASSERT_EQ(idle.line(), "OPEN");

  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  write_file(home_ / "big.bin", big);
  auto put = std::async(std::launch::async, [&] {
    return curl_from_peer({"--limit-rate", "1M", "-T", (home_ / "big.bin").string(), url(port, "/Quorvane_Files/big.bin")});
  });
  const fs::path inbox = transfer_root() / "Quorvane_Files";
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(inbox))
          if (e.path().extension() == ".part") return true;
        return false;
      },
      10s))
      << "the upload is under way";

  auto switched = asio::co_spawn(host.executor(), set_transfer_receive_enabled(host, transfer(), false), asio::use_future);
  ASSERT_EQ(switched.wait_for(30s), std::future_status::ready) << "the stop hangs";
  ASSERT_TRUE(switched.get());
  // The stop came back after the upload's connection ended: stored and recorded.
  EXPECT_EQ(read_file(inbox / "big.bin"), big);
  const auto records = json::parse(read_file(data_dir() / "file-transfer" / "incoming_records.json"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["fileSize"], big.size());
  EXPECT_EQ(own_tcp_listeners(), std::set<std::uint16_t>{});
  EXPECT_EQ(put.get().out, "201");
}

// ---- an mDNS responder that cannot start -------------------------------------------------

TEST_F(ServersLab, MdnsFailureLeavesNothingServing) {
  // An address of the lab's subnet that this host does not hold: joining the
  // group on it fails, a real failure of the real responder.
  const std::string missing = peer_ip().substr(0, peer_ip().rfind('.') + 1) + "3";
  auto failing = std::make_shared<discovery::mdns::MdnsRegistrar>(discovery::mdns::ResponderOptions{.interface_address = missing});
  auto probe_start = failing->create_responder();
  ASSERT_FALSE(probe_start);
  const std::string mdns_error = probe_start.error();
  discovery::mdns::set_registrar(failing);

  const std::uint16_t port = free_tcp_port();
  auto media_start = run(host, start_media_server(host, media(), home_.string(), port, "kim", "pw"));
  ASSERT_FALSE(media_start);
  EXPECT_EQ(media_start.error(), mdns_error);
  EXPECT_EQ(*run(host, check_media_server_status(media())), json(nullptr));
  EXPECT_FALSE(fs::exists(get_config_path()));
  auto transfer_start = run(host, ensure_transfer_server_started(host, transfer()));
  ASSERT_FALSE(transfer_start);
  EXPECT_EQ(transfer_start.error(), mdns_error);
  EXPECT_EQ(*run(host, check_transfer_server_status(transfer())), json(nullptr));

  EXPECT_TRUE(eventually([] { return own_tcp_listeners().empty(); })) << "a listener stayed open";
  EXPECT_TRUE(eventually([] { return udp_bindable(kMediaDiscoveryPort) && udp_bindable(kTransferDiscoveryPort); }));
  EXPECT_EQ(curl_from_peer({url(port)}).status, 7) << "connection refused";
  for (const std::uint16_t udp : {kMediaDiscoveryPort, kTransferDiscoveryPort})
    EXPECT_TRUE(probe_from_peer(udp, {R"({"type":1})"}).at(0).empty()) << udp;

  // With a working responder the same starts succeed.
  discovery::mdns::set_registrar(
      std::make_shared<discovery::mdns::MdnsRegistrar>(discovery::mdns::ResponderOptions{.interface_address = self_ip()}));
  EXPECT_TRUE(run(host, start_media_server(host, media(), home_.string(), port, "kim", "pw")));
  const auto transfer_port = transfer_status_after_start()["port"].get<std::uint16_t>();
  EXPECT_EQ(own_tcp_listeners(), (std::set<std::uint16_t>{port, transfer_port}));
}

}  // namespace
