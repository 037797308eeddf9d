#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace b64 = common::base64;

TEST(Base64, EncodesEveryTailLengthInBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(c.bytes), c.standard);
    EXPECT_EQ(b64::encode_url(c.bytes), c.url);
    auto back = b64::decode(c.standard);
    ASSERT_TRUE(back) << c.standard;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"YQ", "YQ=", "Y===", "=YQ=", "YQ=a", "Y=Q=", "YWJj YQ==", "-_8=", "YQ==YQ=="}) {
    EXPECT_FALSE(b64::decode(bad)) << bad;
  }
  // A Basic credential the WebDAV servers read.
  EXPECT_EQ(*b64::decode("dXNlcjpwYXNz"), "user:pass");
}
