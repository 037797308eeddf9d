#pragma once
// The key-value store behind "plugin:store|...": one JSON object per file,
// shared by every window through one open instance per path. A save writes the
// whole file (temp file + rename) and merges with what is on disk, so writers
// holding other keys (another process on the same file) keep theirs.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell::plugins {

class KvStore {
 public:
  explicit KvStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Reads the file; a missing file is an empty store. Pending changes are dropped.
  std::expected<void, std::string> reload();

  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  bool erase(const std::string& key);  // true when the key was there
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;
  void clear();

  // Writes the store: under a lock of the folder, the keys on disk, with this
  // instance's changes since the last load or save applied over them.
  std::expected<void, std::string> save();

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  bool cleared_ = false;
  std::map<std::string, std::optional<nlohmann::json>> pending_;  // nullopt: deleted
};

// One open store per path, reached by a resource id.
class StoreRegistry {
 public:
  explicit StoreRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // path: relative to the folder, without ".." parts. Loads the file the
  // first time; later calls return the same instance and id. A file that is
  // not a JSON object is renamed to "<name>.corrupt-<stamp>" and the store
  // starts empty (see take_notices); a file that cannot be read fails.
  std::expected<std::uint64_t, std::string> load(const std::string& path);
  std::optional<std::uint64_t> find(const std::string& path) const;
  std::shared_ptr<KvStore> get(std::uint64_t rid) const;
  bool close(std::uint64_t rid);

  // Files moved aside since the last call, each reported once.
  struct Notice {
    std::filesystem::path file, moved_to;
    std::string reason;
  };
  std::vector<Notice> take_notices();

 private:
  std::expected<std::filesystem::path, std::string> resolve(const std::string& path) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<KvStore>> by_rid_;
  std::vector<Notice> notices_;
};

}  // namespace shell::plugins
