#pragma once
// The include rule of cmake/layers.txt: a folder's code includes only its own
// folder and folders on lower layers; test code (tests/ and fuzz/ anywhere,
// the top-level tests/ and bench/) is exempt.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace layering {

// Top-level folder -> layer, 1 at the bottom.
using Layers = std::map<std::string, int>;

// Reads a layers file: one layer per line, bottom first, folders separated by
// blanks, '#' comment lines. A folder named twice is an error.
std::expected<Layers, std::string> parse_layers(const std::string& text);

// Every include in the tree at `root` that breaks the rule, as
// "path:line: includes X: why", in path order.
std::vector<std::string> include_violations(const std::filesystem::path& root, const Layers& layers);

}  // namespace layering
