/*
 * Checks the JSON functions in this process, with short texts whose results are known. The writer
 * tests fix the exact bytes produced, and the reader tests fix what is refused, what is repaired
 * and what is kept. In the optional exact mode, numbers keep their source text, so reading and
 * then writing must give back the same document.
 */
#include "json.h"

#include <gtest/gtest.h>

namespace crew {
namespace {

TEST(JsonWriter, CompactSortedAndEscaped) {
  // Keys come out sorted, b and a as a and b. The characters <, > and & are escaped even though
  // JSON allows them; the single quote is not.
  Json v = Json::parse(R"({"b":1,"a":{"z":[1,2.5,"x"],"m":null},"c":"<a href='x'>&amp;</a>"})");
  EXPECT_EQ(toJSON(v),
            R"({"a":{"m":null,"z":[1,2.5,"x"]},"b":1,"c":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"})");
}

TEST(JsonWriter, ControlCharactersAndInvalidUTF8) {
  Json v = std::string("tab\there\nnew \x01 \"q\" \\ bad:\xff\xfe end é");
  EXPECT_EQ(toJSON(v), "\"tab\\there\\nnew \\u0001 \\\"q\\\" \\\\ bad:\\ufffd\\ufffd end \xC3\xA9\"");
}

// Whole numbers lose their fraction and -0 keeps its sign. The switch to exponents lies between
// 1e20 and 1e21 at the top and between 0.000001 and 1e-7 at the bottom.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1765862955.123456, "1765862955.123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJSON(Json(c.in)), c.out) << c.in;
  // JSON has no form for infinity or NaN: encodeJSON returns nothing, and toJSON turns that
  // failure into an empty text.
  EXPECT_FALSE(encodeJSON(Json(std::numeric_limits<double>::infinity())).has_value());
  EXPECT_EQ(toJSON(Json(std::numeric_limits<double>::quiet_NaN())), "");
}

TEST(JsonWriter, OrderedKeepsInsertionOrder) {
  OrderedJson o;
  o["z"] = 1;
  o["a"] = "<";
  EXPECT_EQ(toJSON(o), R"({"z":1,"a":"\u003c"})");
}

TEST(JsonReader, ExactNumbersKeepTheirText) {
  // The second argument asks for exact numbers. 1.0 and 1e3 would lose their spelling as doubles
  // and the thirty digits would lose precision, so their text is kept; 12 stays an ordinary
  // integer.
  auto v = parseJSON(R"({"a":1.0,"b":1e3,"c":12,"d":123456789012345678901234567890})", true);
  ASSERT_TRUE(v);
  EXPECT_TRUE(isExact((*v)["a"]));
  EXPECT_EQ(exactText((*v)["a"]), "1.0");
  EXPECT_EQ(exactText((*v)["b"]), "1e3");
  EXPECT_EQ((*v)["c"], 12);
  EXPECT_EQ(exactText((*v)["d"]), "123456789012345678901234567890");
  // Written back unchanged.
  EXPECT_EQ(toJSON(*v), R"({"a":1.0,"b":1e3,"c":12,"d":123456789012345678901234567890})");
  // Without exact numbers, floats are ordinary.
  auto plain = parseJSON(R"({"a":1.0})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)["a"].is_number_float());
}

TEST(JsonReader, MalformedInputGivesNothing) {
  for (const char* bad :
       {"", "   ", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\"unterminated", "{'a':1}", "NaN"}) {
    EXPECT_FALSE(parseJSON(bad).has_value()) << bad;
  }
  // A valid document is still refused here if its top level isn't an object.
  EXPECT_FALSE(parseObject("[1,2]").has_value());
  EXPECT_TRUE(parseObject(" {\"a\":1}\n").has_value());
}

TEST(JsonReader, FirstValueIgnoresTheRest) {
  auto v = parseFirstJSON(R"({"a":1} trailing {"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Json({{"a", 1}}));
}

TEST(JsonReader, InvalidUTF8InTextsBecomesReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b and c
  // are such digits. The cut sequence E2 82 gives one replacement for each byte.
  auto v = parseJSON(
      "{\"t\":\"a\xff"
      "b\xe2\x82"
      "c\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["t"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
}

TEST(JsonReader, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("abc\ud83d")", "abc" + fffd},   // cut inside an emoji
      {R"("\udc00")", fffd},              // a low half alone
      {R"("\ud83d\u0041")", fffd + "A"},  // a high half, then no low one
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ude00\ud83d")", fffd + fffd},        // the halves the wrong way round
      {R"("\ud83d\ud83d\ude00")", fffd + grin},  // a lone half, then a pair
      {R"("\ud83d\ude00")", grin},               // pairs stay as they are
      {R"("\uDBFF\uDFFF\uD800")", "\xF4\x8F\xBF\xBF" + fffd},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then plain text
      {R"("\\\ud83d")", "\\" + fffd},
      {"\"\xff\\ud800\"", fffd + fffd},  // with invalid UTF-8 as well
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(*v, c.text) << c.json;
  }
  // The repair covers complete escapes only. Too few digits, a wrong digit or a missing quote
  // still make the text malformed.
  for (const char* bad : {R"("\ud83")", R"("\ud83g")", R"("\ud83d\u")", R"("\ud83d)", R"(\ud83d)"}) {
    EXPECT_FALSE(parseJSON(bad).has_value()) << bad;
  }

  // In members and keys, through every reader; exact numbers unaffected.
  const std::string event = R"({"summary":"abc\ud83d","k\udc00":1.50})";
  const std::string key = "k" + fffd;
  auto check = [&](const auto& v) {
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["summary"], "abc" + fffd);
    EXPECT_TRUE(v->contains(key));
  };
  check(parseJSON(event));
  check(parseOrdered(event));
  // The text after the first value holds a lone half too, and the string is cut off; neither may
  // disturb the result.
  check(parseFirstJSON(event + R"( {"more":"\ud800")"));
  check(parseObject(event));
  auto exact = parseJSON(event, true);
  check(exact);
  EXPECT_EQ(exactText((*exact)[key]), "1.50");
}

TEST(JsonReader, ExactNegativeZeroKeepsItsSign) {
  // Texts holding "-0" come first and must not count as numbers.
  const std::string text = R"({"a":"2025-06-18 -0","b":[-0,0,-0.0,-0e1,7,-0],"c":-0,"d":"\"-0"})";
  auto v = parseJSON(text, true);
  ASSERT_TRUE(v);
  // As an integer, -0 would become 0 and lose its sign, so exact mode keeps it as text. A plain 0
  // stays an integer.
  const Json& b = (*v)["b"];
  EXPECT_EQ(exactText(b[0]), "-0");
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_EQ(exactText(b[2]), "-0.0");
  EXPECT_EQ(exactText(b[3]), "-0e1");
  EXPECT_EQ(b[4], 7);
  EXPECT_EQ(exactText(b[5]), "-0");
  EXPECT_EQ(exactText((*v)["c"]), "-0");
  EXPECT_EQ(toJSON(*v), text);
  EXPECT_EQ(exactText(parseFirstJSON("-0 -0", true).value()), "-0");
  // Without exact numbers it is a plain 0.
  auto plain = parseJSON(text);
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)["c"].is_number_integer());
}

TEST(JsonReader, PlainNumbersAreWhatAnOrdinaryReadingGives) {
  const std::string text =
      R"({"a":[1.0,-0,2E1,1e-400,123456789012345678901234567890,-5],"b":{"c":0.5,"d":[[-0.0]]},"s":"1.0"})";
  // The dumps are compared because 0 and -0.0 are equal as values but differ as text.
  EXPECT_EQ(plainNumbers(parseJSON(text, true).value()).dump(), parseJSON(text).value().dump());
}

TEST(JsonReader, DeepNestingIsRefusedNotACrash) {
  // Far more levels than allowed must be refused without exhausting the stack. Exactly
  // kMaxJsonDepth levels are still accepted.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(parseJSON(deep).has_value());
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJSON(ok).has_value());
}

TEST(JsonReader, MemberOfMissingOrNonObject) {
  Json o = {{"a", 1}};
  EXPECT_TRUE(member(o, "b").is_null());
  // A value that isn't an object gives null, like a missing key, so callers need no type check
  // first.
  EXPECT_TRUE(member(Json::array(), "a").is_null());
  EXPECT_EQ(member(o, "a"), 1);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(isValidUTF8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // A decoder that only joined the bits would accept these three; each breaks a rule of UTF-8 on
  // length or range.
  EXPECT_FALSE(isValidUTF8("\xC0\x80"));          // overlong
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(validUTF8("x\xC3"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace crew
