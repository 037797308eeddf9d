#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace common::ascii;

TEST(Ascii, TrimsOnlySpacesAndTabs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t ", ""}, {"\t a b \t", "a b"}, {"x", "x"}, {"\r\nx\n", "\r\nx\n"}, {"\xc2\xa0y", "\xc2\xa0y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_ows(in), want) << '"' << in << '"';
}

TEST(Ascii, LowersAsciiLettersAndLeavesOtherBytes) {
  EXPECT_EQ(lower("Content-LENGTH: 12"), "content-length: 12");
  EXPECT_EQ(lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É stays, T goes down
  EXPECT_EQ(lower("@[`{"), "@[`{");                           // neighbours of A-Z and a-z
}

TEST(Ascii, ParsesWholeUnsignedDecimalsOnly) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("0065535"), 65535u);
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (std::string_view bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "1x", "0x10", "1.0"})
    EXPECT_FALSE(parse_u64(bad)) << '"' << bad << '"';
}

}  // namespace
