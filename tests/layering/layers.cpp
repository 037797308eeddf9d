#include "tests/layering/layers.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace layering {

namespace fs = std::filesystem;

std::expected<Layers, std::string> parse_layers(const std::string& text) {
  Layers layers;
  std::istringstream in(text);
  std::string line;
  int level = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word.starts_with('#')) continue;
    ++level;
    do {
      if (!layers.emplace(word, level).second) return std::unexpected("folder " + word + " is on two layers");
    } while (words >> word);
  }
  if (layers.empty()) return std::unexpected(std::string("no layers"));
  return layers;
}

namespace {

bool is_source(const fs::path& p) {
  static const std::vector<std::string> kExtensions{".cpp", ".hpp", ".h", ".c", ".cc"};
  return std::ranges::find(kExtensions, p.extension().string()) != kExtensions.end();
}

// Folders whose code is not held to the rule, or that hold no C++ of ours.
bool skipped_folder(const std::string& name) {
  return name == "tests" || name == "fuzz" || name == "node_modules" || name.starts_with('.');
}

std::string first_component(const fs::path& p) { return p.begin() == p.end() ? std::string() : p.begin()->string(); }

void check_file(const fs::path& root, const fs::path& file, const std::string& folder, const Layers& layers,
                std::vector<std::string>& out) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::ifstream in(file);
  std::string line;
  int number = 0;
  const auto own = layers.at(folder);
  const auto rel_file = fs::relative(file, root).generic_string();
  while (std::getline(in, line)) {
    ++number;
    std::smatch m;
    if (!std::regex_search(line, m, kInclude)) continue;
    fs::path target(m[1].str());
    // A path that climbs is read from the including file's folder.
    if (first_component(target) == "..")
      target = fs::relative((file.parent_path() / target).lexically_normal(), root);
    else if (!fs::is_directory(root / first_component(target)) || target.begin() == std::prev(target.end()))
      continue;  // beside the file, or not one of our folders
    const auto to = first_component(target);
    if (to == folder) continue;
    std::string why;
    if (auto it = layers.find(to); it == layers.end())
      why = to + "/ is on no layer";
    else if (it->second == own)
      why = to + "/ is on the same layer as " + folder + "/";
    else if (it->second > own)
      why = to + "/ is on a layer above " + folder + "/";
    else
      continue;
    out.push_back(rel_file + ":" + std::to_string(number) + ": includes " + m[1].str() + ": " + why);
  }
}

}  // namespace

std::vector<std::string> include_violations(const fs::path& root, const Layers& layers) {
  std::vector<std::string> out;
  for (const auto& [folder, level] : layers) {
    const auto top = root / folder;
    if (!fs::is_directory(top)) {
      out.push_back(folder + "/: named in the layers but not in the tree");
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) {
        if (skipped_folder(it->path().filename().string())) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && is_source(it->path())) check_file(root, it->path(), folder, layers, out);
    }
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace layering
