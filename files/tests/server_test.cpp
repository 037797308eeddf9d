// The WebDAV servers over real loopback sockets: path confinement, CORS,
// authentication, the request pipeline's renames, records and log lines,
// streamed uploads and the graceful stop.
#include "common/log.hpp"
#include "files/http_server.hpp"
#include "files/router.hpp"
#include "files/webdav_handler.hpp"
#include "files/webdav_router.hpp"
#include "tests/support/file_io.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace files;

namespace {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& h) const { return headers.count(h) != 0; }
  std::string get(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? std::string() : it->second;
  }
};

Reply read_reply(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  p.skip(head);
  bhttp::read(s, buf, p);
  Reply r;
  r.status = p.get().result_int();
  for (const auto& f : p.get()) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = p.get().body();
  return r;
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    r += k + ": " + v + "\r\n";
    if (k == "Content-Length" || k == "Transfer-Encoding") has_length = true;
  }
  if (!has_length && (!body.empty() || method == "PUT")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

using test_support::read_file;

// Log lines of the media_server target, collected for the whole program.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  LogCapture() {
    common::logging::set_sink([this](common::logging::Level level, std::string_view target, std::string_view msg) {
      if (target != "quorvane_desktop::media_server") return;
      std::lock_guard lk(m);
      lines.push_back(std::string(common::logging::level_name(level)) + " " + std::string(msg));
    });
  }
  void clear() {
    std::lock_guard lk(m);
    lines.clear();
  }
  bool contains(const std::string& needle) {
    std::lock_guard lk(m);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard lk(m);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

LogCapture& logs() {
  static LogCapture capture;
  return capture;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    logs().clear();
    base = fs::temp_directory_path() / ("qv-dav-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    root = base / "root";
    data = base / "data";
    fs::create_directories(root / "Quorvane_Files");
    fs::create_directories(root / "Quorvane_Messages");
    fs::create_directories(root / ".qe_file_transfer_inbox");
    fs::create_directories(root / ".qe_text_messages");
    fs::create_directories(root / "media");
    for (int i = 0; i < loop_threads; ++i) workers.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    if (server) {
      server->stop();
      server->wait();
    }
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    fs::remove_all(base);
  }

  void start(DavVariant variant, std::optional<std::string> user = {}, std::optional<std::string> password = {}) {
    AppHandle app;
    app.app_data_dir = [this]() -> std::expected<fs::path, std::string> {
      if (broken_data_dir) return std::unexpected("resolver refused");
      return data;
    };
    app.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lk(events_m);
      events.emplace_back(name, payload.dump());
    };
    app.host_names = {"Quorvane_Media.local"};
    auto s = HttpServer::start(io, "127.0.0.1", 0, build_webdav_router(root, variant, app, user, password));
    ASSERT_TRUE(s) << s.error();
    server = *s;
  }

  Reply send_raw(const std::string& raw, bool head = false) {
    auto s = connect_to(client_io, server->port());
    asio::write(s, asio::buffer(raw));
    beast::flat_buffer buf;
    return read_reply(s, buf, head);
  }
  Reply send(const std::string& method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {}) {
    return send_raw(request(method, target, headers, body), method == "HEAD");
  }

  nlohmann::ordered_json records() {
    std::ifstream in(data / "file-transfer" / "incoming_records.json");
    if (!in) return nlohmann::ordered_json::array();
    return nlohmann::ordered_json::parse(in);
  }
  std::vector<std::pair<std::string, std::string>> events_copy() {
    std::lock_guard lk(events_m);
    return events;
  }

  int loop_threads = 3;  // threads running the servers' loop
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  asio::io_context client_io;
  std::shared_ptr<HttpServer> server;
  fs::path base, root, data;
  bool broken_data_dir = false;
  std::mutex events_m;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(Server, PathsThatLeaveTheRootAreRefused) {
  start(DavVariant::Transfer);
  std::ofstream(base / "secret.txt") << "top secret";
  std::ofstream(root / "media" / "inside.txt") << "inside";
  fs::create_directory_symlink(base, root / "out");
  fs::create_symlink(base / "secret.txt", root / "leak.txt");
  fs::create_directory_symlink(base, root / "Quorvane_Files" / "out");

  const char* reads[] = {
      "/../secret.txt",          "/%2e%2e/secret.txt",       "/%2E%2E%2Fsecret.txt",
      "/media/..%2f..%2fsecret.txt", "/nv_files/../secret.txt", "/nv_files/%2e%2e/secret.txt",
      "/out/secret.txt",         "/leak.txt",                "/Quorvane_Files/out/secret.txt",
      "/media/inside.txt%00.jpg", "http://127.0.0.1/../secret.txt",
  };
  for (const char* target : reads) {
    for (const char* method : {"GET", "PROPFIND", "DELETE"}) {
      auto r = send(method, target, {{"Depth", "0"}});
      EXPECT_TRUE(r.status == 400 || r.status == 404) << method << " " << target << " -> " << r.status;
      EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
    }
  }
  EXPECT_EQ(read_file(base / "secret.txt"), "top secret");

  const char* writes[] = {"/../evil.txt", "/%2e%2e/evil.txt", "/out/evil.txt", "/Quorvane_Files/out/evil.txt",
                          "/Quorvane_Files/%2e%2e/%2e%2e/evil.txt"};
  for (const char* target : writes) {
    for (const char* method : {"PUT", "MKCOL"}) {
      auto r = send_raw(request(method, target, {}, method == std::string("PUT") ? "evil" : ""));
      EXPECT_TRUE(r.status == 400 || r.status == 409) << method << " " << target << " -> " << r.status;
    }
  }
  auto moved = send("MOVE", "/media/inside.txt", {{"Destination", "http://127.0.0.1/out/moved.txt"}});
  EXPECT_EQ(moved.status, 409u);
  auto copied = send("COPY", "/media/inside.txt", {{"Destination", "/%2e%2e/copied.txt"}});
  EXPECT_EQ(copied.status, 400u);
  for (const char* name : {"evil.txt", "moved.txt", "copied.txt"}) EXPECT_FALSE(fs::exists(base / name)) << name;
  EXPECT_TRUE(fs::exists(root / "media" / "inside.txt"));
  EXPECT_EQ(records().size(), 0u);

  // Depth: no header lists one level, infinity is refused.
  auto one_level = send("PROPFIND", "/");
  EXPECT_EQ(one_level.status, 207u);
  EXPECT_NE(one_level.body.find("<D:href>/media/</D:href>"), std::string::npos);
  EXPECT_EQ(one_level.body.find("inside.txt"), std::string::npos);
  auto whole = send("PROPFIND", "/", {{"Depth", "infinity"}});
  EXPECT_EQ(whole.status, 403u);
  EXPECT_NE(whole.body.find("propfind-finite-depth"), std::string::npos);
  // Links are hidden from listings too.
  auto listing = send("PROPFIND", "/", {{"Depth", "1"}});
  ASSERT_EQ(listing.status, 207u);
  EXPECT_EQ(listing.body.find("leak.txt"), std::string::npos);
  EXPECT_EQ(listing.body.find("/out/"), std::string::npos);
  EXPECT_NE(listing.body.find("<D:href>/media/</D:href>"), std::string::npos);
}

TEST_F(Server, CorsPreflightAndMirroredOrigin) {
  start(DavVariant::Media, "user", "pw");
  auto pre = send("OPTIONS", "/Quorvane_Files/",
                  {{"Origin", "http://127.0.0.1:8080"},
                   {"Access-Control-Request-Method", "PROPFIND"},
                   {"Access-Control-Request-Headers", "depth,authorization"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.get("access-control-allow-origin"), "http://127.0.0.1:8080");
  EXPECT_EQ(pre.get("access-control-allow-methods"),
            "GET,POST,PUT,DELETE,OPTIONS,HEAD,PATCH,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK");
  EXPECT_EQ(pre.get("access-control-allow-headers"),
            "authorization,content-type,accept,origin,user-agent,cache-control,pragma,depth,destination,if,"
            "overwrite,translate,range,content-length,timeout,x-requested-with,x-qrv-sender-ip,x-qrv-device-id,"
            "x-qrv-device-name,x-qrv-device-type,lock-token,xml");
  EXPECT_EQ(pre.get("vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  for (const char* absent : {"access-control-allow-credentials", "access-control-max-age",
                             "access-control-expose-headers", "www-authenticate"})
    EXPECT_FALSE(pre.has(absent)) << absent;
  EXPECT_TRUE(pre.body.empty());
  EXPECT_FALSE(logs().contains("[WebDAV][Request]"));  // preflights never reach the pipeline

  const std::string auth = "Basic dXNlcjpwdw==";  // user:pw
  auto find = send("PROPFIND", "/", {{"Origin", "corvel://localhost"}, {"Depth", "0"}, {"Authorization", auth}});
  EXPECT_EQ(find.status, 207u);
  EXPECT_EQ(find.get("access-control-allow-origin"), "corvel://localhost");
  EXPECT_EQ(find.get("vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  auto refused = send("PROPFIND", "/", {{"Origin", "http://localhost:5173"}, {"Depth", "0"}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.get("access-control-allow-origin"), "http://localhost:5173");
  auto plain = send("PROPFIND", "/", {{"Depth", "0"}, {"Authorization", auth}});
  EXPECT_EQ(plain.status, 207u);
  EXPECT_FALSE(plain.has("access-control-allow-origin"));

  // A page from anywhere else gets no grant, so the browser keeps the answer
  // from it: a page of another LAN host too.
  auto lan_pre = send("OPTIONS", "/", {{"Origin", "http://192.168.1.20:8080"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(lan_pre.status, 200u);
  EXPECT_FALSE(lan_pre.has("access-control-allow-origin"));
  auto foreign_pre = send("OPTIONS", "/", {{"Origin", "http://other.example:8080"},
                                           {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(foreign_pre.status, 200u);
  EXPECT_FALSE(foreign_pre.has("access-control-allow-origin"));
  auto foreign = send("PROPFIND", "/", {{"Origin", "https://8.8.8.8"}, {"Depth", "0"}, {"Authorization", auth}});
  EXPECT_EQ(foreign.status, 207u);
  EXPECT_FALSE(foreign.has("access-control-allow-origin"));
}

TEST(CorsOrigin, OwnPagesAndThisMachineOnly) {
  const wire::HostNames names({"Quorvane_Media.local", "desk", "desk.local."});
  const std::pair<const char*, bool> cases[] = {
      {"corvel://localhost", true},
      {"http://localhost:5173", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.1:8296", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:8080", true},
      {"http://desk.local:8080", true},
      {"http://Quorvane_Media.LOCAL", true},
      {"http://desk.", true},
      // Other hosts, private ranges included: their pages could be anyone's.
      {"http://10.1.2.3", false},
      {"https://172.16.0.1:443", false},
      {"http://192.168.0.9:8080", false},
      {"http://169.254.10.1", false},
      {"http://[fe80::1]", false},
      {"http://[fd00::5]", false},
      {"http://8.8.8.8", false},
      {"https://example.com", false},
      {"http://desk.local.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80x", false},
      {"http://[::1", false},
      {"http://user@localhost", false},
      {"null", false},
      {"", false},
      {"corvel://localhost.evil", false},
      {"file://", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(cors_origin_allowed(origin, names), allowed) << origin;
}

TEST_F(Server, MediaServerAsksForItsCredentials) {
  start(DavVariant::Media, "user", "pw");
  struct Case {
    std::optional<std::string> authorization;
    unsigned status;
    const char* reason;
  };
  const Case cases[] = {
      {std::nullopt, 401, "missing_authorization_header"},
      {"Bearer dXNlcjpwdw==", 401, "missing_authorization_header"},
      {"Basic !!notbase64", 401, "missing_authorization_header"},
      {"Basic dXNlcnB3", 401, "missing_authorization_header"},     // "userpw": no colon
      {"Basic dXNlcjp3cm9uZw==", 401, "credentials_mismatch"},    // user:wrong
      {"Basic VVNFUjpwdw==", 401, "credentials_mismatch"},        // USER:pw
      {"basic dXNlcjpwdw==", 207, nullptr},
  };
  for (const auto& c : cases) {
    logs().clear();
    std::vector<std::pair<std::string, std::string>> h = {{"Depth", "0"}};
    if (c.authorization) h.emplace_back("Authorization", *c.authorization);
    auto r = send("PROPFIND", "/nv_files/", h);
    EXPECT_EQ(r.status, c.status) << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(r.get("www-authenticate"), "Basic realm=\"Quorvane\"");
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(logs().contains(std::string("WARN [WebDAV][Auth] Unauthorized request: method=PROPFIND path=/ reason=") +
                                  c.reason))
          << logs().all();
      EXPECT_FALSE(logs().contains("[WebDAV][Response]"));
    }
  }
  // An unauthenticated PUT stores nothing, whatever its body.
  auto put = send("PUT", "/Quorvane_Files/a.txt", {}, "hello");
  EXPECT_EQ(put.status, 401u);
  EXPECT_FALSE(fs::exists(root / "Quorvane_Files" / "a.txt"));

  auto ok = send("PUT", "/Quorvane_Files/a.txt", {{"Authorization", "Basic dXNlcjpwdw=="}}, "hello");
  EXPECT_EQ(ok.status, 201u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["username"], "user");
  EXPECT_EQ(recs[0]["targetServiceRole"], "share");
}

TEST_F(Server, MediaServerWithoutPasswordAsksNothing) {
  start(DavVariant::Media, "user", std::nullopt);
  auto r = send("PUT", "/Quorvane_Messages/m.txt", {}, "hi");
  EXPECT_EQ(r.status, 201u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0]["username"].is_null());
  EXPECT_EQ(recs[0]["targetDirectory"], "/Quorvane_Messages");
}

TEST_F(Server, PrefixIsStrippedAndTheRequestLinesWritten) {
  start(DavVariant::Media);
  auto put = send("PUT", "/nv_files/Quorvane_Files/a.txt", {}, "hello world!");
  EXPECT_EQ(put.status, 201u);
  EXPECT_EQ(read_file(root / "Quorvane_Files" / "a.txt"), "hello world!");
  const std::string fs_path = (root / "Quorvane_Files" / "a.txt").string();
  for (const std::string line : {
           "INFO [WebDAV][Request] method=PUT path=/nv_files/Quorvane_Files/a.txt content_length=12 auth_header_present=false",
           "INFO [WebDAV][Request] rewritten_path original=/nv_files/Quorvane_Files/a.txt effective=/Quorvane_Files/a.txt",
           "INFO [WebDAV][Response] method=PUT path=/Quorvane_Files/a.txt status=201 Created elapsed_ms=",
           "INFO [WebDAV][PUT] path=/Quorvane_Files/a.txt content_length=12 disk_size=Some(12) status=201 Created elapsed_ms=",
       })
    EXPECT_TRUE(logs().contains(line)) << line << "\n" << logs().all();
  EXPECT_TRUE(logs().contains(" fs_path=" + fs_path));

  struct Case {
    const char* received;
    const char* effective;
  };
  const Case cases[] = {
      {"/nv_files", "/"}, {"/nv_files/", "/"}, {"/nv_files?depth=1", "/?depth=1"},
      {"/nv_files/nv_files/media", "/media"},
  };
  for (const auto& c : cases) {
    logs().clear();
    auto r = send("PROPFIND", c.received, {{"Depth", "0"}});
    EXPECT_EQ(r.status, 207u) << c.received;
    EXPECT_TRUE(logs().contains(std::string("rewritten_path original=") + c.received + " effective=" + c.effective))
        << c.received << "\n" << logs().all();
  }
  // Listings answer under the URL the client used.
  auto listed = send("PROPFIND", "/nv_files/Quorvane_Files/", {{"Depth", "1"}});
  EXPECT_NE(listed.body.find("<D:href>/nv_files/Quorvane_Files/</D:href>"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("<D:href>/nv_files/Quorvane_Files/a.txt</D:href>"), std::string::npos) << listed.body;
  auto moved = send("MOVE", "/nv_files/Quorvane_Files/a.txt", {{"Destination", "http://127.0.0.1/nv_files/media/b.txt"}});
  EXPECT_EQ(moved.status, 201u);
  EXPECT_EQ(read_file(root / "media" / "b.txt"), "hello world!");
  for (const char* untouched : {"/media/nv_files/x", "/NV_FILES/x", "/%6Ev_files/x"}) {
    logs().clear();
    send("PROPFIND", untouched, {{"Depth", "0"}});
    EXPECT_FALSE(logs().contains("rewritten_path")) << untouched;
    EXPECT_TRUE(logs().contains(std::string("[WebDAV][Response] method=PROPFIND path=") + untouched + " status=404 Not Found"))
        << logs().all();
  }
  // A decoded name cannot break a log line (nor is such a name created).
  logs().clear();
  EXPECT_EQ(send("PUT", "/media/x%0AINFO%20forged", {}, "x").status, 400u);
  EXPECT_TRUE(logs().contains("fs_path=" + (root / "media").string() + "/x\\x0AINFO forged")) << logs().all();
  EXPECT_FALSE(logs().contains("\nINFO forged"));
  // A chunked upload has no length to log.
  logs().clear();
  auto chunked = send_raw(request("PUT", "/media/c.bin", {{"Transfer-Encoding", "chunked"}}, "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 201u);
  EXPECT_EQ(read_file(root / "media" / "c.bin"), "hello");
  EXPECT_TRUE(logs().contains("method=PUT path=/media/c.bin content_length=unknown")) << logs().all();
}

TEST_F(Server, UploadsIntoReceiveFoldersGetFreeNamesRecordsAndEvents) {
  start(DavVariant::Transfer);
  const std::vector<std::pair<std::string, std::string>> sender = {
      {"x-qrv-sender-ip", "192.168.1.20"},
      {"x-qrv-device-id", "tv-1"},
      {"x-qrv-device-name", "%E5%AE%A2%E5%8E%85"},
      {"x-qrv-device-type", "tv"},
  };
  auto first = send("PUT", "/Quorvane_Files/sub/a.txt", sender, "twelve bytes");
  EXPECT_EQ(first.status, 409u);  // no such folder yet: the handler's answer, no record
  fs::create_directories(root / "Quorvane_Files" / "sub");
  EXPECT_EQ(send("PUT", "/nv_files/Quorvane_Files/sub/a.txt", sender, "twelve bytes").status, 201u);
  EXPECT_EQ(send("PUT", "/Quorvane_Files/sub/a.txt", {{"x-qrv-device-name", "客厅"}}, "second").status, 201u);
  EXPECT_EQ(read_file(root / "Quorvane_Files" / "sub" / "a.txt"), "twelve bytes");
  EXPECT_EQ(read_file(root / "Quorvane_Files" / "sub" / "a (1).txt"), "second");
  EXPECT_TRUE(logs().contains("[TransferWebDAV][PUT] path=/Quorvane_Files/sub/a%20(1).txt")) << logs().all();
  EXPECT_FALSE(logs().contains("[WebDAV]"));

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const auto& r0 = recs[0];
  const std::string id = r0["id"];
  EXPECT_EQ(id.rfind("Quorvane_Files_sub_a.txt-12-", 0), 0u) << id;
  EXPECT_EQ(r0["fileName"], "a.txt");
  EXPECT_EQ(r0["fileSize"], 12);
  EXPECT_EQ(r0["remotePath"], "/Quorvane_Files/sub/a.txt");
  EXPECT_EQ(r0["localFilePath"], (root / "Quorvane_Files" / "sub" / "a.txt").string());
  EXPECT_EQ(r0["targetDirectory"], "/Quorvane_Files");
  EXPECT_EQ(r0["fromIp"], "192.168.1.20");
  EXPECT_EQ(r0["fromDeviceName"], "%E5%AE%A2%E5%8E%85");
  EXPECT_EQ(r0["targetServiceRole"], "file_transfer");
  EXPECT_TRUE(r0["username"].is_null());
  const std::string at = r0["receivedAt"];
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00") << at;
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(recs[1]["fileName"], "a (1).txt");
  EXPECT_EQ(recs[1]["remotePath"], "/Quorvane_Files/sub/a (1).txt");
  EXPECT_TRUE(recs[1]["fromDeviceName"].is_null());  // raw UTF-8 in a header is not taken
  EXPECT_TRUE(recs[1]["fromIp"].is_null());

  auto ev = events_copy();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "file-transfer-incoming-received");
  EXPECT_EQ(ev[0].second, recs[0].dump());

  struct Case {
    const char* target;
    const char* target_directory;  // nullptr: no record
  };
  const Case cases[] = {
      {"/.qe_file_transfer_inbox/x.bin", "/Quorvane_Files"},
      {"/.qe_text_messages/m.txt", "/Quorvane_Messages"},
      {"/media/a.txt", nullptr},
      {"/Quorvane_Files", nullptr},
  };
  for (const auto& c : cases) {
    const auto before = records().size();
    send("PUT", c.target, {}, "x");
    const auto after = records();
    if (c.target_directory) {
      ASSERT_EQ(after.size(), before + 1) << c.target;
      EXPECT_EQ(after.back()["targetDirectory"], c.target_directory) << c.target;
    } else {
      EXPECT_EQ(after.size(), before) << c.target;
    }
  }
  // Outside the receive folders a second upload replaces the file.
  EXPECT_EQ(send("PUT", "/media/a.txt", {}, "replaced").status, 204u);
  EXPECT_EQ(read_file(root / "media" / "a.txt"), "replaced");
  for (const char* m : {"GET", "PROPFIND", "DELETE"}) send(m, "/Quorvane_Files/sub/a.txt", {{"Depth", "0"}});
  EXPECT_EQ(records().size(), 4u);
}

TEST_F(Server, ShareServerRenamesInHiddenInboxButDoesNotRecord) {
  start(DavVariant::Media);
  EXPECT_EQ(send("PUT", "/.qe_file_transfer_inbox/x.bin", {}, "1").status, 201u);
  EXPECT_EQ(send("PUT", "/.qe_file_transfer_inbox/x.bin", {}, "2").status, 201u);
  EXPECT_EQ(read_file(root / ".qe_file_transfer_inbox" / "x (1).bin"), "2");
  EXPECT_TRUE(logs().contains(
      "INFO [WebDAV][PUT] duplicate incoming path renamed original=/.qe_file_transfer_inbox/x.bin target=/.qe_file_transfer_inbox/x (1).bin"))
      << logs().all();
  EXPECT_EQ(records().size(), 0u);
  EXPECT_TRUE(events_copy().empty());
}

TEST_F(Server, AFileWhoseRecordFailsIsNotKeptAndTheSenderGetsAnError) {
  broken_data_dir = true;
  start(DavVariant::Transfer);
  auto r = send("PUT", "/Quorvane_Files/a.txt", {}, "x");
  EXPECT_EQ(r.status, 500u);
  EXPECT_FALSE(fs::exists(root / "Quorvane_Files" / "a.txt"));
  for (const auto& e : fs::directory_iterator(root / "Quorvane_Files")) ADD_FAILURE() << "left: " << e.path();
  EXPECT_TRUE(logs().contains("ERROR [TransferWebDAV][PUT] failed to persist incoming transfer record path=/Quorvane_Files/a.txt "
                              "error=Failed to resolve app data dir: resolver refused"))
      << logs().all();
  EXPECT_TRUE(events_copy().empty());
}

TEST_F(Server, ConcurrentUploadsOfOneNameGiveTwoFiles) {
  start(DavVariant::Transfer);
  const std::string body_a(300000, 'a'), body_b(300000, 'b');
  auto a = connect_to(client_io, server->port());
  auto b = connect_to(client_io, server->port());
  const auto head = request("PUT", "/Quorvane_Files/same.bin", {{"Content-Length", std::to_string(body_a.size())}});
  // Both uploads are under way before either finishes.
  asio::write(a, asio::buffer(head + body_a.substr(0, 1000)));
  asio::write(b, asio::buffer(head + body_b.substr(0, 1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Half-received uploads show under no name, neither on disk nor in listings.
  EXPECT_FALSE(fs::exists(root / "Quorvane_Files" / "same.bin"));
  auto listing = send("PROPFIND", "/Quorvane_Files/", {{"Depth", "1"}});
  EXPECT_EQ(listing.body.find("same"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find(".part"), std::string::npos) << listing.body;
  asio::write(a, asio::buffer(body_a.substr(1000)));
  asio::write(b, asio::buffer(body_b.substr(1000)));
  beast::flat_buffer ba, bb;
  EXPECT_EQ(read_reply(a, ba).status, 201u);
  EXPECT_EQ(read_reply(b, bb).status, 201u);
  const auto one = read_file(root / "Quorvane_Files" / "same.bin");
  const auto two = read_file(root / "Quorvane_Files" / "same (1).bin");
  EXPECT_TRUE((one == body_a && two == body_b) || (one == body_b && two == body_a));
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(Server, CutUploadLeavesNoFileUnderItsName) {
  start(DavVariant::Transfer);
  {
    auto s = connect_to(client_io, server->port());
    asio::write(s, asio::buffer(request("PUT", "/Quorvane_Files/cut.bin", {{"Content-Length", "1000000"}}) +
                                std::string(400000, 'x')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // the connection drops halfway
  std::ofstream(root / "media" / "keep.bin") << "old";
  {
    auto s = connect_to(client_io, server->port());
    asio::write(s, asio::buffer(request("PUT", "/media/keep.bin", {{"Content-Length", "1000"}}) + std::string(10, 'y')));
  }
  for (const char* line : {"path=/Quorvane_Files/cut.bin status=400", "path=/media/keep.bin status=400"})
    for (int i = 0; i < 100 && !logs().contains(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(root / "Quorvane_Files" / "cut.bin"));
  EXPECT_EQ(read_file(root / "media" / "keep.bin"), "old");  // the old file survives a cut replacement
  for (const auto& dir : {root / "Quorvane_Files", root / "media"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  EXPECT_EQ(records().size(), 0u);
  EXPECT_EQ(send("PUT", "/Quorvane_Files/cut.bin", {}, "whole").status, 201u);  // still serving
}

TEST_F(Server, CreatedFilesArePrivateAndRangesServed) {
  start(DavVariant::Transfer);
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  ASSERT_EQ(send("MKCOL", "/media/dir").status, 201u);
  ASSERT_EQ(send("PUT", "/media/dir/f.txt", {}, content).status, 201u);
  struct stat st;
  ASSERT_EQ(::stat((root / "media" / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((root / "media" / "dir" / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  struct Case {
    const char* range;
    unsigned status;
    std::string body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, content.substr(0, 10), "bytes 0-9/1000"},
      {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=995-5000", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=0-1,5-6", 200, content, ""},
      {"items=0-1", 200, content, ""},
  };
  for (const auto& c : cases) {
    auto r = send("GET", "/media/dir/f.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.get("content-range"), c.content_range) << c.range;
  }
  auto head = send("HEAD", "/media/dir/f.txt");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.get("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());
  auto listing = send("GET", "/media/dir/");
  EXPECT_EQ(listing.status, 200u);
  EXPECT_NE(listing.get("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(listing.body.find("href=\"f.txt\""), std::string::npos) << listing.body;
}

TEST_F(Server, LockAnswersButHoldsNothing) {
  start(DavVariant::Transfer);
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";
  auto lock = send("LOCK", "/media/l.txt", {{"Content-Type", "application/xml"}}, lockinfo);
  EXPECT_EQ(lock.status, 200u);
  EXPECT_FALSE(fs::exists(root / "media" / "l.txt"));  // nothing is created by a lock
  EXPECT_NE(lock.get("lock-token").find("opaquelocktoken:"), std::string::npos);
  EXPECT_NE(lock.body.find("<D:owner>me</D:owner>"), std::string::npos);
  EXPECT_EQ(send("PUT", "/media/l.txt", {}, "no token needed").status, 201u);
  auto relock = send("LOCK", "/media/l.txt", {}, lockinfo);
  EXPECT_EQ(relock.status, 200u);
  EXPECT_EQ(send("PUT", "/media/l.txt", {}, "still no token").status, 204u);
  EXPECT_EQ(send("UNLOCK", "/media/l.txt", {{"Lock-Token", lock.get("lock-token")}}).status, 204u);
  EXPECT_EQ(send("LOCK", "/media/l.txt", {}, "<not xml").status, 400u);
}

// Listings skip the per-entry property lookup in folders the server never
// stored a property in: a property must still show in its folder's listing
// wherever it was set, moved or copied to.
TEST_F(Server, DeadPropertiesShowInListingsOfEveryFolderTheyReach) {
  start(DavVariant::Transfer);
  const std::string set =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>";
  const std::string ask =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:prop><Z:colour/>"
      "<D:getcontentlength/></D:prop></D:propfind>";
  for (const char* folder : {"a", "b", "c", "c/deep", "plain"}) fs::create_directories(root / "media" / folder);
  for (const char* file : {"a/x.txt", "a/y.txt", "plain/z.txt", "c/deep/w.txt"})
    ASSERT_EQ(send("PUT", std::string("/media/") + file, {}, "data").status, 201u);
  ASSERT_EQ(send("PROPPATCH", "/media/a/x.txt", {}, set).status, 207u);
  ASSERT_EQ(send("PROPPATCH", "/media/c/deep/w.txt", {}, set).status, 207u);
  ASSERT_EQ(send("PROPPATCH", "/media/a", {}, set).status, 207u);
  ASSERT_EQ(send("COPY", "/media/a/x.txt", {{"Destination", "/media/b/x-copy.txt"}}).status, 201u);
  ASSERT_EQ(send("MOVE", "/media/a/x.txt", {{"Destination", "/media/b/x-moved.txt"}}).status, 201u);
  ASSERT_EQ(send("COPY", "/media/c", {{"Destination", "/media/c2"}}).status, 201u);
  ASSERT_EQ(send("MOVE", "/media/c2", {{"Destination", "/media/plain/c3"}}).status, 201u);

  // (folder listed, entry, whether it carries the property)
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/media/", "/media/a/", true},
      {"/media/a/", "/media/a/y.txt", false},
      {"/media/b/", "/media/b/x-copy.txt", true},
      {"/media/b/", "/media/b/x-moved.txt", true},
      {"/media/c/deep/", "/media/c/deep/w.txt", true},
      {"/media/plain/c3/deep/", "/media/plain/c3/deep/w.txt", true},
      {"/media/plain/", "/media/plain/z.txt", false},
  };
  for (const auto& [folder, entry, carries] : cases) {
    auto listing = send("PROPFIND", folder, {{"Depth", "1"}}, ask);
    ASSERT_EQ(listing.status, 207u) << folder;
    const auto at = listing.body.find("<D:href>" + entry + "</D:href>");
    ASSERT_NE(at, std::string::npos) << folder << "\n" << listing.body;
    const auto response = listing.body.substr(at, listing.body.find("</D:response>", at) - at);
    EXPECT_EQ(response.find("<R:colour xmlns:R=\"urn:z\">blue</R:colour>") != std::string::npos, carries)
        << entry << "\n" << response;
    // Asked for by name and missing, it is reported missing, not left out.
    if (!carries) {
      EXPECT_NE(response.find("404 Not Found"), std::string::npos) << response;
    }
  }
}

// The servers' loop on a single thread: work done inline on it holds every
// other request.
class OneLoopServer : public Server {
 protected:
  OneLoopServer() { loop_threads = 1; }
};

// A large tree copy runs off the loop: a GET on another connection is
// answered while the copy is still under way (fewer files copied than the
// tree holds when the answer is in), and the copy then completes.
TEST_F(OneLoopServer, ALargeCopyLeavesTheLoopFreeForOtherRequests) {
  start(DavVariant::Transfer);
  constexpr int kFiles = 3000;
  fs::create_directories(root / "media" / "tree");
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < kFiles; ++i) std::ofstream(root / "media" / "tree" / ("f" + std::to_string(i))) << chunk;
  std::ofstream(root / "media" / "small.txt") << "small";
  auto count_copied = [&] {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(root / "media" / "tree-copy", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (!it->path().filename().string().starts_with(".")) ++n;
    return n;
  };
  auto copy = std::async(std::launch::async, [&] {
    asio::io_context own;
    auto sock = connect_to(own, server->port());
    asio::write(sock, asio::buffer(request("COPY", "/media/tree", {{"Destination", "/media/tree-copy"}})));
    beast::flat_buffer buf;
    return read_reply(sock, buf, false);
  });
  // The copy has begun once its first file is in place.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_copied() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_GT(count_copied(), 0);
  const auto got = send("GET", "/media/small.txt");
  const int copied_when_answered = count_copied();
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "small");
  EXPECT_LT(copied_when_answered, kFiles) << "the GET waited for the whole copy";
  EXPECT_EQ(copy.get().status, 201u);
  EXPECT_EQ(count_copied(), kFiles);
}

TEST_F(Server, StopLetsARunningDownloadFinishAndRefusesNewConnections) {
  start(DavVariant::Transfer);
  const std::string big(16 * 1024 * 1024, 'z');
  std::ofstream(root / "media" / "big.bin", std::ios::binary) << big;
  auto idle = connect_to(client_io, server->port());
  auto s = connect_to(client_io, server->port());
  asio::write(s, asio::buffer(request("GET", "/media/big.bin")));
  // Read a little so the response is under way, then stop the server.
  std::string first(65536, '\0');
  asio::read(s, asio::buffer(first));
  const auto port = server->port();
  server->stop();
  // The listener closes shortly after the stop; from then on connections are refused.
  boost::system::error_code ec;
  for (int i = 0; i < 100; ++i) {
    tcp::socket late(client_io);
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A connect that raced the close sits in the backlog and is reset instead.
  EXPECT_TRUE(ec == asio::error::connection_refused || ec == asio::error::connection_reset) << ec.message();
  EXPECT_FALSE(server->finished());
  std::string rest;
  std::array<char, 65536> chunk;
  while (true) {
    const auto n = s.read_some(asio::buffer(chunk), ec);
    rest.append(chunk.data(), n);
    if (ec) break;
  }
  const std::string all = first + rest;
  const auto body_at = all.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(all.size() - body_at - 4, big.size());
  server->wait();
  EXPECT_TRUE(server->finished());
  // The idle connection was closed by the server.
  char byte;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(Server, RefusedUploadIsNotInvitedToSendItsBody) {
  start(DavVariant::Media, "user", "pw");
  auto s = connect_to(client_io, server->port());
  asio::write(s, asio::buffer(request("PUT", "/Quorvane_Files/big.bin",
                                      {{"Content-Length", "100000000"}, {"Expect", "100-continue"}})));
  beast::flat_buffer buf;
  auto r = read_reply(s, buf);
  EXPECT_EQ(r.status, 401u);  // not "100 Continue" first
  EXPECT_EQ(r.get("connection"), "close");
  EXPECT_FALSE(fs::exists(root / "Quorvane_Files" / "big.bin"));
}

TEST_F(Server, DroppedOrSentStopSignalEndsTheServerTask) {
  for (const bool drop : {true, false}) {
    start(DavVariant::Media);
    auto [tx, rx] = make_stop_channel();
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    ::testing::internal::CaptureStdout();
    run_webdav_server_task(server, rx, DavVariant::Media, [&] {
      std::lock_guard lk(m);
      ended = true;
      cv.notify_all();
    });
    EXPECT_EQ(send("PROPFIND", "/", {{"Depth", "0"}}).status, 207u);
    if (drop) {
      StopSender gone = std::move(tx);
    } else {
      tx.send();
    }
    {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return ended; })) << (drop ? "drop" : "send");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WebDAV server stopped\n");
    EXPECT_TRUE(server->finished());
    server.reset();
  }
}

TEST_F(Server, DeeplyNestedXmlIsRefusedAndTheServerGoesOn) {
  start(DavVariant::Transfer);
  std::ofstream(root / "media" / "a.txt") << "a";
  auto nest = [](int depth, bool close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "<a>";
    if (close)
      for (int i = 0; i < depth; ++i) out += "</a>";
    return out;
  };
  const std::string D = "xmlns:D=\"DAV:\"";
  const std::pair<std::string, std::string> bodies[] = {
      {"LOCK", "<D:lockinfo " + D + "><D:owner>" + nest(25000, true) + "</D:owner></D:lockinfo>"},
      {"PROPPATCH", "<D:propertyupdate " + D + "><D:set><D:prop><v xmlns=\"urn:v\">" + nest(30000, true) +
                        "</v></D:prop></D:set></D:propertyupdate>"},
      {"PROPFIND", "<D:propfind " + D + ">" + nest(340000, false)},
  };
  for (const auto& [method, body] : bodies) {
    // One connection: the answer to the next request shows the server alive.
    auto s = connect_to(client_io, server->port());
    asio::write(s, asio::buffer(request(method, "/media/a.txt", {{"Content-Type", "application/xml"}}, body)));
    beast::flat_buffer buf;
    EXPECT_EQ(read_reply(s, buf).status, 400u) << method << " of " << body.size() << " bytes";
    asio::write(s, asio::buffer(request("GET", "/media/a.txt")));
    auto next = read_reply(s, buf);
    EXPECT_EQ(next.status, 200u) << method;
    EXPECT_EQ(next.body, "a");
  }
  // A value nested within the bound is stored and read back whole.
  const std::string value = nest(40, true);
  auto set = send("PROPPATCH", "/media/a.txt", {},
                  "<D:propertyupdate " + D + "><D:set><D:prop><v xmlns=\"urn:v\">" + value +
                      "</v></D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(set.status, 207u);
  auto got = send("PROPFIND", "/media/a.txt", {{"Depth", "0"}},
                  "<D:propfind " + D + "><D:prop><v xmlns=\"urn:v\"/></D:prop></D:propfind>");
  std::size_t levels = 0;
  for (auto at = got.body.find("<q:a "); at != std::string::npos; at = got.body.find("<q:a ", at + 1)) ++levels;
  EXPECT_EQ(levels, 40u) << got.body;
}

TEST_F(Server, ConditionalHeadersGuardChangesAndSpareDownloads) {
  start(DavVariant::Transfer);
  const fs::path file = root / "media" / "a.txt";
  std::ofstream(file) << "original";
  std::ofstream(root / "media" / "b.txt") << "b";
  const auto head = send("HEAD", "/media/a.txt");
  const std::string etag = head.get("etag"), modified = head.get("last-modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  const std::string old_date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"PUT", "/media/a.txt", {{"If-None-Match", "*"}}, 412},
      {"PUT", "/media/a.txt", {{"If-Match", "\"other\""}}, 412},
      {"PUT", "/media/a.txt", {{"If-Match", "W/" + etag}}, 412},  // weak never matches strongly
      {"PUT", "/media/a.txt", {{"If-Unmodified-Since", old_date}}, 412},
      {"PUT", "/media/new.txt", {{"If-Match", "*"}}, 412},
      {"DELETE", "/media/a.txt", {{"If-Match", "\"other\", \"more\""}}, 412},
      {"DELETE", "/media/a.txt", {{"If-Unmodified-Since", old_date}}, 412},
      {"MOVE", "/media/a.txt", {{"Destination", "/media/c.txt"}, {"If-Match", "\"other\""}}, 412},
      {"COPY", "/media/a.txt", {{"Destination", "/media/c.txt"}, {"If-None-Match", etag}}, 412},
      {"PROPPATCH", "/media/a.txt", {{"If-Match", "\"other\""}}, 412},
      {"GET", "/media/a.txt", {{"If-None-Match", "W/" + etag}}, 304},
      {"GET", "/media/a.txt", {{"If-Modified-Since", modified}}, 304},
      {"HEAD", "/media/a.txt", {{"If-Modified-Since", modified}}, 304},
      {"GET", "/media/a.txt", {{"If-Modified-Since", old_date}}, 200},
      {"GET", "/media/a.txt", {{"If-Modified-Since", "not a date"}}, 200},
      {"GET", "/media/a.txt", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
      {"GET", "/media/a.txt", {{"If-Match", "\"other\""}}, 412},
      {"GET", "/media/", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},  // a future date is no validator
  };
  const std::string patch =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z xmlns=\"urn:z\">1</z></D:prop></D:set></D:propertyupdate>";
  for (const auto& c : cases) {
    const std::string body = c.method == "PUT" ? "replaced" : c.method == "PROPPATCH" ? patch : "";
    EXPECT_EQ(send(c.method, c.target, c.headers, body).status, c.status) << c.method << " " << c.target;
  }
  // The user's file was never touched, nothing was created.
  EXPECT_EQ(read_file(file), "original");
  EXPECT_FALSE(fs::exists(root / "media" / "new.txt"));
  EXPECT_FALSE(fs::exists(root / "media" / "c.txt"));
  // Matching conditions let the change through.
  EXPECT_EQ(send("PUT", "/media/new.txt", {{"If-None-Match", "*"}}, "n").status, 201u);
  EXPECT_EQ(send("PUT", "/media/a.txt", {{"If-Match", etag}}, "second").status, 204u);
  EXPECT_EQ(read_file(file), "second");
  EXPECT_EQ(send("DELETE", "/media/b.txt", {{"If-Unmodified-Since", modified}, {"If-Match", "*"}}).status, 204u);
}

// A download resumed with If-Range gets the rest only of the same file: by
// its entity tag or by its Last-Modified date, the date only when it is a
// strong validator (the file is older than the current second).
TEST_F(Server, IfRangeResumesByTagOrDateOnlyTheSameFile) {
  start(DavVariant::Transfer);
  std::ofstream(root / "media" / "v.bin") << "0123456789abcdef";
  std::ofstream(root / "media" / "later.bin") << "0123456789abcdef";
  const auto set_mtime = [](const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  set_mtime(root / "media" / "v.bin", 1700000000);
  set_mtime(root / "media" / "later.bin", std::time(nullptr) + 3600);  // not yet a strong validator
  const auto head = send("HEAD", "/media/v.bin");
  const std::string etag = head.get("etag"), modified = head.get("last-modified");
  ASSERT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    std::string target, if_range;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/media/v.bin", etag, 206, "abcdef"},
      {"/media/v.bin", modified, 206, "abcdef"},
      {"/media/v.bin", "Tue, 14 Nov 2023 22:13:21 GMT", 200, "0123456789abcdef"},
      {"/media/v.bin", "W/" + etag, 200, "0123456789abcdef"},
      {"/media/v.bin", "\"other\"", 200, "0123456789abcdef"},
      {"/media/v.bin", "not a date", 200, "0123456789abcdef"},
      {"/media/later.bin", send("HEAD", "/media/later.bin").get("last-modified"), 200, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    auto r = send("GET", c.target, {{"Range", "bytes=10-"}, {"If-Range", c.if_range}});
    EXPECT_EQ(r.status, c.status) << c.target << " If-Range: " << c.if_range;
    EXPECT_EQ(r.body, c.body) << c.if_range;
  }
}

TEST_F(Server, CopyOrMoveToAnotherHostAndControlBytesInNewNamesAreRefused) {
  start(DavVariant::Transfer);
  std::ofstream(root / "media" / "a.txt") << "a";
  const std::string port = std::to_string(server->port());
  const std::pair<std::string, unsigned> destinations[] = {
      {"http://other.example:" + port + "/media/x.txt", 502},
      {"http://10.9.9.9:" + port + "/media/x.txt", 502},
      {"http://127.0.0.1:" + std::to_string(server->port() == 1 ? 2 : 1) + "/media/x.txt", 502},
      {"http://127.0.0.1:" + port + "/media/b%0Ac.txt", 400},
      {"/media/b%7Fc.txt", 400},
  };
  for (const auto& [dest, status] : destinations)
    for (const char* method : {"COPY", "MOVE"})
      EXPECT_EQ(send(method, "/media/a.txt", {{"Destination", dest}}).status, status) << method << " " << dest;
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "media"), fs::directory_iterator()), 1);
  EXPECT_EQ(send("COPY", "/media/a.txt", {{"Destination", "http://127.0.0.1:" + port + "/media/b.txt"}}).status, 201u);
  EXPECT_EQ(send("COPY", "/media/a.txt", {{"Destination", "http://localhost:" + port + "/nv_files/media/c.txt"}}).status,
            201u);
  EXPECT_EQ(send("MOVE", "/media/a.txt", {{"Destination", "http://Quorvane_Media.local:" + port + "/media/d.txt"}}).status,
            201u);
  EXPECT_EQ(read_file(root / "media" / "d.txt"), "a");

  for (const char* name : {"a%01b.txt", "tab%09.txt", "del%7F", "line%0D%0Abreak"}) {
    EXPECT_EQ(send("PUT", std::string("/media/") + name, {}, "x").status, 400u) << name;
    EXPECT_EQ(send("MKCOL", std::string("/media/") + name).status, 400u) << name;
  }
  EXPECT_EQ(send("PUT", "/media/%E4%B8%AD%20ok.txt", {}, "x").status, 201u);  // other bytes stay welcome
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "media"), fs::directory_iterator()), 4);
}

TEST_F(Server, ForeignHostNamesGet421) {
  start(DavVariant::Media, "user", "pw");
  std::ofstream(root / "media" / "a.txt") << "a";
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string port = std::to_string(server->port());
  const std::pair<std::string, unsigned> hosts[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"192.168.77.1:" + port, 200},  // the address the client reached us at
      {"[::1]:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost.", 200},
      {std::string(buf), 200},
      {std::string(buf) + ".local:" + port, 200},
      {"quorvane_media.local:" + port, 200},
      {"attacker.example:" + port, 421},
      {"127.0.0.1.nip.io", 421},
      {"localhost.attacker.example", 421},
      {"", 421},
      {"127.0.0.1:99999", 421},
      {"user@127.0.0.1", 421},
  };
  for (const auto& [host, status] : hosts) {
    const std::string raw = "GET /media/a.txt HTTP/1.1\r\nHost: " + host +
                            "\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n";
    EXPECT_EQ(send_raw(raw).status, status) << "Host: " << host;
  }
  // The absolute form names the host in the target; so do preflights.
  EXPECT_EQ(send("GET", "http://attacker.example:" + port + "/media/a.txt", {{"Authorization", "Basic dXNlcjpwdw=="}}).status,
            421u);
  EXPECT_EQ(send_raw("OPTIONS / HTTP/1.1\r\nHost: attacker.example\r\nOrigin: http://attacker.example\r\n\r\n").status,
            421u);
  // HTTP/1.0 clients may send no Host at all.
  EXPECT_EQ(send_raw("GET /media/a.txt HTTP/1.0\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n").status, 200u);
}

// A client bound to one of the loopback addresses, so tests can speak from
// several source addresses.
tcp::socket connect_from(asio::io_context& io, const std::string& from, std::uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

TEST_F(Server, PasswordGuessesAreSlowedPerAddress) {
  start(DavVariant::Media, "user", "pw");
  const std::string wrong = "Basic dXNlcjp3cm9uZw==";  // user:wrong
  const std::string right = "Basic dXNlcjpwdw==";      // user:pw
  // 1,000 wrong passwords sent at once on one connection.
  auto guesser = connect_from(client_io, "127.0.0.1", server->port());
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += request("PROPFIND", "/", {{"Depth", "0"}, {"Authorization", wrong}});
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(guesser, asio::buffer(burst), ec);
  });
  beast::flat_buffer gbuf;
  std::atomic<int> answered{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    boost::system::error_code ec;
    while (reading) {
      bhttp::response_parser<bhttp::string_body> p;
      bhttp::read(guesser, gbuf, p, ec);
      if (ec) break;
      EXPECT_EQ(p.get().result_int(), 401);
      ++answered;
    }
  });
  // Meanwhile another address with the right password is served at once,
  // and a wrong one from a third address is answered at once too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& [from, auth, status] :
       {std::tuple<std::string, std::string, unsigned>{"127.0.0.2", right, 207}, {"127.0.0.3", wrong, 401}}) {
    auto s = connect_from(client_io, from, server->port());
    const auto sent = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(request("PROPFIND", "/", {{"Depth", "0"}, {"Authorization", auth}})));
    beast::flat_buffer buf;
    EXPECT_EQ(read_reply(s, buf).status, status) << from;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300)) << from;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3) - (std::chrono::steady_clock::now() - t0));
  const int after_3s = answered;
  // Doubling waits: far from 1,000 in three seconds (0.38 s without them).
  EXPECT_GE(after_3s, 3);
  EXPECT_LE(after_3s, 12);
  reading = false;
  boost::system::error_code ignored;
  guesser.shutdown(tcp::socket::shutdown_both, ignored);
  writer.join();
  reader.join();
  guesser.close(ignored);

  // A success forgets the failures of its address.
  auto s = connect_from(client_io, "127.0.0.3", server->port());
  beast::flat_buffer buf;
  asio::write(s, asio::buffer(request("PROPFIND", "/", {{"Depth", "0"}, {"Authorization", right}})));
  EXPECT_EQ(read_reply(s, buf).status, 207u);  // after the one short wait its failure earned
  const auto sent = std::chrono::steady_clock::now();
  asio::write(s, asio::buffer(request("PROPFIND", "/", {{"Depth", "0"}, {"Authorization", wrong}})));
  EXPECT_EQ(read_reply(s, buf).status, 401u);
  asio::write(s, asio::buffer(request("PROPFIND", "/", {{"Depth", "0"}, {"Authorization", right}})));
  EXPECT_EQ(read_reply(s, buf).status, 207u);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
  EXPECT_TRUE(logs().contains("reason=credentials_mismatch"));
}

TEST_F(Server, ListingTitleShowsTheDecodedPathEscaped) {
  start(DavVariant::Transfer);
  fs::create_directories(root / "media" / "a b <i>&");
  auto r = send("GET", "/media/a%20b%20%3Ci%3E%26/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("<title>文件列表 /media/a b &lt;i&gt;&amp;/</title>"), std::string::npos) << r.body;
}

// The served folder stays open between requests: listings of it that run at
// once must not share a read position, and a folder put in its place is
// served within a few seconds.
TEST_F(Server, KeptRootListsWholeAtOnceAndFollowsAReplacedFolder) {
  start(DavVariant::Transfer);
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) std::ofstream(root / ("f" + std::to_string(i) + ".txt")) << i;
  const std::size_t expected = 1 + kFiles + 5;  // the root, the files, the five folders of SetUp
  auto responses = [](const std::string& body) {
    std::size_t n = 0;
    for (auto at = body.find("<D:response>"); at != std::string::npos; at = body.find("<D:response>", at + 1)) ++n;
    return n;
  };
  std::atomic<int> short_listings{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < 10; ++i) {
        auto s = connect_to(io, server->port());
        asio::write(s, asio::buffer(request("PROPFIND", "/", {{"Depth", "1"}})));
        beast::flat_buffer buf;
        const auto r = read_reply(s, buf);
        if (r.status != 207 || responses(r.body) != expected) ++short_listings;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(short_listings.load(), 0);

  fs::rename(root, base / "old-root");
  fs::create_directories(root);
  std::ofstream(root / "new.txt") << "new";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Reply fresh;
  while (std::chrono::steady_clock::now() < deadline) {
    fresh = send("GET", "/new.txt");
    if (fresh.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, "new");
  EXPECT_EQ(send("GET", "/f1.txt").status, 404u);
  EXPECT_EQ(send("PUT", "/put.txt", {}, "x").status, 201u);
  EXPECT_TRUE(fs::exists(root / "put.txt"));
}

// Files sent once are kept open for the next GETs: whatever happens to the
// path afterwards, every server loop answers as if it opened it afresh.
TEST_F(Server, KeptOpenFilesFollowEveryChangeOfTheirPath) {
  start(DavVariant::Transfer);
  fs::create_directories(root / "d");
  const fs::path file = root / "d" / "f.txt";
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; };
  // Enough GETs, one connection each, to reach every loop.
  auto all_answer = [&](unsigned status, const std::string& body, const std::string& step) {
    for (int i = 0; i < 24; ++i) {
      const auto r = send("GET", "/d/f.txt");
      ASSERT_EQ(r.status, status) << step;
      if (status == 200) {
        ASSERT_EQ(r.body, body) << step;
        ASSERT_EQ(r.get("content-length"), std::to_string(body.size())) << step;
      }
    }
  };
  write(file, "first");
  all_answer(200, "first", "first");
  const fs::path other = base / "replacement";
  write(other, "second!");
  fs::rename(other, file);
  all_answer(200, "second!", "replaced by a rename");
  write(file, "third, longer");
  all_answer(200, "third, longer", "rewritten in place");
  const std::string etag = send("GET", "/d/f.txt").get("etag");
  write(file, "fourth, longer");
  EXPECT_EQ(send("GET", "/d/f.txt", {{"If-None-Match", etag}}).status, 200u) << "the old entity tag";
  fs::remove(file);
  all_answer(404, "", "deleted");
  write(base / "outside.txt", "outside");
  fs::create_symlink(base / "outside.txt", file);
  all_answer(404, "", "a link to a file outside");
  fs::remove(file);
  write(file, "fifth");
  all_answer(200, "fifth", "created again");
  // A folder on the way turned into a link: the walk refuses it, and so does the kept file.
  fs::rename(root / "d", base / "moved-d");
  fs::create_directory_symlink(base / "moved-d", root / "d");
  all_answer(404, "", "a folder on the way replaced by a link");
}

// A kept file is trusted between checks only while nothing on its path has
// changed: each change below comes right after every loop has sent the file
// (so each holds it open and checked), and the next GETs must see it at
// once. Old and new files have the same size, so an answer from the old
// descriptor shows in the body.
TEST_F(Server, KeptOpenFilesSeeAChangeAnywhereOnTheirPathAtOnce) {
  start(DavVariant::Transfer);
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  };
  auto all_answer = [&](const std::string& target, unsigned status, const std::string& body, const std::string& step) {
    for (int i = 0; i < 24; ++i) {
      const auto r = send("GET", target);
      ASSERT_EQ(r.status, status) << step;
      if (status == 200) {
        ASSERT_EQ(r.body, body) << step;
        ASSERT_EQ(r.get("content-length"), std::to_string(body.size())) << step;
      }
    }
  };
  auto swap_names = [](const fs::path& a, const fs::path& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
  };
  const fs::path f = root / "a" / "b" / "f.txt";
  struct Step {
    std::string name;
    std::function<void()> change;
    unsigned status;
    std::string body;
    std::string fresh = {};  // the file written anew (and sent by every loop) first
  };
  const Step steps[] = {
      {"the top folder renamed, another put in its place",
       [&] {
         fs::rename(root / "a", base / "a-old");
         write(f, "two");
       },
       200, "two", "one"},
      {"the middle folder renamed, another put in its place",
       [&] {
         fs::rename(root / "a" / "b", root / "a" / "b-old");
         write(f, "thr");
       },
       200, "thr"},
      {"the top folder exchanged with another in one rename",
       [&] {
         write(root / "c" / "b" / "f.txt", "fou");
         swap_names(root / "a", root / "c");
       },
       200, "fou"},
      {"the file exchanged with another in one rename",
       [&] {
         write(root / "a" / "b" / "g.txt", "fiv");
         swap_names(f, root / "a" / "b" / "g.txt");
       },
       200, "fiv"},
      {"the file grown through a link to it outside",
       [&] {
         fs::create_hard_link(f, base / "outside-link");
         std::ofstream(base / "outside-link", std::ios::app) << "+more";
       },
       200, "fiv+more"},
      {"a link put where the top folder was",
       [&] {
         fs::rename(root / "a", base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", root / "a");
       },
       404, ""},
      {"the top folder removed", [&] { fs::remove_all(root / "a"); }, 404, "", "sev"},
  };
  for (const auto& step : steps) {
    if (!step.fresh.empty()) {
      fs::remove(root / "a");
      fs::remove_all(root / "a");
      write(f, step.fresh);
      all_answer("/a/b/f.txt", 200, step.fresh, step.name + ": before");
    }
    step.change();
    all_answer("/a/b/f.txt", step.status, step.body, step.name);
    if (step.status == 200) all_answer("/a/b/f.txt", 200, step.body, step.name + ", again");
  }
  // Unreadable to the server: refused as a fresh open is (root reads anything).
  if (::geteuid() != 0) {
    fs::remove(root / "a");
    write(f, "six");
    all_answer("/a/b/f.txt", 200, "six", "readable");
    fs::permissions(root / "a", fs::perms::none);
    const auto r = send("GET", "/a/b/f.txt");
    fs::permissions(root / "a", fs::perms::owner_all);
    EXPECT_NE(r.status, 200u) << "the top folder made unsearchable";
  }
}

// However a connection's requests arrive (several in one write, a header in
// pieces, a body followed at once by the next request), each is answered in
// turn; a header beyond the limit ends the connection unanswered.
TEST_F(Server, RequestsOnOneConnectionAreAnsweredInTurnHoweverTheyArrive) {
  start(DavVariant::Transfer);
  const std::string text(5000, 'x');
  std::ofstream(root / "media" / "f.txt", std::ios::binary) << text << "end";
  auto s = connect_to(client_io, server->port());
  beast::flat_buffer buf;
  asio::write(s, asio::buffer(request("GET", "/media/f.txt") + request("HEAD", "/media/f.txt") +
                              request("GET", "/media/f.txt", {{"Range", "bytes=5000-"}})));
  EXPECT_EQ(read_reply(s, buf).body, text + "end");
  EXPECT_EQ(read_reply(s, buf, true).get("content-length"), "5003");
  const auto part = read_reply(s, buf);
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "end");

  for (const char c : request("GET", "/media/f.txt")) asio::write(s, asio::buffer(&c, 1));
  EXPECT_EQ(read_reply(s, buf).body, text + "end");

  asio::write(s, asio::buffer(request("PUT", "/media/g.txt", {}, "uploaded") + request("GET", "/media/g.txt")));
  EXPECT_EQ(read_reply(s, buf).status, 201u);
  EXPECT_EQ(read_reply(s, buf).body, "uploaded");

  boost::system::error_code ec;
  asio::write(s, asio::buffer("GET /media/f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(70 * 1024, 'a')), ec);
  char byte;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(StaleTemporaries, OnlyOurOwnLeftoversGo) {
  test_support::TempDir dir("stale");
  const fs::path root = dir.path;
  fs::create_directories(root / "deep" / "deeper");
  // A process that has ended: its pid is free.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
  auto make = [&](const fs::path& p, bool old) {
    std::ofstream(p) << "x";
    if (old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  const std::pair<fs::path, bool> gone[] = {
      {root / ".qv-upload-0123456789abcdef.part", true},
      {root / "deep" / "deeper" / ".qv-copy-00000000000000ff.part", true},
      {root / "deep" / (".records.json.tmp-" + dead + "-1f2e"), false},
  };
  const std::pair<fs::path, bool> kept[] = {
      {root / ".qv-upload-0123456789abcdee.part", false},  // still being written
      {root / ".qv-upload-notes.txt", true},
      {root / "qv-upload-x.part", true},
      {root / "deep" / (".records.json.tmp-" + alive + "-1f2e"), true},  // its writer runs
      {root / "deep" / ".records.json.tmp-12x-1f2e", true},
      {root / "deep" / "holiday.mp4", true},
  };
  for (const auto& [p, old] : gone) make(p, old);
  for (const auto& [p, old] : kept) make(p, old);
  // A link to a folder elsewhere is not followed.
  test_support::TempDir outside("stale-outside");
  make(outside.path / ".qv-upload-0123456789abcdef.part", true);
  fs::create_directory_symlink(outside.path, root / "link");

  EXPECT_EQ(remove_stale_temporaries(root), std::size(gone));
  for (const auto& [p, old] : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& [p, old] : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(outside.path / ".qv-upload-0123456789abcdef.part"));
}

}  // namespace

namespace {

// A handler that fails with something that is not a std::exception: the
// session still answers, ends and stops counting, so stop and wait return.
TEST(HttpSessions, AHandlerThatThrowsAnythingStillEndsItsSession) {
  asio::io_context io;
  auto router = std::make_shared<Router>();
  router->handler = [](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.target == "/throw-int") throw 42;
    if (req.target == "/throw-std") throw std::runtime_error("bad");
    co_return http::Response{};
  };
  auto server = HttpServer::start(io, "127.0.0.1", 0, router);
  ASSERT_TRUE(server) << server.error();
  asio::io_context client;
  for (const char* target : {"/throw-int", "/throw-std", "/"}) {
    auto s = connect_to(client, (*server)->port());
    asio::write(s, asio::buffer(request("GET", target, {{"Connection", "close"}})));
    beast::flat_buffer buf;
    EXPECT_EQ(read_reply(s, buf).status, std::string_view(target) == "/" ? 200u : 500u) << target;
  }
  (*server)->stop();
  auto waited = std::async(std::launch::async, [&] { (*server)->wait(); });
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a session stayed counted";
  EXPECT_TRUE((*server)->finished());
}

}  // namespace
