#include "files/incoming_records.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "files/dav_path.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {

std::mutex g_records_mutex;

using OJson = nlohmann::ordered_json;

using common::json::or_null;

std::expected<std::optional<std::string>, std::string> read_opt(const OJson& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, std::string> read_req(const OJson& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

enum class LoadFailure { Path, Read, Parse };
struct LoadError {
  LoadFailure kind;
  std::string text;
};

// What a record looks like inside the file: the array's element at indent 2,
// exactly as ordered_json's dump(2) of the whole array writes it.
std::expected<std::string, std::string> file_block(const IncomingFileTransferRecord& r) {
  std::string one;
  try {
    one = to_json(r).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Failed to serialize incoming transfer records: ") + e.what());
  }
  std::string block = "  ";
  block.reserve(one.size() + one.size() / 16);
  for (const char c : one) {
    block += c;
    if (c == '\n') block += "  ";
  }
  return block;
}

// The file's text as this module writes it, "[]" or "[\n" block (",\n" block)*
// "\n]" (ordered_json's dump(2) of the whole array), with where each record's
// block lies and the records' ids. An upload appends to the text in place, and
// the file is written from it in one piece.
struct Image {
  std::string text = "[]";
  std::vector<std::string> ids;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length of each block

  std::size_t size() const { return ids.size(); }
  std::string_view block(std::size_t i) const { return std::string_view(text).substr(spans[i].first, spans[i].second); }
  void append(std::string_view id, std::string_view block) {
    if (spans.empty()) {
      text = "[\n";
    } else {
      text.resize(text.size() - 2);  // the closing "\n]"
      text += ",\n";
    }
    spans.emplace_back(text.size(), block.size());
    text += block;
    text += "\n]";
    ids.emplace_back(id);
  }
};

// The records as the last read or write left the file. Uploads append one
// record at a time, so the list is kept rather than re-read and re-parsed per
// upload; the file's identity tells whether someone else has replaced or
// rewritten it since. Only the file's text and the ids are kept, not parsed
// records, to keep the memory near the file's size.
struct Snapshot {
  std::filesystem::path path;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  Image image;
};
Snapshot g_snapshot;

struct FileId {
  bool exists = false;
  struct stat st {};
};

FileId file_id(const std::filesystem::path& path) {
  FileId id;
  id.exists = ::stat(path.c_str(), &id.st) == 0;
  return id;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool snapshot_matches(const std::filesystem::path& path, const FileId& id) {
  const auto& s = g_snapshot;
  return s.valid && s.path == path && id.exists && s.dev == id.st.st_dev && s.ino == id.st.st_ino &&
         s.size == id.st.st_size && same_time(s.mtime, id.st.st_mtim) && same_time(s.ctime, id.st.st_ctim);
}

void remember(const std::filesystem::path& path, Image image) {
  const FileId id = file_id(path);
  g_snapshot = Snapshot{};
  if (!id.exists) return;
  g_snapshot.path = path;
  g_snapshot.dev = id.st.st_dev;
  g_snapshot.ino = id.st.st_ino;
  g_snapshot.size = id.st.st_size;
  g_snapshot.mtime = id.st.st_mtim;
  g_snapshot.ctime = id.st.st_ctim;
  g_snapshot.image = std::move(image);
  g_snapshot.valid = true;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts "[ {..}, {..} ]" into its objects without building the whole document,
// so that a large file is parsed one record at a time. Anything it does not
// expect (a non-object element, broken syntax) returns nothing: the caller
// then parses the whole text to report the exact error.
std::optional<std::vector<std::string_view>> split_objects(std::string_view text) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_ws(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  skip();
  std::vector<std::string_view> out;
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '{') return std::nullopt;
      const std::size_t begin = i;
      int depth = 0;
      bool in_string = false;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
          if (c == '\\') ++i;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
      if (i >= text.size()) return std::nullopt;
      ++i;
      out.push_back(text.substr(begin, i - begin));
      skip();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  if (i != text.size()) return std::nullopt;
  return out;
}

std::expected<void, LoadError> parse_error_of_whole(const std::string& text) {
  auto doc = common::json::parse_strict_ordered(text);
  if (!doc) return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: " + doc.error()});
  if (!doc->is_array())
    return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: expected an array"});
  for (std::size_t i = 0; i < doc->size(); ++i) {
    auto rec = record_from_json((*doc)[i]);
    if (!rec)
      return std::unexpected(LoadError{LoadFailure::Parse, fmt::format("Failed to parse incoming transfer records: record {}: {}", i, rec.error())});
  }
  return {};
}

// Brings the snapshot up to date with the file: a no-op while the file is the
// one last read or written here.
std::expected<void, LoadError> refresh_unlocked(const AppHandle& app) {
  auto path = get_incoming_records_path(app);
  if (!path) return std::unexpected(LoadError{LoadFailure::Path, path.error()});
  const FileId id = file_id(*path);
  if (snapshot_matches(*path, id)) return {};
  g_snapshot = Snapshot{};
  if (!id.exists) {
    std::error_code ec;
    const auto st = std::filesystem::status(*path, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) {
      g_snapshot.path = *path;
      g_snapshot.valid = false;
      return {};
    }
  }
  auto text_or = read_whole(*path);
  if (!text_or) return std::unexpected(LoadError{LoadFailure::Read, "Failed to read incoming transfer records: " + text_or.error()});
  const std::string& text = *text_or;
  if (!dav::is_valid_utf8(text))
    return std::unexpected(LoadError{LoadFailure::Read, "Failed to read incoming transfer records: stream did not contain valid UTF-8"});
  auto parts = split_objects(text);
  if (!parts) {
    if (auto failed = parse_error_of_whole(text); !failed) return std::unexpected(failed.error());
    return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: unexpected layout"});
  }
  Image image;
  image.ids.reserve(parts->size());
  image.spans.reserve(parts->size());
  image.text.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto doc = common::json::parse_strict_ordered((*parts)[i]);
    if (!doc) {
      // Offsets in the error must be those of the whole file.
      if (auto failed = parse_error_of_whole(text); !failed) return std::unexpected(failed.error());
      return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: " + doc.error()});
    }
    auto rec = record_from_json(*doc);
    if (!rec)
      return std::unexpected(LoadError{LoadFailure::Parse, fmt::format("Failed to parse incoming transfer records: record {}: {}", i, rec.error())});
    auto block = file_block(*rec);
    if (!block) return std::unexpected(LoadError{LoadFailure::Parse, block.error()});
    image.append(rec->id, *block);
  }
  remember(*path, std::move(image));
  if (!g_snapshot.valid) return std::unexpected(LoadError{LoadFailure::Read, "Failed to read incoming transfer records: the file vanished"});
  return {};
}

std::expected<std::vector<IncomingFileTransferRecord>, LoadError> load_unlocked(const AppHandle& app) {
  if (auto fresh = refresh_unlocked(app); !fresh) return std::unexpected(fresh.error());
  std::vector<IncomingFileTransferRecord> out;
  if (!g_snapshot.valid) return out;
  const Image& image = g_snapshot.image;
  out.reserve(image.size());
  for (std::size_t i = 0; i < image.size(); ++i) {
    const auto block = image.block(i);
    auto doc = common::json::parse_strict_ordered(block);
    if (!doc) return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: " + doc.error()});
    auto rec = record_from_json(*doc);
    if (!rec) return std::unexpected(LoadError{LoadFailure::Parse, "Failed to parse incoming transfer records: " + rec.error()});
    out.push_back(std::move(*rec));
  }
  return out;
}

std::expected<void, std::string> write_image(const std::filesystem::path& path, Image image) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create incoming records dir: " + ec.message());
  g_snapshot = Snapshot{};
  auto written = common::write_file_atomic(path, image.text);
  if (!written) return std::unexpected("Failed to write incoming transfer records: " + written.error());
  remember(path, std::move(image));
  return {};
}

std::expected<void, std::string> save_unlocked(const AppHandle& app, const std::vector<IncomingFileTransferRecord>& records) {
  auto path = get_incoming_records_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Failed to create incoming records dir: " + ec.message());
  Image image;
  for (const auto& r : records) {
    auto block = file_block(r);
    if (!block) return std::unexpected(block.error());
    image.append(r.id, *block);
  }
  return write_image(*path, std::move(image));
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

OJson to_json(const IncomingFileTransferRecord& r) {
  OJson j = OJson::object();
  j["id"] = r.id;
  j["fileName"] = r.fileName;
  j["fileSize"] = r.fileSize;
  j["remotePath"] = r.remotePath;
  j["localFilePath"] = or_null(r.localFilePath);
  j["targetDirectory"] = r.targetDirectory;
  j["receivedAt"] = r.receivedAt;
  j["fromIp"] = or_null(r.fromIp);
  j["fromDeviceId"] = or_null(r.fromDeviceId);
  j["fromDeviceName"] = or_null(r.fromDeviceName);
  j["fromDeviceType"] = or_null(r.fromDeviceType);
  j["targetServiceRole"] = or_null(r.targetServiceRole);
  j["username"] = or_null(r.username);
  return j;
}

std::expected<IncomingFileTransferRecord, std::string> record_from_json(const OJson& v) {
  if (!v.is_object()) return std::unexpected("a record must be an object");
  IncomingFileTransferRecord r;
  auto id = read_req(v, "id");
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto name = read_req(v, "fileName");
  if (!name) return std::unexpected(name.error());
  r.fileName = std::move(*name);
  const auto size = v.find("fileSize");
  if (size == v.end()) return std::unexpected("\"fileSize\" is missing");
  auto n = common::json::to_int<std::uint64_t>(*size);
  if (!n) return std::unexpected("\"fileSize\": " + n.error());
  r.fileSize = *n;
  auto remote = read_req(v, "remotePath");
  if (!remote) return std::unexpected(remote.error());
  r.remotePath = std::move(*remote);
  auto target = read_req(v, "targetDirectory");
  if (!target) return std::unexpected(target.error());
  r.targetDirectory = std::move(*target);
  auto at = read_req(v, "receivedAt");
  if (!at) return std::unexpected(at.error());
  r.receivedAt = std::move(*at);
  const std::pair<const char*, std::optional<std::string>*> optional_fields[] = {
      {"localFilePath", &r.localFilePath},   {"fromIp", &r.fromIp},
      {"fromDeviceId", &r.fromDeviceId},     {"fromDeviceName", &r.fromDeviceName},
      {"fromDeviceType", &r.fromDeviceType}, {"targetServiceRole", &r.targetServiceRole},
      {"username", &r.username},
  };
  for (const auto& [key, slot] : optional_fields) {
    auto val = read_opt(v, key);
    if (!val) return std::unexpected(val.error());
    *slot = std::move(*val);
  }
  return r;
}

std::expected<std::filesystem::path, std::string> get_incoming_records_path(const AppHandle& app) {
  if (!app.app_data_dir) return std::unexpected("Failed to resolve app data dir: no path resolver");
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  return *dir / "file-transfer" / "incoming_records.json";
}

std::expected<std::vector<IncomingFileTransferRecord>, std::string> load_incoming_records_from_disk(const AppHandle& app) {
  std::lock_guard lk(g_records_mutex);
  auto r = load_unlocked(app);
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

std::expected<void, std::string> save_incoming_records_to_disk(const AppHandle& app,
                                                               const std::vector<IncomingFileTransferRecord>& records) {
  std::lock_guard lk(g_records_mutex);
  return save_unlocked(app, records);
}

std::expected<void, std::string> append_incoming_record(const AppHandle& app, IncomingFileTransferRecord record) {
  std::lock_guard lk(g_records_mutex);
  auto fresh = refresh_unlocked(app);
  auto path = get_incoming_records_path(app);
  if (!path) return std::unexpected(path.error());
  if (!fresh) {
    // Starting over from an empty list must not destroy what the old file
    // held: keep it under another name for a person to look at.
    auto aside = *path;
    aside += fmt::format(".unreadable-{}", unix_ms_now());
    std::error_code ec;
    std::filesystem::rename(*path, aside, ec);
    if (ec)
      return std::unexpected("Failed to write incoming transfer records: cannot move the unreadable records file aside: " +
                             ec.message());
    g_snapshot = Snapshot{};
  }
  auto block = file_block(record);
  if (!block) return std::unexpected(block.error());
  Image image;
  if (g_snapshot.valid) {
    for (const auto& id : g_snapshot.image.ids)
      if (id == record.id) return {};
    // Moved out so the file is built without a second copy of the list; a
    // failed write drops the snapshot and the next call reads the file.
    image = std::move(g_snapshot.image);
  }
  image.append(record.id, *block);
  return write_image(*path, std::move(image));
}

std::expected<OJson, std::string> load_incoming_file_transfer_records(const AppHandle& app) {
  auto records = load_incoming_records_from_disk(app);
  if (!records) return std::unexpected(records.error());
  OJson arr = OJson::array();
  for (const auto& r : *records) arr.push_back(to_json(r));
  return arr;
}

std::expected<void, std::string> remove_incoming_file_transfer_record(const AppHandle& app, const std::string& recordId) {
  std::lock_guard lk(g_records_mutex);
  if (auto fresh = refresh_unlocked(app); !fresh) return std::unexpected(fresh.error().text);
  auto path = get_incoming_records_path(app);
  if (!path) return std::unexpected(path.error());
  Image kept;
  if (g_snapshot.valid) {
    const Image& image = g_snapshot.image;
    kept.text.reserve(image.text.size());
    for (std::size_t i = 0; i < image.size(); ++i)
      if (image.ids[i] != recordId) kept.append(image.ids[i], image.block(i));
  }
  return write_image(*path, std::move(kept));
}

std::unique_lock<std::mutex> lock_incoming_records() { return std::unique_lock(g_records_mutex); }

}  // namespace files
