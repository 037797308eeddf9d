#pragma once
// Request and response as the WebDAV handler and the request pipeline see
// them. Internal to files/: it pulls in Beast, so only .cpp files include it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

namespace files::http {

namespace bhttp = boost::beast::http;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The request body as it arrives on the connection. read_some returns 0 at the
// end of the body; a cut connection or a malformed body sets `failed`.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<std::size_t> read_some(char* out, std::size_t size) = 0;
  virtual bool done() const = 0;
  virtual bool failed() const = 0;
};

struct Request {
  bhttp::verb method = bhttp::verb::unknown;
  std::string method_name;
  std::string target;  // origin-form or absolute-form, as received
  bhttp::fields headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  BodyReader* body = nullptr;  // never null while a handler runs
  // What the pipeline cut off the front of the path; the handler puts it back
  // in the hrefs it answers with, so clients find their own URLs there.
  std::string href_prefix;
  boost::asio::ip::tcp::endpoint peer;
  boost::asio::ip::tcp::endpoint local;  // where the client reached us

  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Response {
  bhttp::status status = bhttp::status::ok;
  bhttp::fields headers;
  std::string body;
  // When set, the body is `file_length` bytes of `file` from `file_offset`
  // instead of `body`. Shared: an open file may also be kept for later
  // requests, and stays open while an answer sends it.
  std::shared_ptr<const Fd> file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  // HEAD: the headers describe the body that GET would send, none is sent.
  bool head_only = false;
};

using Handler = std::function<awaitable<Response>(Request&)>;

}  // namespace files::http
