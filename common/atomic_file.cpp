#include "common/atomic_file.hpp"

#include "common/random.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace common {
namespace {

std::string errno_text() { return std::strerror(errno); }

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  return path.parent_path() /
         fmt::format(".{}.tmp-{}-{:x}", path.filename().string(), ::getpid(), random_u64());
}

// Writes every part, many per system call.
bool write_all(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t next = 0;
  while (next < parts.size() || !iov.empty()) {
    while (next < parts.size() && iov.size() < IOV_MAX) {
      if (!parts[next].empty())
        iov.push_back({const_cast<char*>(parts[next].data()), parts[next].size()});
      ++next;
    }
    if (iov.empty()) break;
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Drop what went out, keeping the rest of a part written in half.
    auto done = static_cast<std::size_t>(n);
    std::size_t drop = 0;
    while (drop < iov.size() && done >= iov[drop].iov_len) done -= iov[drop++].iov_len;
    if (drop < iov.size()) {
      iov[drop].iov_base = static_cast<char*>(iov[drop].iov_base) + done;
      iov[drop].iov_len -= done;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  return write_file_atomic(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::string_view> parts) {
  std::error_code ec;
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), ec.message()));

  const auto tmp = temp_sibling(path.has_parent_path() ? path : parent / path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), errno_text()));

  std::string failure;
  if (!write_all(fd, parts)) failure = fmt::format("cannot write {}: {}", tmp.string(), errno_text());
  else if (::fsync(fd) != 0) failure = fmt::format("cannot flush {}: {}", tmp.string(), errno_text());
  if (::close(fd) != 0 && failure.empty())
    failure = fmt::format("cannot close {}: {}", tmp.string(), errno_text());
  if (failure.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    failure = fmt::format("cannot replace {}: {}", path.string(), errno_text());
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return std::unexpected(failure);
  }
  // Make the rename itself durable.
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace common
