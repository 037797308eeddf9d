// The WebDAV upload and download clients against rclone and a scripted
// server, all on 127.0.0.1.
#include "common/json_text.hpp"
#include "files/tests/client_fixtures.hpp"
#include "files/webdav_client.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/lifecycle.hpp"
#include "core/service_set.hpp"
#include "core/tests/fake_host.hpp"
#include "common/base64.hpp"

#include <gmock/gmock.h>

#include <csignal>

#include <sys/resource.h>

namespace {

using namespace qv_test;
using host::Json;
using core::fakes::FakeHost;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kUp = "webdav-upload-progress";
constexpr const char* kDown = "webdav-download-progress";
constexpr std::uint64_t kMiB = 1024 * 1024;

// The state's registered transfer, read under its lock as the client writes it.
template <class State>
webdav::CancelFlag registered(State& state) {
  std::lock_guard lock(state.mutex);
  return state.cancel;
}

std::vector<Json> payloads(FakeHost& host, const std::string& event, const std::string& file = {}) {
  std::vector<Json> out;
  for (auto& e : host.events()) {
    if (e.name != event) continue;
    // The interface sees the fields in their declared order.
    EXPECT_TRUE(common::is_json_text(e.payload)) << event;
    const auto text = common::is_json_text(e.payload) ? common::json_text_of(e.payload) : std::string();
    std::vector<std::string> keys;
    if (!text.empty()) {
      const auto fields = nlohmann::ordered_json::parse(text);
      for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
    }
    const char* loaded = event == std::string(kUp) ? "uploaded_bytes" : "downloaded_bytes";
    EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "file_size", loaded, "progress", "status", "message"}));
    const Json payload = common::plain_json(e.payload);
    if (file.empty() || payload["file_name"] == file) out.push_back(payload);
  }
  return out;
}

std::vector<std::string> messages(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e["message"]);
  return out;
}

struct Client : testing::Test {
  FakeHost host;
  TempDir dir;
  webdav::WebdavUploadState& up = host.state<webdav::WebdavUploadState>();
  webdav::WebdavDownloadState& down = host.state<webdav::WebdavDownloadState>();

  common::Outcome download(const std::string& url, const fs::path& save, std::optional<std::uint64_t> expected = {},
                           std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
    return start_download(url, save, expected, user, pass).get();
  }
  std::future<common::Outcome> start_download(const std::string& url, const fs::path& save,
                                              std::optional<std::uint64_t> expected = {},
                                              std::optional<std::string> user = {},
                                              std::optional<std::string> pass = {}) {
    return run_command(host.executor(),
                       webdav::download_webdav_remote_file(host, down, url, save.string(), expected, user, pass));
  }
  std::future<common::Outcome> start_upload(const fs::path& file, const std::string& url,
                                            std::optional<std::string> user = {}, std::optional<std::string> pass = {},
                                            std::optional<std::map<std::string, std::string>> headers = {}) {
    return run_command(host.executor(),
                       webdav::upload_webdav_local_file(host, up, file.string(), url, user, pass, headers));
  }
  common::Outcome upload(const fs::path& file, const std::string& url, std::optional<std::string> user = {},
                         std::optional<std::string> pass = {},
                         std::optional<std::map<std::string, std::string>> headers = {}) {
    return start_upload(file, url, user, pass, headers).get();
  }
  // Entries of the folder: a failed download leaves no temporary file behind.
  std::vector<std::string> listing(const fs::path& p) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Chunk events rise strictly, end at 100 and stay within 101.
void expect_rising_to_100(const std::vector<Json>& chunks, const char* bytes_key) {
  ASSERT_FALSE(chunks.empty());
  EXPECT_LE(chunks.size(), 101u);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_GT(chunks[i]["progress"], chunks[i - 1]["progress"]);
    EXPECT_GT(chunks[i][bytes_key], chunks[i - 1][bytes_key]);
  }
  EXPECT_EQ(chunks.back()["progress"], 100);
}

// ------------------------------------------------------------------ download

TEST_F(Client, DownloadOf200MiBFromRcloneWithTheEventSequence) {
  TempDir served;
  const std::uint64_t size = 200 * kMiB;
  write_random_file(served.path / "big.bin", size);
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with credentials" : "without credentials");
    host.clear_events();
    Rclone server(served.path, auth ? "alice" : "", auth ? "s3cret" : "");
    ASSERT_TRUE(server.up());
    const auto save = dir.path / (auth ? "auth" : "open") / "big.bin";  // the folder does not exist yet
    auto r = auth ? download(server.url("/big.bin"), save, size, "alice", "s3cret")
                  : download(server.url("/big.bin"), save, size);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_TRUE(same_files(save, served.path / "big.bin"));
    EXPECT_EQ(listing(save.parent_path()), std::vector<std::string>{"big.bin"});

    auto ev = payloads(host, kDown);
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0], (Json{{"file_name", "big.bin"}, {"file_size", size}, {"downloaded_bytes", 0},
                           {"progress", 0}, {"status", "downloading"}, {"message", "正在准备下载..."}}));
    EXPECT_EQ(ev[1], (Json{{"file_name", "big.bin"}, {"file_size", size}, {"downloaded_bytes", 0},
                           {"progress", 0}, {"status", "downloading"}, {"message", "正在下载..."}}));
    std::vector<Json> chunks(ev.begin() + 2, ev.end() - 1);
    expect_rising_to_100(chunks, "downloaded_bytes");
    for (auto& c : chunks) EXPECT_EQ(c["message"], "正在下载...");
    EXPECT_EQ(ev.back(), (Json{{"file_name", "big.bin"}, {"file_size", size}, {"downloaded_bytes", size},
                               {"progress", 100}, {"status", "success"}, {"message", "下载完成"}}));
    EXPECT_EQ(registered(down), nullptr);
  }
}

TEST_F(Client, FailedDownloadsLeaveAnExistingFileAsItWas) {
  TempDir served;
  write_file(served.path / "there.txt", "new content");
  Rclone server(served.path, "alice", "s3cret");
  ASSERT_TRUE(server.up());
  std::uint16_t closed_port;
  ::close(listen_loopback(closed_port));
  struct Case {
    std::string url;
    std::optional<std::string> user, pass;
    std::string prefix;
  };
  const Case cases[] = {
      {server.url("/missing.txt"), "alice", "s3cret", "下载失败: HTTP 404 Not Found "},
      {server.url("/there.txt"), "alice", "wrong", "下载失败: HTTP 401 Unauthorized "},
      {server.url("/there.txt"), {}, {}, "下载失败: HTTP 401 Unauthorized "},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", {}, {}, "下载请求失败: "},
  };
  const auto save = dir.path / "keep.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    write_file(save, "precious");
    host.clear_events();
    auto r = download(c.url, save, 11, c.user, c.pass);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
    EXPECT_EQ(read_file(save), "precious");
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"keep.txt"});
    auto ev = payloads(host, kDown);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev.back(), (Json{{"file_name", "keep.txt"}, {"file_size", 0}, {"downloaded_bytes", 0},
                               {"progress", 0}, {"status", "error"}, {"message", r.error()}}));
  }
  // A success replaces it.
  auto r = download(server.url("/there.txt"), save, {}, "alice", "s3cret");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(save), "new content");
}

TEST_F(Client, ErrorBodiesAreTrimmedAndCutTo300Bytes) {
  const std::string long_body = " \n\t" + std::string(299, 'a') + "\xE4\xB8\xAD" + std::string(500, 'b') + "\r\n ";
  struct Case {
    int status;
    const char* reason;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {404, "Not Found", long_body, "下载失败: HTTP 404 Not Found "},
      {401, "Unauthorized", "  short  ", "下载失败: HTTP 401 Unauthorized short"},
      {599, "Whatever", "", "下载失败: HTTP 599 <unknown status code> "},
      {423, "Locked", "x", "下载失败: HTTP 423 Locked x"},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const ScriptServer::Conn& conn) { conn.send(response(c.status, c.reason, c.body)); });
    auto r = download(server.url("/f"), dir.path / "f");
    ASSERT_FALSE(r);
    if (c.body == long_body) {
      // 300 bytes of the trimmed body, never half a character, then "...".
      EXPECT_THAT(r.error(), StartsWith(c.text + std::string(299, 'a')));
      EXPECT_TRUE(r.error().ends_with("..."));
      EXPECT_LE(r.error().size(), c.text.size() + 303);
      EXPECT_EQ(common::utf8::lossy(r.error()), r.error());
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_FALSE(fs::exists(dir.path / "f"));
  }
}

TEST_F(Client, DownloadSizesFromTheHeadTheArgumentOrTheCount) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::uint64_t> expected;
    std::vector<std::string> messages;
    std::vector<std::uint64_t> progress;
    std::uint64_t final_size, final_count;
  };
  const std::string body(100, 'z');
  const Case cases[] = {
      {"no length at all", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, std::nullopt,
       {"正在准备下载，暂未获取到文件大小...", "正在下载，暂未获取到文件大小...", "正在下载...", "下载完成"},
       {0, 0, 0, 100}, 100, 100},
      {"empty body, expected size", response(200, "OK", ""), 5000,
       {"正在准备下载...", "正在下载...", "下载完成"}, {0, 0, 100}, 5000, 0},
      {"longer than expected", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 10,
       {"正在准备下载...", "正在下载...", "正在下载...", "下载完成"}, {0, 0, 100, 100}, 10, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_events();
    ScriptServer server([&](const ScriptServer::Conn& conn) { conn.send(c.answer); });
    auto r = download(server.url("/f.bin"), dir.path / "f.bin", c.expected);
    ASSERT_TRUE(r) << r.error();
    auto ev = payloads(host, kDown);
    EXPECT_EQ(messages(ev), c.messages);
    std::vector<std::uint64_t> progress;
    for (auto& e : ev) progress.push_back(e["progress"]);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(ev.back()["file_size"], c.final_size);
    EXPECT_EQ(ev.back()["downloaded_bytes"], c.final_count);
    EXPECT_EQ(fs::file_size(dir.path / "f.bin"), c.final_count);
  }
}

TEST_F(Client, DownloadCancelMidBodyAndBeforeTheHead) {
  const auto save = dir.path / "keep.bin";
  struct Case {
    const char* name;
    ScriptServer::Script script;
    std::size_t events_before_cancel;
  };
  const Case cases[] = {
      {"mid-body",
       [](const ScriptServer::Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n");
         c.send(std::string(kMiB, 'x'));
         c.hold(30s);
       },
       3},
      {"before the head", [](const ScriptServer::Conn& c) { c.hold(30s); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_events();
    write_file(save, "precious");
    ScriptServer server(c.script);
    auto f = start_download(server.url("/keep.bin"), save);
    ASSERT_TRUE(wait_until([&] { return payloads(host, kDown).size() >= c.events_before_cancel; }));
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(webdav::cancel_webdav_download(down), nullptr);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "下载已取消");
    EXPECT_EQ(read_file(save), "precious");
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"keep.bin"});
    auto ev = payloads(host, kDown);
    EXPECT_EQ(ev.back()["status"], "error");
    EXPECT_EQ(ev.back()["message"], "下载已取消");
    EXPECT_EQ(registered(down), nullptr);
  }
  // The state is free again and a cancel with nothing running reaches no later download.
  EXPECT_EQ(webdav::cancel_webdav_download(down), nullptr);
  ScriptServer ok([](const ScriptServer::Conn& c) { c.send(response(200, "OK", "fresh")); });
  auto r = download(ok.url("/x"), save);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(save), "fresh");
}

TEST_F(Client, SecondDownloadIsRefusedWithoutAnyEvent) {
  ScriptServer stall([](const ScriptServer::Conn& c) { c.hold(30s); });
  auto first = start_download(stall.url("/one"), dir.path / "one");
  ASSERT_TRUE(wait_until([&] { return registered(down) != nullptr; }));
  auto second = download(stall.url("/two"), dir.path / "two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "当前已有文件下载任务进行中");
  EXPECT_TRUE(payloads(host, kDown, "two").empty());
  EXPECT_FALSE(fs::exists(dir.path / "two"));
  webdav::cancel_webdav_download(down);
  EXPECT_EQ(first.get().error(), "下载已取消");
}

TEST_F(Client, BadSavePathsFailWithoutEvents) {
  write_file(dir.path / "plain", "x");
  struct Case {
    std::string path, prefix;
  };
  const Case cases[] = {
      {"/", "无效的保存路径: /"},
      {(dir.path / "a" / "..").string(), "无效的保存路径: "},
      {(dir.path / "bad\xff").string(), "无效的保存路径: "},
      {(dir.path / "plain" / "sub" / "f").string(), "创建下载目录失败: "},
  };
  for (const auto& c : cases) {
    auto r = download("http://127.0.0.1:9/x", c.path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
  }
  EXPECT_TRUE(payloads(host, kDown).empty());
}

// The error event of a failed download: zeros and the command's text.
Json download_error_event(const std::string& name, const std::string& text) {
  return Json{{"file_name", name}, {"file_size", 0}, {"downloaded_bytes", 0},
              {"progress", 0},     {"status", "error"}, {"message", text}};
}

TEST_F(Client, DownloadBodyCutShortIsAReadFailureAndLeavesNoPartialFile) {
  const auto save = dir.path / "keep.bin";
  write_file(save, "precious");
  ScriptServer server([](const ScriptServer::Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n");
    c.send(std::string(100 * 1024, 'x'));  // then the connection ends
  });
  auto r = download(server.url("/keep.bin"), save);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("读取下载数据失败: "));
  EXPECT_EQ(read_file(save), "precious");
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"keep.bin"});
  auto ev = payloads(host, kDown);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[1]["message"], "正在下载...");
  EXPECT_EQ(ev.back(), download_error_event("keep.bin", r.error()));
  EXPECT_EQ(registered(down), nullptr);
}

TEST_F(Client, DownloadWithoutAnyAnswerIsARequestFailure) {
  ScriptServer server([](const ScriptServer::Conn&) {});  // reads the request, closes
  auto r = download(server.url("/x"), dir.path / "x.bin");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("下载请求失败: "));
  EXPECT_TRUE(listing(dir.path).empty());
  auto ev = payloads(host, kDown);
  ASSERT_EQ(ev.size(), 2u);  // the first event and the error, no response event
  EXPECT_EQ(ev.back(), download_error_event("x.bin", r.error()));
}

// Writes past a size limit fail with EFBIG: the process's file-size limit
// stands in for a full disk while the download writes.
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit lim{bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

TEST_F(Client, DownloadWriteFailureRemovesThePartialFileAndKeepsTheOldOne) {
  const auto save = dir.path / "big.bin";
  write_file(save, "precious");
  ScriptServer server([](const ScriptServer::Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\nConnection: close\r\n\r\n");
    c.send(std::string(4 * kMiB, 'x'));
  });
  common::Outcome r;
  {
    FileSizeLimit limit(256 * 1024);
    r = download(server.url("/big.bin"), save);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入本地文件失败: File too large (os error 27)");
  EXPECT_EQ(read_file(save), "precious");
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"big.bin"});
  auto ev = payloads(host, kDown);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.back(), download_error_event("big.bin", r.error()));
  for (std::size_t i = 2; i + 1 < ev.size(); ++i) EXPECT_LT(ev[i]["downloaded_bytes"], 256 * 1024 + 1);
  EXPECT_EQ(registered(down), nullptr);

  // Nothing is held: the next download goes through.
  ScriptServer ok([](const ScriptServer::Conn& c) { c.send(response(200, "OK", "fresh")); });
  auto again = download(ok.url("/big.bin"), save);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(save), "fresh");
}

TEST_F(Client, DownloadOntoAFolderIsRefusedAndLeavesTheFolderAlone) {
  const auto save = dir.path / "folder";
  fs::create_directory(save);
  write_file(save / "inside.txt", "kept");
  ScriptServer server([](const ScriptServer::Conn& c) { c.send(response(200, "OK", "body")); });
  auto r = download(server.url("/folder"), save);
  ASSERT_FALSE(r);
  // A folder at the save path is refused before anything is written.
  EXPECT_EQ(r.error(), "创建本地文件失败: Is a directory (os error 21)");
  EXPECT_EQ(read_file(save / "inside.txt"), "kept");
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"folder"});
  EXPECT_EQ(listing(save), std::vector<std::string>{"inside.txt"});
  EXPECT_EQ(payloads(host, kDown).back(), download_error_event("folder", r.error()));
}

// ------------------------------------------------------------------ upload

TEST_F(Client, UploadOf200MiBToRcloneWithTheEventSequence) {
  const std::uint64_t size = 200 * kMiB;
  write_random_file(dir.path / "big.bin", size);
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with credentials" : "without credentials");
    host.clear_events();
    TempDir served;
    Rclone server(served.path, auth ? "alice" : "", auth ? "s3cret" : "");
    ASSERT_TRUE(server.up());
    auto r = auth ? upload(dir.path / "big.bin", server.url("/big.bin"), "alice", "s3cret")
                  : upload(dir.path / "big.bin", server.url("/big.bin"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(same_files(served.path / "big.bin", dir.path / "big.bin"));
    auto ev = payloads(host, kUp);
    ASSERT_GE(ev.size(), 3u);
    const char* big = "大文件上传可能较慢，请耐心等待";
    EXPECT_EQ(ev[0], (Json{{"file_name", "big.bin"}, {"file_size", size}, {"uploaded_bytes", 0}, {"progress", 0},
                           {"status", "uploading"}, {"message", big}}));
    std::vector<Json> chunks(ev.begin() + 1, ev.end() - 1);
    expect_rising_to_100(chunks, "uploaded_bytes");
    for (auto& c : chunks) EXPECT_EQ(c["message"], big);
    EXPECT_EQ(ev.back(), (Json{{"file_name", "big.bin"}, {"file_size", size}, {"uploaded_bytes", size},
                               {"progress", 100}, {"status", "success"}, {"message", "上传完成"}}));
    EXPECT_EQ(registered(up), nullptr);
  }
}

TEST_F(Client, SmallUploadsAndTheirFailures) {
  TempDir served;
  Rclone server(served.path, "alice", "s3cret");
  ASSERT_TRUE(server.up());
  write_file(dir.path / "empty", "");
  write_file(dir.path / "small", "hello");
  struct Case {
    std::string file;
    std::optional<std::string> pass;
    std::vector<std::uint64_t> progress;
    std::vector<std::uint64_t> sent;
    std::string error_prefix;  // empty: success
  };
  const Case cases[] = {
      {"empty", "s3cret", {0, 100}, {0, 0}, ""},
      {"small", "s3cret", {0, 100, 100}, {0, 5, 5}, ""},
      // Nothing counted yet: the error event shows 100, as the last-reported value starts above it.
      {"empty", "wrong", {0, 100}, {0, 0}, "上传失败: HTTP 401 Unauthorized "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + *c.pass);
    host.clear_events();
    auto r = upload(dir.path / c.file, server.url("/" + c.file), "alice", c.pass);
    auto ev = payloads(host, kUp);
    std::vector<std::uint64_t> progress, sent;
    for (auto& e : ev) {
      progress.push_back(e["progress"]);
      sent.push_back(e["uploaded_bytes"]);
    }
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(ev.front()["message"], "正在准备上传...");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(served.path / c.file), read_file(dir.path / c.file));
      EXPECT_EQ(ev.back()["status"], "success");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith(c.error_prefix));
      EXPECT_EQ(ev.back()["status"], "error");
      EXPECT_EQ(ev.back()["message"], r.error());
    }
  }
}

TEST_F(Client, UploadChecksBeforeAnyEvent) {
  fs::create_directories(dir.path / "folder");
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {(dir.path / "folder").string(), "不是有效文件: " + (dir.path / "folder").string()},
      {(dir.path / "missing").string(), "读取文件信息失败: "},
      {"/", "无效的文件路径: /"},
      {(dir.path / "..").string(), "无效的文件路径: " + (dir.path / "..").string()},
  };
  for (const auto& c : cases) {
    auto r = upload(c.path, "http://127.0.0.1:9/x");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.text));
  }
  EXPECT_TRUE(payloads(host, kUp).empty());
}

TEST_F(Client, UploadRequestHeadersAndTheLongErrorBody) {
  write_file(dir.path / "f.txt", "12345");
  const std::string body = "\n<html>" + std::string(600, 'u') + "</html>\n";
  ScriptServer server([&](const ScriptServer::Conn& c) {
    c.drain(5);
    c.send(response(401, "Unauthorized", body));
  });
  auto r = upload(dir.path / "f.txt", server.url("/f.txt"), "", "pw",
                  std::map<std::string, std::string>{{"Content-Type", "text/plain"}, {"X-Sender", "desk"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "上传失败: HTTP 401 Unauthorized <html>" + std::string(294, 'u') + "...");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  const auto& h = heads[0];
  EXPECT_THAT(h, StartsWith("PUT /f.txt HTTP/1.1\r\n"));
  EXPECT_THAT(h, HasSubstr("Content-Type: application/octet-stream\r\n"));
  EXPECT_THAT(h, HasSubstr("Content-Type: text/plain\r\n"));  // beside ours, not instead
  EXPECT_THAT(h, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(h, HasSubstr("Authorization: Basic " + common::base64::encode(":pw") + "\r\n"));
  EXPECT_THAT(h, HasSubstr("X-Sender: desk\r\n"));
  EXPECT_THAT(h, testing::Not(HasSubstr("Expect:")));
  auto ev = payloads(host, kUp);
  ASSERT_EQ(ev.size(), 3u);  // start, 100 %, error
  EXPECT_EQ(ev.back()["message"], r.error());

  // A header that HTTP cannot carry fails the request after the start event.
  host.clear_events();
  auto bad = upload(dir.path / "f.txt", server.url("/f.txt"), {}, {},
                    std::map<std::string, std::string>{{"Bad Name", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), StartsWith("上传请求失败: "));
  EXPECT_EQ(messages(payloads(host, kUp)), (std::vector<std::string>{"正在准备上传...", bad.error()}));
}

TEST_F(Client, UploadCancelMidBodyAndASecondUploadRefused) {
  write_random_file(dir.path / "slow.bin", 64 * kMiB);
  write_file(dir.path / "other.txt", "x");
  // Reads a little, then stops reading: the sender blocks on a full socket.
  ScriptServer server([](const ScriptServer::Conn& c) {
    c.drain(3 * kMiB);
    c.hold(30s);
  });
  auto first = start_upload(dir.path / "slow.bin", server.url("/slow.bin"));
  ASSERT_TRUE(wait_until([&] { return payloads(host, kUp).size() >= 3; }));

  auto second = upload(dir.path / "other.txt", server.url("/other.txt"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "当前已有文件上传任务进行中");
  EXPECT_TRUE(payloads(host, kUp, "other.txt").empty());

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(webdav::cancel_webdav_upload(up), nullptr);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "上传已取消");
  auto ev = payloads(host, kUp);
  const auto& last_chunk = ev[ev.size() - 2];
  EXPECT_EQ(ev.back()["status"], "error");
  EXPECT_EQ(ev.back()["message"], "上传已取消");
  EXPECT_EQ(ev.back()["progress"], last_chunk["progress"]);
  EXPECT_GE(ev.back()["uploaded_bytes"], last_chunk["uploaded_bytes"]);
  EXPECT_GT(ev.back()["uploaded_bytes"], 0);
  EXPECT_EQ(registered(up), nullptr);
  // No upload running: a cancel is a no-op and the next upload goes through.
  EXPECT_EQ(webdav::cancel_webdav_upload(up), nullptr);
  ScriptServer ok([](const ScriptServer::Conn& c) {
    c.drain(1);
    c.send(response(201, "Created", ""));
  });
  auto again = upload(dir.path / "other.txt", ok.url("/other.txt"));
  EXPECT_TRUE(again) << again.error();
}

TEST_F(Client, CredentialsNeverReachTheLogOrTheEvents) {
  std::mutex m;
  std::vector<std::string> lines;
  common::logging::set_sink([&](common::logging::Level, std::string_view, std::string_view msg) {
    std::lock_guard lock(m);
    lines.emplace_back(msg);
  });
  TempDir served;
  write_file(served.path / "a.txt", "aaa");
  write_file(dir.path / "b.txt", "bbb");
  Rclone server(served.path, "alice", "urlsecret");
  ASSERT_TRUE(server.up());
  const std::string base = "http://alice:urlsecret@127.0.0.1:" + std::to_string(server.port);
  std::vector<std::string> outcomes;
  auto note = [&](const common::Outcome& r) { outcomes.push_back(r ? std::string("ok") : r.error()); };
  note(download(base + "/a.txt", dir.path / "a.txt"));
  note(download(server.url("/a.txt"), dir.path / "a2.txt", {}, "alice", "argsecret"));
  note(upload(dir.path / "b.txt", base + "/b.txt"));
  note(upload(dir.path / "b.txt", server.url("/b2.txt"), "alice", "argsecret"));
  std::uint16_t closed;
  ::close(listen_loopback(closed));
  note(download("http://alice:urlsecret@127.0.0.1:" + std::to_string(closed) + "/x", dir.path / "x"));
  common::logging::set_sink({});
  EXPECT_EQ(read_file(dir.path / "a.txt"), "aaa");  // the URL's credentials were used
  EXPECT_EQ(read_file(served.path / "b.txt"), "bbb");
  ASSERT_FALSE(lines.empty());
  bool started = false;
  for (auto& l : lines) {
    EXPECT_THAT(l, testing::Not(HasSubstr("secret"))) << l;
    started |= l.find("[WebDAV][NativeDownload][session:") == 0 && l.find("starting file=a.txt") != std::string::npos;
  }
  EXPECT_TRUE(started);
  for (auto& o : outcomes) EXPECT_THAT(o, testing::Not(HasSubstr("secret")));
  for (auto& e : host.events()) EXPECT_THAT(e.payload.dump(), testing::Not(HasSubstr("secret")));
}

// Quit cancels an upload and a download that stall mid-body and waits until
// both have ended: each answers its cancel, and the download leaves no
// temporary file behind.
TEST_F(Client, QuitEndsBothTransfersAndWaitsForThem) {
  write_random_file(dir.path / "up.bin", 64 * kMiB);
  const auto into = dir.path / "into";
  fs::create_directory(into);
  ScriptServer server([](const ScriptServer::Conn& c) {
    if (c.head.starts_with("GET")) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n");
      c.send(std::string(kMiB, 'x'));
    } else {
      c.drain(3 * kMiB);
    }
    c.hold(60s);
  });
  auto down_done = start_download(server.url("/down.bin"), into / "down.bin");
  auto up_done = start_upload(dir.path / "up.bin", server.url("/up.bin"));
  ASSERT_TRUE(wait_until([&] { return payloads(host, kDown).size() >= 3 && payloads(host, kUp).size() >= 3; }));

  const auto t0 = std::chrono::steady_clock::now();
  core::on_exit(host);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, core::kStopDeadline);
  ASSERT_EQ(down_done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(up_done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(down_done.get(), common::Outcome(std::unexpected(std::string("下载已取消"))));
  EXPECT_EQ(up_done.get(), common::Outcome(std::unexpected(std::string("上传已取消"))));
  EXPECT_TRUE(listing(into).empty());
  EXPECT_EQ(registered(up), nullptr);
  EXPECT_EQ(registered(down), nullptr);
}

TEST(WebdavClientRules, TiersPercentAndStatusTexts) {
  struct Tier {
    std::uint64_t size, timeout;
    std::string start;
  };
  const Tier tiers[] = {
      {0, 600000, "正在准备上传..."},
      {104857600, 600000, "正在准备上传..."},
      {104857601, 3600000, "大文件上传可能较慢，请耐心等待"},
      {2147483648, 3600000, "大文件上传可能较慢，请耐心等待"},
      {2147483649, 21600000, "超大文件上传时间较长，请保持程序前台并耐心等待"},
  };
  for (const auto& t : tiers) {
    EXPECT_EQ(webdav::upload_tier(t.size).timeout_ms, t.timeout) << t.size;
    EXPECT_EQ(webdav::upload_tier(t.size).start_message, t.start) << t.size;
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(webdav::whole_percent(0, 0), 100u);
  EXPECT_EQ(webdav::whole_percent(1, 3), 33u);
  EXPECT_EQ(webdav::whole_percent(200, 100), 100u);
  EXPECT_EQ(webdav::whole_percent(max / 2, max), 1u);  // the product saturates
  EXPECT_EQ(webdav::status_display(403), "403 Forbidden");
  EXPECT_EQ(webdav::status_display(207), "207 Multi-Status");
  EXPECT_EQ(webdav::status_display(299), "299 <unknown status code>");
}

}  // namespace
