#include "core/file_commands.hpp"

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "discovery/blocking.hpp"
#include "platform/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace core {
namespace {

constexpr std::string_view kFileCommandsLog = "quorvane_desktop";

common::Outcome fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

common::Outcome delete_local_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("文件不存在");
  if (S_ISDIR(st.st_mode)) return fail("当前仅支持删除文件");
  if (::unlink(path.c_str()) != 0) return fail("删除文件失败: " + common::os_error(errno));
  return nullptr;
}

common::Outcome open_file_externally(const std::string& path) {
  if (auto r = platform::open_path(path); !r) return fail(r.error());
  return nullptr;
}

common::Outcome read_local_file_bytes(const std::string& raw) {
  const std::string path(common::utf8::trim(raw));
  if (!is_regular_file(path)) return fail("文件不存在");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("读取文件失败: " + common::os_error(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("读取文件信息失败: " + common::os_error(e));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit) {
    ::close(fd);
    return fail("文件过大，无法预览");
  }
  nlohmann::json::binary_t bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(done + 65536);  // the file may have grown; stay within the limit
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail("读取文件失败: " + common::os_error(e));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > kPreviewLimit) {
      ::close(fd);
      return fail("文件过大，无法预览");
    }
  }
  ::close(fd);
  bytes.resize(done);
  bytes.set_subtype(kByteArraySubtype);
  return nlohmann::json::binary(std::move(bytes), kByteArraySubtype);
}

boost::asio::awaitable<common::Outcome> read_local_file_bytes_off_main(std::string path) {
  auto pending = discovery::run_blocking([&path] { return read_local_file_bytes(path); });
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected("读取文件失败: " + done.error());
  co_return std::move(*done);
}

void reveal_file_in_system_explorer(const std::string& path) { platform::reveal_path(path); }

common::Outcome reveal_file_in_explorer(const std::string& raw) {
  const std::string trimmed(common::utf8::trim(raw));
  common::logging::info(kFileCommandsLog, "[FileReveal] request path=" + trimmed);
  if (!is_regular_file(trimmed)) {
    common::logging::warn(kFileCommandsLog, "[FileReveal] target missing path=" + trimmed);
    return fail("文件不存在");
  }
  std::string resolved = trimmed;
  if (char* real = ::realpath(trimmed.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  common::logging::info(kFileCommandsLog, "[FileReveal] resolved path=" + resolved);
  const auto text = common::utf8::lossy(resolved);
  common::logging::info(kFileCommandsLog, "[FileReveal] explorer path=" + text);
  reveal_file_in_system_explorer(text);
  return nullptr;
}

common::Outcome read_clipboard_file_paths() { return nlohmann::json::array(); }

common::Outcome describe_foreground_window(Host&) { return nlohmann::json("非 Windows 平台不做前台窗口诊断"); }

bool is_byte_array(const nlohmann::ordered_json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kByteArraySubtype;
}

std::string byte_array_text(const nlohmann::ordered_json& v) {
  const auto& bytes = v.get_binary();
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    unsigned b = bytes[i];
    int n = 0;
    if (b >= 100) digits[n++] = char('0' + b / 100);
    if (b >= 10) digits[n++] = char('0' + (b / 10) % 10);
    digits[n++] = char('0' + b % 10);
    out.append(digits, n);
  }
  out += ']';
  return out;
}

}  // namespace core
