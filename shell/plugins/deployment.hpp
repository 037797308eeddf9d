#pragma once
// Deployment settings: the maker's service addresses and developer key pairs.
// One JSON object of text values, "deployment.json", read from the folder of
// the executable and then from the application's config folder (the later
// file wins key by key); an environment variable "QV_<KEY>" (upper case)
// overrides both. Addresses are empty unless configured; a feature whose
// address is empty fails and sends nothing.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins::deployment {

struct Known {
  std::string_view key;
  std::string_view fallback;  // the shipped value; empty for addresses
};
const std::vector<Known>& known();

// "tracking_api_key" -> "QV_TRACKING_API_KEY".
std::string env_name(std::string_view key);

class Settings {
 public:
  using Env = std::function<std::optional<std::string>(const std::string&)>;

  // files: read in order when present; a file that is not an object of known
  // keys with text values is an error naming the file and the key.
  static std::expected<Settings, std::string> load(const std::vector<std::filesystem::path>& files, const Env& env);

  // The value of a known key (unknown keys read as empty).
  std::string get(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The process's settings, loaded at first use from next to the executable
// and $XDG_CONFIG_HOME/<identifier>; a broken file is logged and skipped.
const Settings& current();
// Where current() looks, in order.
std::vector<std::filesystem::path> default_files();

}  // namespace shell::plugins::deployment
