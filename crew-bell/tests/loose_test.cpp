/*
 * Pins down how loosely typed JSON becomes truth values, numbers and text, and how versions are
 * ordered. The larger tests are tables: a row holds an input and the wanted result, and a loop
 * checks each row and prints its input on failure. The tests share no state, so rows can be added
 * or moved freely.
 */
#include "loose.h"

#include <gtest/gtest.h>

namespace crew {
namespace {

// Builds a number that remembers its spelling, so "3.0" and "1e3" come back from looseText
// unchanged, while Json(3.0) gives "3".
Json exact(const char* t) { return exactNumber(t); }

TEST(Loose, Truthy) {
  struct Case {
    Json v;
    bool want;
  } cases[] = {
      {Json(), false},         {Json(false), false},
      {Json(true), true},      {Json(0), false},
      {Json(-0.0), false},     {Json(0.5), true},
      {exact("0.0"), false},   {exact("1e3"), true},
      {Json(""), false},       {Json("0"), true},
      {Json::array(), false},  {Json::array({0}), true},
      {Json::object(), false}, {Json({{"a", nullptr}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.want) << c.v.dump();
}

// Once outer blanks are gone, the whole string must be a number, so "4x" gives nothing. So does
// "1e999", which is too large for a double.
TEST(Loose, Number) {
  struct Case {
    Json v;
    std::optional<double> want;
  } cases[] = {
      {Json(" 42 "), 42},
      {Json("4x"), std::nullopt},
      {Json(true), 1},
      {Json(false), 0},
      {Json(2.5), 2.5},
      {exact("1e3"), 1000},
      {Json("-1.5e2"), -150},
      {Json("+7"), 7},
      {Json(""), std::nullopt},
      {Json::array(), std::nullopt},
      {Json(), std::nullopt},
      {Json::object(), std::nullopt},
      {Json("1e999"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.v), c.want) << c.v.dump();
}

TEST(Loose, IntegerIsBounded) {
  // The fraction is cut towards zero, giving -5 and not -6. Values outside 64 bits stop at the
  // nearest limit.
  EXPECT_EQ(integer(Json(-5.9)), -5);
  EXPECT_EQ(integer(Json(1e300)), INT64_MAX);
  EXPECT_EQ(integer(Json(-1e300)), INT64_MIN);
  EXPECT_EQ(integer(Json("12")), 12);
  EXPECT_FALSE(integer(Json("x")).has_value());
}

// Plain doubles are written out without an exponent, even 1e21. Object keys come out sorted and
// "<" is escaped.
TEST(Loose, LooseText) {
  struct Case {
    Json v;
    const char* want;
  } cases[] = {
      {Json(), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(3.0), "3"},
      {Json(-0.0), "0"},
      {Json(2.5), "2.5"},
      {Json(1e15), "1000000000000000"},
      {Json(1e21), "1000000000000000000000"},
      {Json(0.0000001), "0.0000001"},
      {Json(42), "42"},
      {exact("3.0"), "3.0"},
      {exact("1e3"), "1e3"},
      {Json("text"), "text"},
      {Json({{"b", "<"}, {"a", 1}}), R"({"a":1,"b":"\u003c"})"},
      {Json::array({1, "x"}), R"([1,"x"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(looseText(c.v), c.want) << c.v.dump();
}

// Falsy values give "" where looseText would give "False", "0" or "None". The string "None" is
// truthy, so it stays.
TEST(Loose, TextIfSet) {
  EXPECT_EQ(textIfSet(Json(false)), "");
  EXPECT_EQ(textIfSet(Json(0.0)), "");
  EXPECT_EQ(textIfSet(Json()), "");
  EXPECT_EQ(textIfSet(Json("None")), "None");
  EXPECT_EQ(textIfSet(Json(true)), "True");
  EXPECT_EQ(textIfSet(Json(7)), "7");
}

// Booleans count as 1 and 0, but a string is not converted to match a number. Two empty arrays
// differ, and so do two empty objects.
TEST(Loose, SameValue) {
  struct Case {
    Json a, b;
    bool want;
  } cases[] = {
      {Json("1"), Json(1), false},           {Json(1), Json(1.0), true},
      {Json(true), Json(1), true},           {Json(), Json(), true},
      {Json(), Json(false), false},          {Json("a"), Json("a"), true},
      {Json("a "), Json("a"), false},        {exact("1.0"), Json(1), true},
      {Json::array(), Json::array(), false}, {Json::object(), Json::object(), false},
      {Json(false), Json(0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameValue(c.a, c.b), c.want) << c.a.dump() << " vs " << c.b.dump();
}

// Parts compare as numbers, so 2.10 is later than 2.6, and a missing third part counts as 0. Text
// that is not a full version gives false: "2.5.9 " would be earlier but for its blank.
TEST(Loose, EarlierVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool earlier;
  } cases[] = {
      {"2.5.9", "2.6.0", true},
      {"2.6", "2.6.0", false},
      {"2.6.0", "2.6", false},
      {"2.10.0", "2.6.0", false},
      {"2.6.0", "2.10.0", true},
      {"1.2.3.4", "2.6.0", false},
      {"v2.5.0", "2.6.0", false},
      {"2.x.0", "2.6.0", false},
      {"", "2.6.0", false},
      {"2", "2.6.0", false},
      {"2.5.-1", "2.6.0", false},
      {"2..0", "2.6.0", false},
      {"4294967296.0", "2.6.0", false},
      {"2.5.9 ", "2.6.0", false},
      {"2.6.0", "2.6.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(earlierVersion(c.a, c.b), c.earlier) << c.a << " < " << c.b;
}

TEST(Loose, Clip) {
  EXPECT_EQ(clip("  hello  ", 5), "hello");
  // The ellipsis takes one place of the limit: four letters and the mark make five.
  EXPECT_EQ(clip("hello!", 5), "hell\xE2\x80\xA6");
  EXPECT_EQ(clip("   ", 5), "");
  // Counted in code points, not bytes.
  EXPECT_EQ(clip("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(clip("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

}  // namespace
}  // namespace crew
