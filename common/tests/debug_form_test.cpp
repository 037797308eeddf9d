#include "common/debug_form.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using common::debug_quoted;
using common::debug_text;

TEST(DebugForm, QuotesTextsSoNoneCanBreakALine) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain 中文", R"("plain 中文")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\nINFO forged\r\t", R"("x\nINFO forged\r\t")"},
      {"nul\0!"s, R"("nul\0!")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xff\xfe", "\"\xff\xfe\""},  // bytes of 0x80 and above pass as they are
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(debug_quoted(in), want);
}

TEST(DebugForm, EscapesControlBytesOfAnUnquotedText) {
  EXPECT_EQ(common::escape_controls("name\nINFO forged\x1b[0m\x7f"), "name\\x0AINFO forged\\x1B[0m\\x7F");
  EXPECT_EQ(common::escape_controls("\"quotes\" \\ 中文 \xff"), "\"quotes\" \\ 中文 \xff");
}

TEST(DebugForm, OptionsAreSomeOrNone) {
  EXPECT_EQ(debug_text(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_text(std::optional<std::string>("a\nb")), R"(Some("a\nb"))");
  EXPECT_EQ(debug_text(std::optional<std::uint16_t>(8296)), "Some(8296)");
  EXPECT_EQ(debug_text(std::optional<std::int32_t>(-4)), "Some(-4)");
  EXPECT_EQ(debug_text(std::optional<std::uint64_t>(18446744073709551615ull)), "Some(18446744073709551615)");
  EXPECT_EQ(debug_text(std::optional<std::uint32_t>()), "None");
}

}  // namespace
