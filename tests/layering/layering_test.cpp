// The tree keeps the layer order of cmake/layers.txt: no include points up a
// layer or sideways to a folder of the same layer.
#include "tests/layering/layers.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using layering::include_violations;
using layering::parse_layers;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(Layering, TheTreeIncludesOnlyDownward) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "QV_SOURCE_DIR names the source tree";
  const fs::path root(src);
  auto layers = parse_layers(read_file(root / "cmake/layers.txt"));
  ASSERT_TRUE(layers) << layers.error();
  for (const auto& folder : {"common", "host", "shell", "diagnostics", "receiver", "core"})
    EXPECT_TRUE(layers->contains(folder)) << folder;
  EXPECT_LT(layers->at("diagnostics"), layers->at("core"));
  std::string report;
  for (const auto& v : include_violations(root, *layers)) report += v + "\n";
  EXPECT_EQ(report, "") << "includes against cmake/layers.txt (move the code down, or pass what it needs in)";
}

TEST(Layering, FindsUpwardSidewaysAndClimbingIncludes) {
  TempDir tree("layering");
  const auto& r = tree.path;
  auto layers = parse_layers("# bottom first\ncommon\nhost platform\n\ncore\n");
  ASSERT_TRUE(layers) << layers.error();
  write_file(r / "common/ok.hpp", "#pragma once\n#include <vector>\n#include \"common/other.hpp\"\n");
  write_file(r / "common/up.cpp", "#include \"common/ok.hpp\"\n  #  include \"core/app.hpp\"\n");
  write_file(r / "host/side.hpp", "#include \"platform/p.hpp\"\n#include \"common/ok.hpp\"\n");
  write_file(r / "platform/climb.cpp", "#include \"../core/app.hpp\"\n#include \"local.hpp\"\n#include \"sub/x.hpp\"\n");
  write_file(r / "platform/deep/test_use.cc", "#include \"tests/support/x.hpp\"\n");
  write_file(r / "core/app.hpp", "#include \"host/side.hpp\"\n#include \"platform/p.hpp\"\n// #include \"core/x.hpp\"\n");
  // Test code and the files beside it are not held to the rule.
  write_file(r / "common/tests/t.cpp", "#include \"core/app.hpp\"\n");
  write_file(r / "host/fuzz/f.cpp", "#include \"core/app.hpp\"\n");
  write_file(r / "core/notes.md", "#include \"unknown/x.hpp\"\n");
  fs::create_directories(r / "tests/support");
  fs::create_directories(r / "platform/sub");

  const std::vector<std::string> expected{
      "common/up.cpp:2: includes core/app.hpp: core/ is on a layer above common/",
      "host/side.hpp:1: includes platform/p.hpp: platform/ is on the same layer as host/",
      "platform/climb.cpp:1: includes ../core/app.hpp: core/ is on a layer above platform/",
      "platform/deep/test_use.cc:1: includes tests/support/x.hpp: tests/ is on no layer",
  };
  EXPECT_EQ(include_violations(r, *layers), expected);
}

TEST(Layering, ReadsTheLayersFileStrictly) {
  auto layers = parse_layers("a\nb c\n  # note\n\td\n");
  ASSERT_TRUE(layers) << layers.error();
  EXPECT_EQ(*layers, (layering::Layers{{"a", 1}, {"b", 2}, {"c", 2}, {"d", 3}}));
  EXPECT_EQ(parse_layers("a\nb a\n").error(), "folder a is on two layers");
  EXPECT_FALSE(parse_layers("# only a comment\n\n"));

  TempDir tree("layering-missing");
  EXPECT_EQ(include_violations(tree.path, *parse_layers("gone\n")),
            std::vector<std::string>{"gone/: named in the layers but not in the tree"});
}

}  // namespace
