#include "common/json.hpp"

#include <gtest/gtest.h>

namespace cj = common::json;

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"([{"k":0},{"k":1,"k":2}])"}) {
    auto r = cj::parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("duplicate key"), std::string::npos) << r.error();
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(cj::parse_strict(R"([{"k":0},{"k":1}])"));
}

TEST(StrictJson, RejectsMalformedAndTrailingInput) {
  for (const char* text : {"", "{", R"({"a":1} x)", "[1,]", "{'a':1}", "nul"}) {
    EXPECT_FALSE(cj::parse_strict(text)) << text;
  }
}

TEST(StrictJson, OrderedKeepsDeclaredOrderAndPlainSortsKeys) {
  auto ordered = cj::parse_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  auto plain = cj::parse_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dump(), R"({"a":2,"z":1})");
}

TEST(StrictJson, IntegersMustFitExactly) {
  struct Case {
    const char* text;
    bool fits_u16;
    bool fits_i32;
  };
  for (auto c : std::initializer_list<Case>{{"0", true, true},
                                           {"65535", true, true},
                                           {"65536", false, true},
                                           {"-1", false, true},
                                           {"2147483648", false, false},
                                           {"1.0", false, false},
                                           {"\"7\"", false, false},
                                           {"true", false, false}}) {
    auto v = cj::parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(cj::to_int<std::uint16_t>(*v).has_value(), c.fits_u16) << c.text;
    EXPECT_EQ(cj::to_int<std::int32_t>(*v).has_value(), c.fits_i32) << c.text;
  }
  EXPECT_EQ(*cj::to_int<std::int64_t>(*cj::parse_strict("-9223372036854775808")), INT64_MIN);
}
