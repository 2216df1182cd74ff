// The strict decoding shared by every record, shown on a small record of its
// own so that each rule is seen alone.
#include "json_decode.h"
#include "test_support.h"

#include <QByteArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ombrel;
using testing_support::object;

namespace {

// The smallest record a list can hold. Its one required key lets a fault inside an element show
// the whole path to it, such as items[1].name.
struct Item {
    QString name;
    static Item decode(const json::Object& o) { return {o.required<QString>("name")}; }
};

// Has a field for each kind of value under test. The keys count and at are required, so a body
// meant to be read must carry both; the other three may be left out.
struct Probe {
    qint64 count = 0;
    std::optional<bool> flag;
    double at = 0;
    std::optional<QList<Item>> items;
    std::optional<json::TextMap> fields;

    // The values in a braced list are evaluated from left to right, so this is also the order in
    // which keys are read and the first fault is found. It must match the order of the fields
    // above, since the result is built by position.
    static Probe decode(const json::Object& o) {
        return {o.required<qint64>("count"), o.optional<bool>("flag"), o.required<double>("at"),
                o.optional<QList<Item>>("items"), o.optional<json::TextMap>("fields")};
    }
};

Decoded<Probe> probe(const QByteArray& body) {
    return decode<Probe>(body);
}

// Splices the text in without quotes, so the caller also picks the JSON type: 3.0 makes a number,
// while "3" with its own quotes makes a text. The key at is valid here, which leaves count as the
// one value that can be at fault.
Decoded<Probe> withCount(const char* count) {
    return probe(QByteArray(R"({"at": 1, "count": )") + count + "}");
}

}  // namespace

// The value decides, not the spelling: -12.50e1 is -125, and zero stays zero under any exponent.
// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so a detour
// through a double fails here.
TEST(Integers, WholeNumbersWithinSixtyFourBitsAreExact) {
    const struct {
        const char* text;
        qint64 value;
    } cases[] = {
        {"3", 3},
        {"3.0", 3},
        {"1e3", 1000},
        {"-0", 0},
        {"9007199254740993", 9007199254740993LL},  // beyond a double's exact range
        {"9007199254740993.0", 9007199254740993LL},
        {"1e18", 1000000000000000000LL},
        {"9.223372036854775807e18", std::numeric_limits<qint64>::max()},
        {"0.5e1", 5},
        {"-12.50e1", -125},
        {"0e999999999999", 0},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
    };
    for (const auto& c : cases) {
        const auto result = withCount(c.text);
        ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message().toStdString();
        EXPECT_EQ(result.value().count, c.value) << c.text;
    }
}

// The limits pair with the test above: 9223372036854775807 is read and one more is not, in plain
// digits and with an exponent alike. 4503599627370496.5 is 2^52 + 0.5, where neighbouring doubles
// lie 1 apart, so the half shows only in the digits.
TEST(Integers, AnythingElseFailsTheReply) {
    // Each of these would read as a whole double, but none is a whole number
    // within 64 bits as written.
    for (const char* text : {"3.5", "4503599627370496.5", "1.0000000000000001", "9223372036854775808",
                             "-9223372036854775809", "9.223372036854775808e18", "1e19", "18446744073709551616",
                             "\"3\"", "true", "[3]", "{}"}) {
        const auto result = withCount(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().path, QStringLiteral("count")) << text;
    }
}

TEST(Booleans, OnlyTrueAndFalse) {
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "flag": true})").value().flag, true);
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "flag": false})").value().flag, false);
    for (const char* text : {"1", "0", "\"true\"", "\"false\"", "[]"}) {
        const auto result = probe(QByteArray(R"({"count": 1, "at": 1, "flag": )") + text + "}");
        ASSERT_FALSE(result.ok()) << text;
        // The expected ending follows from the first byte of the case: a quote means a text, a
        // bracket a list, and what remains, 1 and 0, a number. A new case of another type, such as
        // {}, needs a branch of its own.
        EXPECT_EQ(result.error().message(), QStringLiteral("flag: expected a Boolean, found ") +
                                                (QByteArray(text).startsWith('"')   ? QStringLiteral("a text")
                                                 : QByteArray(text).startsWith('[') ? QStringLiteral("a list")
                                                                                    : QStringLiteral("a number")));
    }
}

TEST(Numbers, AnyJsonNumberButNothingElse) {
    // A quarter is a power of two, so this value is exact in a double and can be compared without
    // a tolerance.
    EXPECT_EQ(probe(R"({"count": 1, "at": 1700000000.25})").value().at, 1700000000.25);
    EXPECT_EQ(probe(R"({"count": 1, "at": 1700000000})").value().at, 1700000000.0);
    EXPECT_FALSE(probe(R"({"count": 1, "at": "1700000000"})").ok());
    // Beyond a double: the parser refuses the reply.
    EXPECT_FALSE(probe(R"({"count": 1, "at": 1e400})").ok());
}

TEST(Keys, MatchedExactlyAndUnlistedOnesIgnored) {
    // The near misses carry values of the wrong type: "Count" holds a text and "fla g" a number. A
    // lenient match of either key would therefore fail the body instead of going unnoticed.
    const auto result = probe(R"({"count": 2, "Count": "x", "at": 1, "extra": {"deep": [null]}, "fla g": 1})");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().count, 2);
    EXPECT_FALSE(result.value().flag.has_value());
    // No conversion of case or separators: "Count" is not "count".
    EXPECT_EQ(probe(R"({"Count": 2, "at": 1})").error().message(), QStringLiteral("count: missing"));
}

// A key that is absent and a key that holds null are told apart in the message, which is the path,
// a colon and the problem.
TEST(Keys, MissingAndNullRequiredKeysAreNamed) {
    EXPECT_EQ(probe(R"({"at": 1})").error().message(), QStringLiteral("count: missing"));
    EXPECT_EQ(probe(R"({"count": null, "at": 1})").error().message(), QStringLiteral("count: null"));
}

TEST(Keys, TheFirstOffendingKeyInReadingOrderIsReported) {
    // Both keys are wrong; count is read first whatever the JSON order.
    EXPECT_EQ(probe(R"({"at": "x", "count": "y"})").error().path, QStringLiteral("count"));
    // Indexes count from 0. Element 1 has a name of the wrong type and element 2 has no name at
    // all; decoding stops at the earlier one.
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "items": [{"name": "a"}, {"name": 1}, {}]})").error().path,
              QStringLiteral("items[1].name"));
}

TEST(Optional, MissingAndNullAreAbsentAnEmptyListIsNot) {
    const Probe missing = probe(R"({"count": 1, "at": 1})").value();
    const Probe null = probe(R"({"count": 1, "at": 1, "items": null, "flag": null})").value();
    const Probe empty = probe(R"({"count": 1, "at": 1, "items": []})").value();
    EXPECT_FALSE(missing.items.has_value());
    EXPECT_FALSE(null.items.has_value());
    EXPECT_FALSE(null.flag.has_value());
    // Stops the test here if the list is absent, because the next line dereferences the optional.
    ASSERT_TRUE(empty.items.has_value());
    EXPECT_TRUE(empty.items->isEmpty());
}

TEST(Lists, EveryElementMustDecode) {
    // Null means absent for an optional key, but not for an element of a list. The path ends at
    // the element, since the element itself is wrong and not a key within it.
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "items": [{"name": "a"}, null]})").error().message(),
              QStringLiteral("items[1]: expected an object, found null"));
    // A lone object is not taken as a list of one.
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "items": {"name": "a"}})").error().path, QStringLiteral("items"));
}

TEST(TextMaps, EveryValueMustBeAText) {
    const Probe p = probe(R"({"count": 1, "at": 1, "fields": {"b": "2", "a": "1"}})").value();
    EXPECT_EQ(p.fields, (json::TextMap{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}));
    // A null value is an error here too: it does not drop the key from the map. The path shows the
    // key as written, beyond ASCII as well.
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "fields": {"a": "1", "ü": null}})").error().message(),
              QString::fromUtf8("fields.ü: null"));
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "fields": {"a": 1}})").error().path, QStringLiteral("fields.a"));
    EXPECT_EQ(probe(R"({"count": 1, "at": 1, "fields": ["a"]})").error().path, QStringLiteral("fields"));
}

TEST(Bodies, NotJsonOrNotAnObjectIsAClearErrorNeverACrash) {
    // 100,000 lists inside each other, with every bracket closed. A reader that recursed without a
    // bound could run out of stack on this.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    for (const QByteArray& body : {QByteArray(), QByteArray("{"), QByteArray("{\"count\": 1,}"), QByteArray("nul"),
                                   QByteArray("[]"), QByteArray("\"text\""), QByteArray("3"),
                                   QByteArray("{\"count\": 1} {}"), QByteArray("{\"count\": 1, \"at\": \"\xff\"}"),
                                   QByteArray("{\"count\": 1, \"at\": \"\\ud800\"}"), QByteArray("\xff\xfe{}"),
                                   deep}) {
        const auto result = probe(body);
        ASSERT_FALSE(result.ok()) << body.left(40).toStdString();
        // An empty path says that the body as a whole was refused, before any key could be blamed.
        EXPECT_TRUE(result.error().path.isEmpty()) << body.left(40).toStdString();
        EXPECT_FALSE(result.error().problem.isEmpty());
    }
    // A list is valid JSON of the wrong type, so its message asks for an object; a body cut short
    // is reported as not JSON.
    EXPECT_TRUE(probe("[]").error().message().contains(QStringLiteral("object")));
    EXPECT_TRUE(probe("{").error().message().startsWith(QStringLiteral("not JSON")));
}

// The wrong part sits under "extra", a key that Probe does not read. Ignored keys are thus still
// checked for syntax, and one bad token there refuses the whole body.
TEST(Bodies, OnlyWellFormedJsonIsRead) {
    // Each is wrong in one place only; "%" stands where the wrong part goes.
    const QByteArray shape = R"({"count": 1, "at": 1, "items": [{"name": "a"}], "extra": %})";
    // Besides bad numbers and punctuation, the list has escapes with half a surrogate pair, and
    // raw bytes that are not valid UTF-8: overlong, cut short, an encoded surrogate, or past
    // U+10FFFF.
    for (const char* wrong : {"01", "1.", ".5", "+1", "1e", "1e+", "-", "- 1", "0x10", "NaN", "Infinity", "1e400",
                              "tru", "nulls", "True", "'a'", "\"a", "\"a\tb\"", "\"\\x\"", "\"\\u12\"",
                              "\"\\u12g4\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800\"", "\"\xC0\xAF\"",
                              "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"", "[1,]",
                              "[1 2]", "{\"a\" 1}", "{\"a\":}", "{a: 1}", "{\"a\": 1,}", "[1] // note", "/* c */ 1",
                              "\"a\"\"b\""}) {
        QByteArray body = shape;
        body.replace("%", wrong);
        const auto result = probe(body);
        ASSERT_FALSE(result.ok()) << wrong;
        EXPECT_TRUE(result.error().message().startsWith(QStringLiteral("not JSON"))) << wrong;
    }
    // The nesting bound: 256 levels are read, 257 are not.
    const auto nested = [](int levels) {
        // The outer object is itself a level, hence the levels - 1: nested(256) is one object
        // around 255 lists. The argument must be at least 2, or "extra" is left without a value.
        return R"({"count": 1, "at": 1, "extra": )" + QByteArray(levels - 1, '[') + QByteArray(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(probe(nested(256)).ok());
    EXPECT_FALSE(probe(nested(257)).ok());
    EXPECT_TRUE(probe(nested(257)).error().problem.contains(QStringLiteral("256")));
}

TEST(Bodies, TextsAreReadExactly) {
    const struct {
        QByteArray literal;
        QString text;
    } cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", QStringLiteral("\"\\/\b\f\n\r\t")},
        {R"("caf\u00e9 \u20AC")", QString::fromUtf8("café €")},
        {R"("\ud83d\ude00")", QString::fromUtf8("\xF0\x9F\x98\x80")},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"", QString::fromUtf8("café € 😀 \xF4\x8F\xBF\xBF")},
        {R"("\u0000")", QString(QChar(0))},
        {R"("")", QString()},
    };
    for (const auto& c : cases) {
        // Each literal brings its own quotes, so it goes in exactly as the body would spell it. An
        // escaped surrogate pair must come out as the same single character as its raw UTF-8
        // bytes.
        const auto result = probe(R"({"count": 1, "at": 1, "items": [{"name": )" + c.literal + "}]}");
        ASSERT_TRUE(result.ok()) << c.literal.toStdString() << ": " << result.error().message().toStdString();
        EXPECT_EQ(result.value().items->at(0).name, c.text) << c.literal.toStdString();
    }
    // A byte order mark before the body and white space between every token
    // are allowed; a key given twice counts with its last value.
    const auto spaced = probe("\xEF\xBB\xBF \t\r\n{ \"count\" : 1 , \"at\" :\n2.5 , \"count\" : 7 , \"items\" : [ ] }\n");
    ASSERT_TRUE(spaced.ok()) << spaced.error().message().toStdString();
    EXPECT_EQ(spaced.value().count, 7);
    EXPECT_EQ(spaced.value().at, 2.5);
    EXPECT_TRUE(spaced.value().items->isEmpty());
}

// The mark counts only as the very first bytes, once and complete: after a space, doubled or cut
// short it is an error.
TEST(Bodies, WhiteSpaceAndOneByteOrderMarkMayPadTheObjectButNotStandForIt) {
    // Within this test the name hides the object brought in from testing_support.
    const QByteArray object = R"({"count": 1, "at": 1})";
    const struct {
        // A QByteArray made from a C string ends at the first zero byte, so the rows with a zero
        // add it as a separate piece to keep what follows it.
        QByteArray body;
        bool read;
    } cases[] = {
        {"\n\n\t " + object + " \r\n\t  ", true},
        {"\xEF\xBB\xBF" + object, true},
        {" \r\n\t", false},
        {"\xEF\xBB\xBF", false},
        {"\xEF\xBB\xBF \n", false},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + object, false},
        {" \xEF\xBB\xBF" + object, false},
        {"\xEF\xBB" + object, false},
        // A zero byte is no end of the body, nor white space.
        {object + QByteArray(1, '\0'), false},
        {QByteArray(R"({"count": 1,)") + '\0' + R"( "at": 1})", false},
        {object + " \f", false},
    };
    for (const auto& c : cases) {
        const auto result = probe(c.body);
        EXPECT_EQ(result.ok(), c.read) << c.body.toHex().toStdString();
        // EXPECT_EQ goes on after a mismatch, so the error is looked at only when there is one.
        if (!c.read && !result.ok()) {
            EXPECT_TRUE(result.error().message().startsWith(QStringLiteral("not JSON"))) << c.body.toHex().toStdString();
        }
    }
}

TEST(Bodies, AWholeNumberWrittenWithAPointIsFoundAmongTextsAndOtherNumbers) {
    // The count is written as a decimal, so its digits decide; digits, signs,
    // escaped quotes and backslashes in texts and keys before it, and numbers
    // of every kind before it, must not be taken for it.
    const struct {
        // The third row's text is a single escaped backslash. A scan that took the second
        // backslash as escaping the quote would fall out of step and see the 9.5 of the next text
        // as a number.
        QByteArray body;
        qint64 count;
    } cases[] = {
        {R"({"s": "1.5", "count": 2.0, "at": 1})", 2},
        {R"({"s": "-3.5e1 \"7.5\" 8", "count": 4e0, "at": 1})", 4},
        {R"({"s": "\\", "t": "9.5", "count": 5.00, "at": 1})", 5},
        {R"({"9.5": 1, "-0.5\"": 2, "count": 6.0, "at": 1})", 6},
        {R"({"skip": [1e2, -0.0, 3, 18446744073709551615, 0.25, {"k": "2.5"}], "count": 7.0, "at": 1})", 7},
        {R"({"at": 2.5, "count": 9007199254740993.0})", 9007199254740993LL},
        {R"({"skip": 99999999999999999999, "count": 8.0, "at": 1})", 8},
        {R"({"count": -0.0, "at": 1})", 0},
    };
    for (const auto& c : cases) {
        const auto result = probe(c.body);
        ASSERT_TRUE(result.ok()) << c.body.toStdString() << ": " << result.error().message().toStdString();
        EXPECT_EQ(result.value().count, c.count) << c.body.toStdString();
    }
    // And a fraction after a whole literal is still a fraction.
    EXPECT_EQ(probe(R"({"s": "2.0", "count": 2.5, "at": 1})").error().path, QStringLiteral("count"));
}

TEST(Bodies, IntegersBeyondSixtyFourBitsAreNumbersNotIntegers) {
    // JSON allows them: where a number is asked for, or nowhere, they are
    // read; where an integer is asked for, the key is named.
    const struct {
        QByteArray body;
        std::optional<double> at;  // none: the reply fails
        // The path expected in the error. Empty means that the body is refused as not JSON, as
        // opposed to a well-formed body whose count does not fit.
        QString failure;
    } cases[] = {
        {R"({"count": 1, "at": 18446744073709551616})", 18446744073709551616.0, {}},
        // Past the signed range but within the unsigned one, which the parser
        // holds as an unsigned whole number.
        {R"({"count": 1, "at": 18446744073709551615})", 18446744073709551615.0, {}},
        {R"({"count": 1, "at": 9223372036854775808})", 9223372036854775808.0, {}},
        {R"({"count": 9223372036854775808, "at": 1})", std::nullopt, QStringLiteral("count")},
        {R"({"count": 1, "at": -9223372036854775809})", -9223372036854775809.0, {}},
        {R"({"count": 1, "at": 1, "x": [123456789012345678901234567890, "99999999999999999999"]})", 1.0, {}},
        {"\xEF\xBB\xBF{\"count\": 1, \"at\": 100000000000000000000}", 1e20, {}},
        {R"({"count": 18446744073709551616, "at": 1})", std::nullopt, QStringLiteral("count")},
        // Too large for a double: not JSON, as 1e400 is.
        {R"({"count": 1, "at": 1, "x": 1)" + QByteArray(400, '0') + "}", std::nullopt, QString()},
        // Another fault in the body is still found.
        {R"({"count": 1, "at": 99999999999999999999, "x": [1,]})", std::nullopt, QString()},
        {R"({"count": 1, "at": 99999999999999999999, "x": 01})", std::nullopt, QString()},
    };
    // For instance, 18446744073709551616 under count is valid JSON and fails at that key, but a 1
    // with 400 zeros refuses the whole body even under "x", which Probe does not read.
    for (const auto& c : cases) {
        const auto result = probe(c.body);
        ASSERT_EQ(result.ok(), c.at.has_value()) << c.body.left(80).toStdString();
        if (c.at) {
            EXPECT_EQ(result.value().at, *c.at) << c.body.left(80).toStdString();
            continue;
        }
        EXPECT_EQ(result.error().path, c.failure) << c.body.left(80).toStdString();
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(result.error().message().startsWith(QStringLiteral("not JSON"))) << c.body.left(80).toStdString();
        }
    }
}

TEST(Bodies, RepliesOfAnySizeAreReadAtTheSameTimeOnManyThreads) {
    // Each thread reads bodies of its own, small and large in turn (the
    // largest above what the reading keeps for the next reply), and checks
    // every value: a reader shared without care mixes them up.
    const auto body = [](int thread, int round, int items) {
        // The count tells every body apart while rounds stay below 1000: thread 2 in round 7
        // writes 2007.0. The .0 makes the reader go by the digits as well.
        QByteArray out = "{\"count\": " + QByteArray::number(thread * 1000 + round) + ".0, \"at\": 1, \"items\": [";
        for (int i = 0; i < items; ++i)
            out += (i ? ",{\"name\": \"" : "{\"name\": \"") + QByteArray::number(thread) + '.' + QByteArray::number(i) + "\"}";
        return out + "]}";
    };
    constexpr int kThreads = 4;
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    // The lambda copies t, which the loop goes on changing, and refers to the rest, which outlives
    // the threads because they are joined below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30 && faults[size_t(t)].empty(); ++round) {
                // The large body comes in rounds 10 to 13, a different round for each thread, so
                // that it tends to meet small ones elsewhere. The number is never 0, which the
                // look at the last item relies on.
                const int items = round == 10 + t ? 300000 : round % 3 == 0 ? 2000 : 3;  // 300,000: some 6 MB
                const auto result = probe(body(t, round, items));
                // The order matters: the value is touched only after ok(), and the last item only
                // once the size is known to be right.
                if (!result.ok() || result.value().count != t * 1000 + round || result.value().items->size() != items ||
                    result.value().items->last().name != QString::number(t) + u'.' + QString::number(items - 1))
                    faults[size_t(t)] = "thread " + std::to_string(t) + ", round " + std::to_string(round);
            }
        });
    // Joining comes before the faults are read, and a std::thread destroyed while still joinable
    // would end the program.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& fault : faults)
        EXPECT_EQ(fault, "");
}

TEST(Bodies, AQtObjectDecodesLikeItsText) {
    // The cast makes QJsonValue hold an integer. Stored as a double, the number would end in 992.
    const QJsonObject object{{QStringLiteral("count"), qint64(9007199254740993LL)},
                             {QStringLiteral("at"), 1.5},
                             {QStringLiteral("flag"), true}};
    const auto result = decode<Probe>(object);
    ASSERT_TRUE(result.ok()) << result.error().message().toStdString();
    EXPECT_EQ(result.value().count, 9007199254740993LL);
    EXPECT_EQ(result.value().flag, true);
    // The key at is missing too, but count is read first and so is the one reported.
    EXPECT_EQ(decode<Probe>(QJsonObject{{QStringLiteral("count"), 1.5}}).error().path, QStringLiteral("count"));
}
