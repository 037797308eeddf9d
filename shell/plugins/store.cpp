#include "shell/plugins/store.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace shell::plugins {
namespace {

// Serialises writers of one folder across processes: flock on the folder itself.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = std::strerror(errno);
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

struct ReadError {
  std::string text;
  bool bad_content = false;  // read, but not a JSON object: no save can merge with it
};

std::expected<nlohmann::json, ReadError> read_store(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return nlohmann::json::object();
  if (!fs::is_regular_file(file, ec)) return std::unexpected(ReadError{"not a file"});
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !in.is_open()) return std::unexpected(ReadError{std::strerror(errno)});
  auto v = common::json::parse_strict(text);
  if (!v) return std::unexpected(ReadError{v.error(), true});
  if (!v->is_object()) return std::unexpected(ReadError{"the store is not a JSON object", true});
  return std::move(*v);
}

// "store.json.corrupt-20260102-030405" (with "-2", "-3" when taken).
fs::path aside_name(const fs::path& file) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const auto base = file.string() + ".corrupt-" + stamp;
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 2; fs::exists(candidate, ec); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace

KvStore::KvStore(fs::path file) : file_(std::move(file)) {}

std::expected<void, std::string> KvStore::reload() {
  auto v = read_store(file_);
  if (!v) return std::unexpected("failed to load store " + file_.string() + ": " + v.error().text);
  std::lock_guard lock(mutex_);
  data_ = std::move(*v);
  pending_.clear();
  cleared_ = false;
  return {};
}

std::optional<nlohmann::json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  data_[key] = value;
  pending_[key] = std::move(value);
}

bool KvStore::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  pending_[key] = std::nullopt;
  return data_.erase(key) > 0;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<nlohmann::json> KvStore::values() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& v : data_) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> KvStore::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

std::size_t KvStore::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

void KvStore::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::json::object();
  pending_.clear();
  cleared_ = true;
}

std::expected<void, std::string> KvStore::save() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected("failed to save store " + file_.string() + ": " + ec.message());
  FolderLock folder(file_.parent_path());
  if (!folder.error().empty()) return std::unexpected("failed to save store " + file_.string() + ": " + folder.error());

  nlohmann::json merged;
  if (cleared_) {
    merged = nlohmann::json::object();
  } else if (auto disk = read_store(file_); disk) {
    merged = std::move(*disk);
  } else {
    // A file we cannot read is not merged (and not lost: it is replaced only
    // by what this instance holds, which was read from it or written by us).
    merged = data_;
  }
  for (const auto& [key, value] : pending_) {
    if (value) merged[key] = *value;
    else merged.erase(key);
  }
  if (auto w = common::write_file_atomic(file_, common::json::dump_pretty(merged)); !w)
    return std::unexpected("failed to save store " + file_.string() + ": " + w.error());
  data_ = std::move(merged);
  pending_.clear();
  cleared_ = false;
  return {};
}

std::expected<fs::path, std::string> StoreRegistry::resolve(const std::string& path) const {
  fs::path p(path);
  if (path.empty() || p.is_absolute()) return std::unexpected("invalid store path: " + path);
  for (const auto& part : p)
    if (part == "..") return std::unexpected("invalid store path: " + path);
  return (folder_ / p).lexically_normal();
}

std::expected<std::uint64_t, std::string> StoreRegistry::load(const std::string& path) {
  auto file = resolve(path);
  if (!file) return std::unexpected(file.error());
  std::lock_guard lock(mutex_);
  for (const auto& [rid, store] : by_rid_)
    if (store->file() == *file) return rid;
  auto store = std::make_shared<KvStore>(*file);
  if (auto bad = read_store(*file); !bad && bad.error().bad_content) {
    // Starting on defaults over a file every save would refuse to merge with
    // loses each later change: the bad file is kept aside and a fresh store
    // begins, which the user is told about once.
    const auto aside = aside_name(*file);
    std::error_code ec;
    fs::rename(*file, aside, ec);
    if (ec) return std::unexpected("failed to load store " + file->string() + ": " + bad.error().text +
                                   "; it could not be moved aside: " + ec.message());
    notices_.push_back(Notice{*file, aside, bad.error().text});
  }
  if (auto r = store->reload(); !r) return std::unexpected(r.error());
  auto rid = next_++;
  by_rid_.emplace(rid, std::move(store));
  return rid;
}

std::optional<std::uint64_t> StoreRegistry::find(const std::string& path) const {
  auto file = resolve(path);
  if (!file) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& [rid, store] : by_rid_)
    if (store->file() == *file) return rid;
  return std::nullopt;
}

std::shared_ptr<KvStore> StoreRegistry::get(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = by_rid_.find(rid);
  return it == by_rid_.end() ? nullptr : it->second;
}

std::vector<StoreRegistry::Notice> StoreRegistry::take_notices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

bool StoreRegistry::close(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  return by_rid_.erase(rid) > 0;
}

}  // namespace shell::plugins
