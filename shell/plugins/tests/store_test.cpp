// The key-value store: whole-file saves, writers of different keys that do
// not lose each other's keys (windows of one process, or two processes on
// one file), a kill -9 in the middle of saving, and a restart.
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_plugin.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace shell::plugins;
using nlohmann::json;

namespace {

struct Answer {
  bool ok = false;
  json value;
};

// Calls a store command as a window would and returns its answer.
Answer call(StorePlugin& plugin, const std::string& cmd, json args, const std::string& label = "main") {
  Answer out;
  shell::Responder responder([&](bool ok, std::string payload) {
    out.ok = ok;
    out.value = json::parse(payload);
  });
  shell::InvokeRequest req{"plugin:store|" + cmd, std::move(args), label, "corvel://localhost/index.html"};
  EXPECT_TRUE(plugin.handle(cmd, req, responder)) << cmd;
  return out;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  json on_disk() const { return *common::json::read_file_strict(dir_ / "store.json"); }
  fs::path dir_;
};

TEST_F(Store, CommandsRoundTripAndSaveWritesTheWholeFile) {
  StorePlugin plugin(dir_);
  auto rid = call(plugin, "load", {{"path", "store.json"}});
  ASSERT_TRUE(rid.ok) << rid.value;
  // One open instance per path: a second load is the same store.
  EXPECT_EQ(call(plugin, "load", {{"path", "store.json"}}).value, rid.value);
  EXPECT_EQ(call(plugin, "get_store", {{"path", "store.json"}}).value, rid.value);
  EXPECT_TRUE(call(plugin, "get_store", {{"path", "other.json"}}).value.is_null());

  EXPECT_EQ(call(plugin, "get", {{"rid", rid.value}, {"key", "settings"}}).value, json::array({nullptr, false}));
  json settings = {{"themeMode", "dark"}, {"autoConnect", true}};
  ASSERT_TRUE(call(plugin, "set", {{"rid", rid.value}, {"key", "settings"}, {"value", settings}}).ok);
  ASSERT_TRUE(call(plugin, "set", {{"rid", rid.value}, {"key", "receiver_muted"}, {"value", false}}).ok);
  EXPECT_EQ(call(plugin, "get", {{"rid", rid.value}, {"key", "settings"}}).value, json::array({settings, true}));
  EXPECT_EQ(call(plugin, "length", {{"rid", rid.value}}).value, 2);
  EXPECT_EQ(call(plugin, "keys", {{"rid", rid.value}}).value, json::array({"receiver_muted", "settings"}));
  EXPECT_FALSE(fs::exists(dir_ / "store.json"));  // nothing is written before save

  ASSERT_TRUE(call(plugin, "save", {{"rid", rid.value}}).ok);
  EXPECT_EQ(on_disk(), json({{"settings", settings}, {"receiver_muted", false}}));
  std::ifstream in(dir_ / "store.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"receiver_muted\": false,")) << text;

  EXPECT_EQ(call(plugin, "delete", {{"rid", rid.value}, {"key", "settings"}}).value, true);
  EXPECT_EQ(call(plugin, "delete", {{"rid", rid.value}, {"key", "settings"}}).value, false);
  ASSERT_TRUE(call(plugin, "save", {{"rid", rid.value}}).ok);
  EXPECT_EQ(on_disk(), json({{"receiver_muted", false}}));

  // No temporary files are left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Store, BadArgumentsAndPathsAreRefused) {
  StorePlugin plugin(dir_);
  for (const char* path : {"/etc/store.json", "../store.json", "a/../../store.json", ""}) {
    auto r = call(plugin, "load", {{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.value, std::string("invalid store path: ") + path);
  }
  auto r = call(plugin, "get", {{"rid", 99}, {"key", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "store with rid 99 not found");
  auto rid = call(plugin, "load", {{"path", "store.json"}}).value;
  EXPECT_FALSE(call(plugin, "get", {{"rid", rid}}).ok);
  EXPECT_FALSE(call(plugin, "set", {{"rid", rid}, {"key", 5}, {"value", 1}}).ok);
  EXPECT_FALSE(call(plugin, "get", {{"rid", "1"}, {"key", "x"}}).ok);
  shell::Responder ignore([](bool, std::string) {});
  EXPECT_FALSE(plugin.handle("close", {"plugin:store|close", json::object(), "main", ""}, ignore));
}

TEST_F(Store, ABadStoreIsMovedAsideOnceAndLaterChangesAreSaved) {
  const std::string bad[] = {
      R"({"settings": {"a": 1}, "settings": 2})",  // a key twice
      R"({"settings": {"themeMode": "da)",         // cut short by a full disk
      "",                                           // emptied
      R"(["settings"])",                            // not an object
  };
  for (const auto& text : bad) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "store.json") << text;
    StorePlugin plugin(dir_);
    std::vector<StoreRegistry::Notice> told;
    plugin.on_notice([&](const StoreRegistry::Notice& n) { told.push_back(n); });
    auto rid = call(plugin, "load", {{"path", "store.json"}});
    ASSERT_TRUE(rid.ok) << text << ": " << rid.value;
    EXPECT_EQ(call(plugin, "length", {{"rid", rid.value}}).value, 0) << text;
    ASSERT_EQ(told.size(), 1u) << text;
    EXPECT_EQ(told[0].file, dir_ / "store.json");
    EXPECT_TRUE(told[0].moved_to.filename().string().starts_with("store.json.corrupt-")) << told[0].moved_to;
    // The bad file is kept as it was.
    std::ifstream in(told[0].moved_to);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);
    // Later changes are saved, and a second load says nothing more.
    ASSERT_TRUE(call(plugin, "set", {{"rid", rid.value}, {"key", "settings"}, {"value", {{"themeMode", "light"}}}}).ok);
    ASSERT_TRUE(call(plugin, "save", {{"rid", rid.value}}).ok);
    EXPECT_EQ(on_disk(), json({{"settings", {{"themeMode", "light"}}}}));
    EXPECT_TRUE(call(plugin, "load", {{"path", "store.json"}}).ok);
    StorePlugin again(dir_);
    again.on_notice([&](const StoreRegistry::Notice& n) { told.push_back(n); });
    EXPECT_TRUE(call(again, "load", {{"path", "store.json"}}).ok);
    EXPECT_EQ(told.size(), 1u) << text;
  }
}

TEST_F(Store, AStoreThatCannotBeReadIsNotMovedAside) {
  // Only bad contents are moved: what cannot be read at all stays put and fails.
  fs::create_directories(dir_ / "store.json" / "inside");
  StorePlugin plugin(dir_);
  auto r = call(plugin, "load", {{"path", "store.json"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "failed to load store " + (dir_ / "store.json").string() + ": not a file");
  EXPECT_TRUE(fs::exists(dir_ / "store.json" / "inside"));
}

TEST_F(Store, TwoWindowsWritingDifferentKeysAtOnceBothSurvive) {
  StorePlugin plugin(dir_);
  auto rid = call(plugin, "load", {{"path", "store.json"}}).value;
  auto writer = [&](std::string label, std::string prefix) {
    for (int i = 0; i < 50; ++i) {
      call(plugin, "set", {{"rid", rid}, {"key", prefix + std::to_string(i)}, {"value", i}}, label);
      auto s = call(plugin, "save", {{"rid", rid}}, label);
      ASSERT_TRUE(s.ok) << s.value;
    }
  };
  std::thread a(writer, "main", "main_");
  std::thread b(writer, "phone-receiver-window", "receiver_");
  a.join();
  b.join();
  auto disk = on_disk();
  EXPECT_EQ(disk.size(), 100u);
  EXPECT_EQ(disk["main_49"], 49);
  EXPECT_EQ(disk["receiver_49"], 49);
}

TEST_F(Store, WritersOnTheSameFileFromTwoProcessesKeepEachOthersKeys) {
  // Two instances on one file stand for two processes: each only knows its own keys.
  KvStore first(dir_ / "store.json"), second(dir_ / "store.json");
  ASSERT_TRUE(first.reload());
  ASSERT_TRUE(second.reload());
  std::thread a([&] {
    for (int i = 0; i < 40; ++i) {
      first.set("first_" + std::to_string(i), i);
      ASSERT_TRUE(first.save());
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 40; ++i) {
      second.set("second_" + std::to_string(i), i);
      ASSERT_TRUE(second.save());
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(on_disk().size(), 80u);

  // A delete wins over the key on disk; a key set elsewhere meanwhile stays.
  first.erase("second_0");
  second.set("late", true);
  ASSERT_TRUE(second.save());
  ASSERT_TRUE(first.save());
  auto disk = on_disk();
  EXPECT_FALSE(disk.contains("second_0"));
  EXPECT_EQ(disk["late"], true);
  EXPECT_EQ(*first.get("late"), true);  // the save brought the other writer's keys in

  // Clearing empties the file, whoever wrote the keys.
  second.clear();
  ASSERT_TRUE(second.save());
  EXPECT_EQ(on_disk(), json::object());
}

TEST_F(Store, AKillDuringASaveLeavesThePreviousStoreReadable) {
  {
    KvStore store(dir_ / "store.json");
    ASSERT_TRUE(store.reload());
    store.set("generation", 0);
    store.set("blob", std::string(1 << 20, 'x'));
    ASSERT_TRUE(store.save());
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KvStore store(dir_ / "store.json");
      if (!store.reload()) ::_exit(3);
      for (int g = 1;; ++g) {
        store.set("generation", g);
        store.set("blob", std::string((1 << 20) + g, static_cast<char>('a' + g % 26)));
        if (!store.save()) ::_exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;

    auto disk = common::json::read_file_strict(dir_ / "store.json");
    ASSERT_TRUE(disk) << disk.error();
    // Whatever generation it holds, the record is whole.
    auto g = (*disk)["generation"].get<int>();
    EXPECT_EQ((*disk)["blob"].get<std::string>().size(), static_cast<std::size_t>((1 << 20) + (g ? g : 0)));
  }
  // A restart reads the last complete save.
  StorePlugin plugin(dir_);
  auto rid = call(plugin, "load", {{"path", "store.json"}});
  ASSERT_TRUE(rid.ok) << rid.value;
  EXPECT_TRUE(call(plugin, "get", {{"rid", rid.value}, {"key", "generation"}}).value[1].get<bool>());
}

}  // namespace
