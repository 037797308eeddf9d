// Deployment settings: built-in values, files next to the executable and in
// the config folder (later wins), environment overrides, and bad files.
#include "shell/plugins/deployment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace shell::plugins::deployment;

namespace {

TEST(Deployment, LayersAndOverrides) {
  auto dir = fs::temp_directory_path() / ("qv-deploy-" + std::to_string(::getpid()));
  fs::create_directories(dir / "exe");
  fs::create_directories(dir / "config");
  std::map<std::string, std::string> env;
  auto getenv = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  const std::vector<fs::path> files = {dir / "exe/deployment.json", dir / "config/deployment.json"};

  auto s = Settings::load(files, getenv);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->get("config_service_host"), "");  // addresses are empty unless configured
  EXPECT_EQ(s->get("tracking_api_key"), "QK4TWM2H");
  EXPECT_EQ(s->get("config_secret_key"), "e3f9a1b70c5d2846fa0e9b1c7d3a5f20");
  EXPECT_EQ(s->get("media_server_secret"), "7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18");
  EXPECT_EQ(s->get("no_such_key"), "");

  std::ofstream(dir / "exe/deployment.json") << R"({"config_service_host": "a.test", "stun_host": "stun.a.test"})";
  std::ofstream(dir / "config/deployment.json") << R"({"config_service_host": "b.test"})";
  env["QV_STUN_HOST"] = "127.0.0.1";
  env["QV_TRACKING_API_KEY"] = "";  // set, even empty: overrides
  s = Settings::load(files, getenv);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->get("config_service_host"), "b.test");
  EXPECT_EQ(s->get("stun_host"), "127.0.0.1");
  EXPECT_EQ(s->get("tracking_api_key"), "");
  EXPECT_EQ(env_name("version_service_host"), "QV_VERSION_SERVICE_HOST");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"config_service_host": 5})", "config_service_host must be a text"},
      {R"({"config_service_hots": "x"})", "unknown key config_service_hots"},
      {R"(["x"])", "not a JSON object"},
      {R"({"stun_host": "a", "stun_host": "b"})", "duplicate"},
      {R"({"stun_host": )", ""},
  };
  for (auto [text, why] : bad) {
    std::ofstream(dir / "config/deployment.json", std::ios::trunc) << text;
    auto r = Settings::load(files, getenv);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find((dir / "config/deployment.json").string()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
  fs::remove_all(dir);
}

}  // namespace
