#include "files/webdav_client.hpp"

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/guarded.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/http_target.hpp"
#include "diagnostics/session.hpp"
#include "common/base64.hpp"
#include "common/temporaries.hpp"
#include "shell/plugins/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webdav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "quorvane_desktop";
constexpr std::size_t kChunk = 262144;
constexpr std::uint64_t kDownloadTimeoutMs = 21600000;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
// Enough of an error body for the 300-byte cut after trimming.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Runs a blocking transfer on a thread of its own so that hours of curl
// never hold a worker of the shared runtime; the coroutine wakes at its end.
// The thread belongs to the coroutine: should the coroutine go first (its
// runtime shutting down), `stop` asks the work to end and the thread is
// joined there, so no thread outlives the transfer or wakes a runtime that
// is gone.
// Not a template: GCC 12 mixes up lambdas of coroutine template instances.
asio::awaitable<void> on_own_thread(std::function<void()> work, std::function<void()> stop) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel done(co_await asio::this_coro::executor, 1);
  struct Joiner {
    std::thread thread;
    std::function<void()>& stop;
    ~Joiner() {
      if (!thread.joinable()) return;
      stop();
      thread.join();
    }
  } joiner{std::thread([&done, &work] {
             (void)common::panic::run_guarded("WebDAV transfer", work);
             done.try_send(boost::system::error_code{});
           }),
           stop};
  co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  joiner.thread.join();
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string basic_auth(const std::string& user, const std::optional<std::string>& password) {
  return "Basic " + common::base64::encode(user + ":" + password.value_or(""));
}

// The last component as the file name; empty when there is none usable.
std::optional<std::string> last_component(const std::string& path) {
  const fs::path p(path);
  const auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (common::utf8::lossy(name) != name) return std::nullopt;
  return name;
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// What both transfers learn from curl's header callback: the status of the
// final head (1xx heads start over) and its Content-Length.
struct Head {
  long status = 0;
  bool done = false;
  std::optional<std::uint64_t> content_length;

  // True when this line completed a final head.
  bool feed(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (done) return false;  // trailers
    if (line.starts_with("HTTP/")) {
      status = 0;
      content_length.reset();
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        long v = 0;
        for (char c : code) v = v * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        status = v;
      }
      return false;
    }
    if (line.empty()) {
      if (status >= 200) done = true;
      return done;
    }
    if (iequals_prefix(line, "content-length:")) {
      auto v = common::utf8::trim(line.substr(15));
      std::uint64_t n = 0;
      bool ok = !v.empty();
      for (char c : v) {
        if (c < '0' || c > '9' || n > (kNone - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + std::uint64_t(c - '0');
      }
      if (ok) content_length = n;
    }
    return false;
  }
};

// The options both transfers share: http(s) only, no redirects (a redirect
// could carry the Authorization header to another host), the total time
// limit and the client's proxy rule.
void common_options(CURL* c, const std::string& url, const diagnostics::HttpClient& client, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.timeout().count()));
  if (client.bypasses_proxy()) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

std::string curl_text(CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) return fmt::format("{} ({})", curl_easy_strerror(rc), errbuf);
  return curl_easy_strerror(rc);
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void append_header(SlistPtr& list, const std::string& name, const std::string& value) {
  // "Name;" sends a header with an empty value; "Name:" would drop it.
  const auto line = value.empty() ? name + ";" : name + ": " + value;
  list.reset(curl_slist_append(list.release(), line.c_str()));
}

// One transfer of a kind at a time: the slot is claimed before the first
// event and freed when that transfer ends.
template <class State>
CancelFlag claim(State& state) {
  std::lock_guard lock(state.mutex);
  if (state.cancel) return nullptr;
  state.cancel = std::make_shared<std::atomic<bool>>(false);
  return state.cancel;
}

template <class State>
struct Release {
  State& state;
  CancelFlag mine;
  ~Release() {
    {
      std::lock_guard lock(state.mutex);
      if (state.cancel == mine) state.cancel.reset();
    }
    state.idle.notify_all();
  }
};

template <class State>
bool end_transfer(State& state, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state.mutex);
  if (state.cancel) state.cancel->store(true);
  return state.idle.wait_until(lock, deadline, [&] { return !state.cancel; });
}

// ---------------------------------------------------------------- upload

// Events carry their fields in this order to the interface.
json upload_payload(const std::string& name, std::uint64_t size, std::uint64_t sent, std::uint64_t progress,
                    std::string_view status, std::string_view message) {
  return common::json_text(nlohmann::ordered_json{{"file_name", name},      {"file_size", size},
                                                  {"uploaded_bytes", sent}, {"progress", progress},
                                                  {"status", status},       {"message", message}});
}

struct Upload {
  host::Host* app = nullptr;
  std::string name;
  std::uint64_t size = 0;
  const char* chunk_message = "";
  CancelFlag cancel;
  int fd = -1;
  std::uint64_t sent = 0;
  std::uint64_t last = kNone;
  Head head;
  std::string body;
  std::optional<std::string> read_error;
};

std::size_t upload_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t want = std::min(size * n, kChunk);
  ssize_t got;
  do {
    got = ::read(u->fd, buf, want);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  if (u->cancel->load()) return CURL_READFUNC_ABORT;  // what was just read is dropped
  if (got < 0) {
    u->read_error = common::os_error(err);
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) return 0;
  u->sent += std::uint64_t(got);
  const auto progress = whole_percent(u->sent, u->size);
  if (std::exchange(u->last, progress) != progress)
    u->app->emit("webdav-upload-progress",
                 upload_payload(u->name, u->size, u->sent, progress, "uploading", u->chunk_message));
  return std::size_t(got);
}

std::size_t upload_header(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Upload*>(user)->head.feed(std::string_view(data, size * n));
  return size * n;
}

std::size_t upload_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  if (u->body.size() < kErrorBodyLimit) u->body.append(data, std::min(size * n, kErrorBodyLimit - u->body.size()));
  return size * n;
}

int upload_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* u = static_cast<Upload*>(user);
  // Once the answer has arrived the flag is no longer consulted.
  return u->cancel->load() && !u->head.done ? 1 : 0;
}

// The response when one arrived: its status and body; else the error text.
struct UploadAnswer {
  long status = 0;
  std::string body;
};

std::expected<UploadAnswer, std::string> perform_upload(Upload& u, const std::string& url,
                                                        const diagnostics::HttpClient& client,
                                                        const std::optional<std::string>& username,
                                                        const std::optional<std::string>& password,
                                                        const std::map<std::string, std::string>& extra,
                                                        std::uint64_t timeout_ms) {
  init_curl();
  auto request_failed = [](const std::string& text) { return "上传请求失败: " + text; };
  shell::plugins::http::Request check;
  check.method = "PUT";
  for (const auto& [k, v] : extra) check.headers.emplace_back(k, v);
  if (auto ok = shell::plugins::http::validate(check); !ok) return fail(request_failed(ok.error()));

  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(request_failed("failed to create an HTTP client"));
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  common_options(c, url, client, errbuf);

  SlistPtr headers(nullptr, curl_slist_free_all);
  append_header(headers, "Content-Type", "application/octet-stream");
  append_header(headers, "Content-Length", std::to_string(u.size));
  if (username) append_header(headers, "Authorization", basic_auth(*username, password));
  for (const auto& [k, v] : extra) append_header(headers, k, v);
  // The body goes at once, as the headers above describe; no "Expect".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(u.size));
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, upload_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &u);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, upload_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &u);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, upload_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &u);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, upload_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &u);

  const CURLcode rc = curl_easy_perform(c);
  if (u.head.done) {
    // The answer is in; a body that failed to arrive reads as empty.
    return UploadAnswer{u.head.status, rc == CURLE_OK ? std::move(u.body) : std::string()};
  }
  if (rc == CURLE_OK) return fail(request_failed("no response"));
  if (u.cancel->load()) return fail("上传已取消");
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(fmt::format("上传超时，已等待 {}ms", timeout_ms));
  if (u.read_error) return fail(request_failed(*u.read_error));
  return fail(request_failed(curl_text(rc, errbuf)));
}

// ---------------------------------------------------------------- download

json download_payload(const std::string& name, std::uint64_t size, std::uint64_t got, std::uint64_t progress,
                      std::string_view status, std::string_view message) {
  return common::json_text(nlohmann::ordered_json{{"file_name", name},        {"file_size", size},
                                                  {"downloaded_bytes", got}, {"progress", progress},
                                                  {"status", status},        {"message", message}});
}

void emit_webdav_download_progress(host::Host& app, const json& payload) {
  app.emit("webdav-download-progress", payload);
}

std::atomic<unsigned> temp_counter{0};

struct Download {
  host::Host* app = nullptr;
  std::string name;
  std::string save_path;
  std::uint64_t expected = 0;
  CancelFlag cancel;
  Head head;
  std::uint64_t effective = 0;
  std::string body;  // of a failed status
  fs::path temp;     // the file being written, renamed over save_path at the end
  int fd = -1;
  std::uint64_t count = 0;
  std::uint64_t last = kNone;
  std::optional<std::string> failure;

  bool ok_status() const { return head.status >= 200 && head.status <= 299; }

  // A 2xx head: sizes, the response event and the local file.
  bool on_head() {
    if (!ok_status()) return true;
    const std::uint64_t header_len = head.content_length.value_or(0);
    effective = header_len > 0 ? header_len : expected;
    common::logging::info(kTarget, diagnostics::session_prefix("[WebDAV][NativeDownload]") +
                                       fmt::format("resolved_size file={} header_content_length={} "
                                                   "expected_file_size={} effective_file_size={}",
                                                   name, header_len, expected, effective));
    emit_webdav_download_progress(
        *app, download_payload(name, effective, 0, 0, "downloading",
                               effective > 0 ? "正在下载..." : "正在下载，暂未获取到文件大小..."));
    // Written beside the target and renamed over it only when complete, so
    // that a failed or cancelled download leaves an existing file as it was.
    // Opening the path itself would refuse a folder here; the rename at the
    // end would only notice after the whole body.
    if (struct stat st{}; ::stat(save_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      failure = "创建本地文件失败: " + common::os_error(EISDIR);
      return false;
    }
    auto parent = fs::path(save_path).parent_path();
    (void)common::remove_dead_temporaries(parent);  // what a crashed download left here
    temp = parent / fmt::format(".{}-{}.qvdownload", ::getpid(), temp_counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = "创建本地文件失败: " + common::os_error(errno);
      temp.clear();
      return false;
    }
    return true;
  }
};

std::size_t download_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  if (d->head.feed(std::string_view(data, size * n)) && !d->on_head()) return 0;
  return size * n;
}

std::size_t download_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t len = size * n;
  if (!d->ok_status()) {
    if (d->body.size() < kErrorBodyLimit) d->body.append(data, std::min(len, kErrorBodyLimit - d->body.size()));
    return len;
  }
  if (d->cancel->load()) {
    d->failure = "下载已取消";
    return CURL_WRITEFUNC_ERROR;
  }
  for (std::size_t done = 0; done < len;) {
    const ssize_t w = ::write(d->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      d->failure = "写入本地文件失败: " + (w < 0 ? common::os_error(errno) : std::string("write accepted no bytes"));
      return CURL_WRITEFUNC_ERROR;
    }
    done += std::size_t(w);
  }
  d->count = d->count > kNone - len ? kNone : d->count + len;
  const std::uint64_t progress = d->effective == 0 ? 0 : whole_percent(d->count, d->effective);
  if (std::exchange(d->last, progress) != progress)
    emit_webdav_download_progress(*d->app,
                                  download_payload(d->name, d->effective, d->count, progress, "downloading", "正在下载..."));
  return len;
}

int download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(user)->cancel->load() ? 1 : 0;
}

// Steps from the client to the renamed file; the failure text otherwise.
std::expected<void, std::string> perform_download(Download& d, const std::string& url,
                                                  const std::optional<std::string>& username,
                                                  const std::optional<std::string>& password) {
  auto client = diagnostics::build_http_client_for_target(url, std::chrono::milliseconds(kDownloadTimeoutMs));
  if (!client) return fail("创建下载客户端失败: " + client.error());
  init_curl();
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(std::string("下载请求失败: failed to create an HTTP client"));
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  common_options(c, url, *client, errbuf);
  SlistPtr headers(nullptr, curl_slist_free_all);
  if (username) append_header(headers, "Authorization", basic_auth(*username, password));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, download_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, download_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, download_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);

  const CURLcode rc = curl_easy_perform(c);
  if (d.failure) return fail(*d.failure);
  if (d.head.done && !d.ok_status())
    return fail("下载失败: HTTP " + status_display(d.head.status) + " " +
                diagnostics::truncate_feedback_error_body(rc == CURLE_OK ? d.body : std::string()));
  if (rc != CURLE_OK) {
    if (d.cancel->load()) return fail("下载已取消");
    if (!d.head.done) {
      if (rc == CURLE_OPERATION_TIMEDOUT) return fail(fmt::format("下载超时，已等待 {}ms", kDownloadTimeoutMs));
      return fail("下载请求失败: " + curl_text(rc, errbuf));
    }
    return fail("读取下载数据失败: " + curl_text(rc, errbuf));
  }
  if (!d.head.done || d.fd < 0) return fail(std::string("下载请求失败: no response"));
  if (::fsync(d.fd) != 0) return fail("刷新本地文件失败: " + common::os_error(errno));
  ::close(std::exchange(d.fd, -1));
  if (::rename(d.temp.c_str(), d.save_path.c_str()) != 0) return fail("刷新本地文件失败: " + common::os_error(errno));
  d.temp.clear();
  return {};
}

}  // namespace

UploadTier upload_tier(std::uint64_t size) {
  if (size <= 104857600ull) return {600000, "正在准备上传...", "正在上传..."};
  if (size <= 2147483648ull) return {3600000, "大文件上传可能较慢，请耐心等待", "大文件上传可能较慢，请耐心等待"};
  return {21600000, "超大文件上传时间较长，请保持程序前台并耐心等待", "超大文件上传时间较长，请保持程序前台并耐心等待"};
}

std::uint64_t whole_percent(std::uint64_t total, std::uint64_t size) {
  if (size == 0) return 100;
  const std::uint64_t product = total > kNone / 100 ? kNone : total * 100;
  return std::min<std::uint64_t>(100, product / size);
}

std::string status_display(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", status);
}

Outcome cancel_webdav_upload(WebdavUploadState& state) {
  std::lock_guard lock(state.mutex);
  if (state.cancel) state.cancel->store(true);
  return nullptr;
}

Outcome cancel_webdav_download(WebdavDownloadState& state) {
  std::lock_guard lock(state.mutex);
  if (state.cancel) state.cancel->store(true);
  return nullptr;
}

bool end_webdav_upload(WebdavUploadState& state, std::chrono::steady_clock::time_point deadline) {
  return end_transfer(state, deadline);
}

bool end_webdav_download(WebdavDownloadState& state, std::chrono::steady_clock::time_point deadline) {
  return end_transfer(state, deadline);
}

awaitable<Outcome> upload_webdav_local_file(host::Host& app, WebdavUploadState& state, std::string local_path,
                                            std::string upload_url, std::optional<std::string> username,
                                            std::optional<std::string> password,
                                            std::optional<std::map<std::string, std::string>> headers) {
  const auto name = last_component(local_path);
  if (!name) co_return fail("无效的文件路径: " + local_path);
  std::error_code ec;
  const auto status = fs::status(local_path, ec);
  if (ec || !fs::exists(status)) {
    co_return fail("读取文件信息失败: " + common::os_error(ec ? ec.value() : ENOENT));
  }
  if (!fs::is_regular_file(status)) co_return fail("不是有效文件: " + local_path);
  const std::uint64_t size = fs::file_size(local_path, ec);
  if (ec) co_return fail("读取文件信息失败: " + common::os_error(ec.value()));
  const auto tier = upload_tier(size);

  // Registered before the start event: a refused second upload must not
  // show the interface a start for a transfer that never runs.
  const CancelFlag cancel = claim(state);
  if (!cancel) co_return fail(std::string("当前已有文件上传任务进行中"));
  const Release<WebdavUploadState> release{state, cancel};

  app.emit("webdav-upload-progress", upload_payload(*name, size, 0, 0, "uploading", tier.start_message));
  common::logging::info(kTarget, diagnostics::session_prefix("[WebDAV][NativeUpload]") +
                                     fmt::format("starting file={} size={} upload_url={} timeout_ms={}", *name, size,
                                                 diagnostics::redact_userinfo(upload_url), tier.timeout_ms));

  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return fail("打开文件失败: " + common::os_error(errno));
  auto upload = std::make_shared<Upload>();
  upload->app = &app;
  upload->name = *name;
  upload->size = size;
  upload->chunk_message = tier.chunk_message;
  upload->cancel = cancel;
  upload->fd = fd;
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};

  auto client = diagnostics::build_http_client_for_target(upload_url, std::chrono::milliseconds(tier.timeout_ms));
  if (!client) co_return fail("创建上传客户端失败: " + client.error());

  using R = std::expected<UploadAnswer, std::string>;
  auto answer_box = std::make_shared<R>(std::unexpected(std::string("上传请求失败: internal error")));
  // Named, not a temporary of the co_await: GCC 12 mishandles those.
  std::function<void()> work = [answer_box, upload, url = upload_url, client = *client, username, password,
                          extra = headers.value_or(std::map<std::string, std::string>{}), timeout = tier.timeout_ms] {
    try {
      *answer_box = perform_upload(*upload, url, client, username, password, extra, timeout);
    } catch (const std::exception& e) {
      *answer_box = std::unexpected(std::string("上传请求失败: ") + e.what());
    }
  };
  std::function<void()> stop = [cancel] { cancel->store(true); };
  co_await on_own_thread(std::move(work), std::move(stop));
  auto& answer = *answer_box;
  auto error_event = [&](const std::string& text) {
    app.emit("webdav-upload-progress",
             upload_payload(*name, size, upload->sent, std::min<std::uint64_t>(upload->last, 100), "error", text));
  };
  if (!answer) {
    error_event(answer.error());
    co_return fail(answer.error());
  }
  const auto status_text = status_display(answer->status);
  if (answer->status < 200 || answer->status > 299) {
    auto text = "上传失败: HTTP " + status_text + " " + diagnostics::truncate_feedback_error_body(answer->body);
    error_event(text);
    co_return fail(std::move(text));
  }
  app.emit("webdav-upload-progress", upload_payload(*name, size, size, 100, "success", "上传完成"));
  common::logging::info(kTarget, diagnostics::session_prefix("[WebDAV][NativeUpload]") +
                                     fmt::format("success file={} size={} status={}", *name, size, status_text));
  co_return nullptr;
}

awaitable<Outcome> download_webdav_remote_file(host::Host& app, WebdavDownloadState& state, std::string download_url,
                                               std::string save_path, std::optional<std::uint64_t> expected_size,
                                               std::optional<std::string> username,
                                               std::optional<std::string> password) {
  const auto name = last_component(save_path);
  if (!name) co_return fail("无效的保存路径: " + save_path);
  if (const auto parent = fs::path(save_path).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return fail("创建下载目录失败: " + common::os_error(ec.value()));
  }
  // Registered before the first event, as for uploads.
  const CancelFlag cancel = claim(state);
  if (!cancel) co_return fail(std::string("当前已有文件下载任务进行中"));
  const Release<WebdavDownloadState> release{state, cancel};

  const std::uint64_t expected = expected_size.value_or(0);
  emit_webdav_download_progress(
      app, download_payload(*name, expected, 0, 0, "downloading",
                            expected > 0 ? "正在准备下载..." : "正在准备下载，暂未获取到文件大小..."));
  common::logging::info(kTarget, diagnostics::session_prefix("[WebDAV][NativeDownload]") +
                                     fmt::format("starting file={} save_path={} download_url={} timeout_ms={}", *name,
                                                 save_path, diagnostics::redact_userinfo(download_url),
                                                 kDownloadTimeoutMs));

  auto d_box = std::make_shared<Download>();
  d_box->app = &app;
  d_box->name = *name;
  d_box->save_path = save_path;
  d_box->expected = expected;
  d_box->cancel = cancel;
  using R = std::expected<void, std::string>;
  auto result_box = std::make_shared<R>(std::unexpected(std::string("下载请求失败: internal error")));
  std::function<void()> work = [d = d_box, result_box, url = download_url, username, password] {
    try {
      *result_box = perform_download(*d, url, username, password);
    } catch (const std::exception& e) {
      *result_box = std::unexpected(std::string("下载请求失败: ") + e.what());
    }
    if (d->fd >= 0) ::close(std::exchange(d->fd, -1));
    if (!*result_box && !d->temp.empty()) {
      std::error_code ignored;
      fs::remove(d->temp, ignored);
    }
  };
  std::function<void()> stop = [cancel] { cancel->store(true); };
  co_await on_own_thread(std::move(work), std::move(stop));
  const auto& result = *result_box;
  if (!result) {
    emit_webdav_download_progress(app, download_payload(*name, 0, 0, 0, "error", result.error()));
    co_return fail(result.error());
  }
  const auto& d = *d_box;
  emit_webdav_download_progress(
      app, download_payload(*name, d.effective > 0 ? d.effective : d.count, d.count, 100, "success", "下载完成"));
  common::logging::info(kTarget, diagnostics::session_prefix("[WebDAV][NativeDownload]") +
                                     fmt::format("success file={} size={} save_path={}", *name, d.count, save_path));
  co_return nullptr;
}

}  // namespace webdav
