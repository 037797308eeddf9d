#include "files/incoming_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace files;

namespace {

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fs::temp_directory_path() / ("qv-records-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data);
    app.app_data_dir = [d = data]() -> std::expected<fs::path, std::string> { return d; };
  }
  void TearDown() override { fs::remove_all(data); }

  fs::path file() const { return data / "file-transfer" / "incoming_records.json"; }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static IncomingFileTransferRecord rec(std::string id) {
    IncomingFileTransferRecord r;
    r.id = std::move(id);
    r.fileName = "a.txt";
    r.fileSize = 12;
    r.remotePath = "/Quorvane_Files/a.txt";
    r.localFilePath = "/data/Quorvane_Files/a.txt";
    r.targetDirectory = "/Quorvane_Files";
    r.receivedAt = "2026-01-02T03:04:05.123+00:00";
    r.fromDeviceName = "客厅";
    r.targetServiceRole = "file_transfer";
    return r;
  }

  fs::path data;
  AppHandle app;
};

TEST_F(Records, MissingFileLoadsEmptyAndCreatesNothing) {
  auto r = load_incoming_file_transfer_records(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "[]");
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Records, FileFormIsPrettyOrderedAndUnescaped) {
  ASSERT_TRUE(append_incoming_record(app, rec("x-12-1")));
  const std::string text = read();
  EXPECT_EQ(text.substr(0, 14), "[\n  {\n    \"id\"");
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\"fromDeviceName\": \"客厅\""), std::string::npos);
  const std::vector<std::string> order = {"id", "fileName", "fileSize", "remotePath", "localFilePath",
                                          "targetDirectory", "receivedAt", "fromIp", "fromDeviceId",
                                          "fromDeviceName", "fromDeviceType", "targetServiceRole", "username"};
  std::size_t at = 0;
  for (const auto& k : order) {
    const auto pos = text.find("\"" + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  EXPECT_NE(text.find("\"fromIp\": null"), std::string::npos);
  EXPECT_NE(text.find("\"fileSize\": 12,"), std::string::npos);
}

TEST_F(Records, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t count;
  };
  const std::string good = R"({"id":"a","fileName":"f","fileSize":1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x"})";
  const Case cases[] = {
      {"  []\n ", true, 0},
      {"[" + good + "]", true, 1},
      {R"([{"id":"a","fileName":"f","fileSize":18446744073709551615,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x","fromIp":null,"extra":[1]}])",
       true, 1},
      {"", false, 0},
      {"[] x", false, 0},
      {"{}", false, 0},
      {R"([{"id":"a","fileName":"f","remotePath":"/r","targetDirectory":"/t","receivedAt":"x"}])", false, 0},
      {R"([{"id":"a","fileName":"f","fileSize":-1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x"}])", false, 0},
      {R"([{"id":"a","fileName":"f","fileSize":1.5,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x"}])", false, 0},
      {R"([{"id":null,"fileName":"f","fileSize":1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x"}])", false, 0},
      {R"([{"id":"a","id":"b","fileName":"f","fileSize":1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x"}])", false, 0},
      {R"([{"id":"a","fileName":"f","fileSize":1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x","username":5}])", false, 0},
      {R"([{"ID":"a","fileName":"f","fileSize":1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x"}])", false, 0},
      {"[\"\xff\"]", false, 0},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto r = load_incoming_records_from_disk(app);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    }
    if (!r) {
      const bool not_utf8 = c.text == "[\"\xff\"]";
      const std::string prefix = not_utf8 ? "Failed to read incoming transfer records: "
                                          : "Failed to parse incoming transfer records: ";
      EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    }
  }
}

TEST_F(Records, MissingOptionalsLoadAbsentAndUnknownKeysVanishOnRewrite) {
  write(R"([{"id":"a","fileName":"f","fileSize":1,"remotePath":"/r","targetDirectory":"/t","receivedAt":"x","mystery":true}])");
  auto loaded = load_incoming_records_from_disk(app);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE((*loaded)[0].localFilePath);
  EXPECT_FALSE((*loaded)[0].username);
  ASSERT_TRUE(remove_incoming_file_transfer_record(app, "nothing-has-this"));
  const auto text = read();
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_NE(text.find("\"localFilePath\": null"), std::string::npos);
}

TEST_F(Records, AppendSkipsKnownIdsAndKeepsOrder) {
  ASSERT_TRUE(append_incoming_record(app, rec("one")));
  ASSERT_TRUE(append_incoming_record(app, rec("two")));
  const auto before = read();
  auto again = rec("one");
  again.fileName = "changed";
  ASSERT_TRUE(append_incoming_record(app, again));
  EXPECT_EQ(read(), before);
  auto list = load_incoming_records_from_disk(app);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], rec("one"));
  EXPECT_EQ((*list)[1].id, "two");
}

TEST_F(Records, UnreadableFileIsKeptAsideNotOverwritten) {
  write("{ this is not a list");
  ASSERT_TRUE(append_incoming_record(app, rec("fresh")));
  auto list = load_incoming_records_from_disk(app);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "fresh");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    const auto name = e.path().filename().string();
    if (name.rfind("incoming_records.json.unreadable-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), "{ this is not a list");
    }
  }
  EXPECT_EQ(aside, 1);
}

// The file is edited in place from the kept text; after any mix of appends and
// removals it must still be exactly the pretty dump of the whole list.
TEST_F(Records, FileStaysTheWholeListsDumpThroughAppendsAndRemovals) {
  const struct {
    bool add;
    const char* id;
  } steps[] = {{true, "a"}, {true, "b"}, {true, "c"}, {false, "b"}, {true, "d"}, {false, "a"},
               {false, "c"}, {false, "d"}, {true, "e"}, {false, "missing"}};
  std::vector<std::string> ids;
  for (const auto& step : steps) {
    if (step.add) {
      ASSERT_TRUE(append_incoming_record(app, rec(step.id)));
      ids.push_back(step.id);
    } else {
      ASSERT_TRUE(remove_incoming_file_transfer_record(app, step.id));
      std::erase(ids, step.id);
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& id : ids) list.push_back(to_json(rec(id)));
    ASSERT_EQ(read(), list.dump(2)) << (step.add ? "after adding " : "after removing ") << step.id;
  }
}

TEST_F(Records, RemoveDropsEveryMatchAndCreatesTheFileWhenMissing) {
  ASSERT_TRUE(remove_incoming_file_transfer_record(app, "x"));
  EXPECT_EQ(read(), "[]");
  write("[" + to_json(rec("d")).dump() + "," + to_json(rec("k")).dump() + "," + to_json(rec("d")).dump() + "]");
  ASSERT_TRUE(remove_incoming_file_transfer_record(app, "d"));
  auto list = load_incoming_records_from_disk(app);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "k");
  write("[");
  auto failed = remove_incoming_file_transfer_record(app, "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(), "[");
}

TEST_F(Records, ErrorsNameTheFailedStep) {
  AppHandle broken;
  broken.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
  auto r = load_incoming_file_transfer_records(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to resolve app data dir: no home");
  EXPECT_FALSE(append_incoming_record(broken, rec("a")));

  // The records folder's place is taken by a file.
  fs::create_directories(data);
  std::ofstream(data / "file-transfer") << "x";
  auto saved = save_incoming_records_to_disk(app, {rec("a")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to create incoming records dir: ", 0), 0u) << saved.error();

  fs::remove(data / "file-transfer");
  auto bad = rec("b");
  bad.fileName = "\xff";
  auto ser = save_incoming_records_to_disk(app, {bad});
  ASSERT_FALSE(ser);
  EXPECT_EQ(ser.error().rfind("Failed to serialize incoming transfer records: ", 0), 0u) << ser.error();
}

// The list is kept between calls: a file changed, replaced or removed behind
// its back must be read again, never overwritten from the stale copy.
TEST_F(Records, ChangesBehindTheKeptListAreSeen) {
  const std::string other = "[" + to_json(rec("theirs")).dump() + "]";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> ids_after_append;
  };
  const Case cases[] = {
      {"rewritten in place", [&] { write(other); }, {"theirs", "new"}},
      {"replaced by rename",
       [&] {
         const auto tmp = file().parent_path() / "swap.json";
         std::ofstream(tmp, std::ios::binary) << other;
         fs::rename(tmp, file());
       },
       {"theirs", "new"}},
      {"folder removed", [&] { fs::remove_all(file().parent_path()); }, {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    ASSERT_TRUE(append_incoming_record(app, rec("mine")));
    ASSERT_TRUE(load_incoming_records_from_disk(app));  // the list is now held
    c.change();
    ASSERT_TRUE(append_incoming_record(app, rec("new")));
    auto list = load_incoming_records_from_disk(app);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    for (const auto& r : *list) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids_after_append);
    const auto on_disk = nlohmann::json::parse(read());
    EXPECT_EQ(on_disk.size(), c.ids_after_append.size());
  }
}

TEST_F(Records, ConcurrentAppendsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(append_incoming_record(app, rec(std::to_string(t) + "-" + std::to_string(i))));
    });
  for (auto& th : threads) th.join();
  auto list = load_incoming_records_from_disk(app);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 80u);
}

}  // namespace
