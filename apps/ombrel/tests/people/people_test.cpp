// Person colour slots and list stepping.
#include "people.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ombrel;

namespace {
// Keeps the order of the literals, so a test can hand over names unsorted and see that the result
// doesn't depend on it.
QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* n : list)
        out.append(s(n));
    return out;
}
using Slots = QMap<QString, int>;
}  // namespace

// The slots below rest on these exact values, so a change to the hash would give people other
// colours.
TEST(StableHash, IsSixtyFourBitFnv1aOverUtf8) {
    EXPECT_EQ(stableHash(QString()), 0xcbf29ce484222325ULL);  // the offset basis
    EXPECT_EQ(stableHash(s("a")), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(stableHash(s("foobar")), 0x85944171f73967e8ULL);
    // Over UTF-8: "é" is the two bytes C3 A9.
    quint64 bytes = 0xcbf29ce484222325ULL;
    // Each byte is XORed in before the multiplication, which is the "1a" order, and the product
    // wraps modulo 2^64 because the sum is kept unsigned.
    for (const unsigned char b : {0xc3, 0xa9})
        bytes = (bytes ^ b) * 0x100000001b3ULL;
    EXPECT_EQ(stableHash(s("\u00e9")), bytes);
    for (const char* name : {"api", "qa", "sre"})
        EXPECT_EQ(stableHash(s(name)) & 7, 7u) << name;
}

// Trimming takes "@" and spaces in any mix from both ends until another character stops it, so "
// @@Ana@ " gives "ana" and "@ @" gives nothing. A space inside the name stays, and lower case
// reaches beyond ASCII.
TEST(Usernames, Normalised) {
    const struct {
        const char* name;
        const char* normal;
    } cases[] = {
        {"Ana", "ana"},
        {"@ana", "ana"},
        {" @@Ana@ ", "ana"},
        {"an a", "an a"},
        {"\tana", "\tana"},  // only "@" and spaces are trimmed
        {"ÅSA", "åsa"},
        {"@ @", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedUsername(s(c.name)), s(c.normal)) << c.name;
}

// All three names hash to slot 7. In sorted order api takes 7, qa finds it taken and wraps to 0,
// and sre passes 7 and 0 to reach 1.
TEST(AssignHues, CollisionsProbeForwardInSortedOrder) {
    const Slots expected{{s("api"), 7}, {s("qa"), 0}, {s("sre"), 1}};
    EXPECT_EQ(assignHues(names({"sre", "api", "qa"})), expected);
    EXPECT_EQ(assignHues(names({"qa", "@SRE ", " Api"})), expected);
}

// Sorted, dee goes 5, 6, 7 and eve goes on to 0. Gus starts at 6 and ends at 2, then hal starts at
// 2 and ends at 4. That fills all eight slots, so ivy finds none free and shares its own hash
// slot, 5.
TEST(AssignHues, NineNamesShareOnceAllSlotsAreTaken) {
    // Hash slots: ana 5, bo 6, cy 1, dee 5, eve 5, fay 3, gus 6, hal 2, ivy 5.
    const Slots expected{{s("ana"), 5}, {s("bo"), 6},  {s("cy"), 1},  {s("dee"), 7}, {s("eve"), 0},
                         {s("fay"), 3}, {s("gus"), 2}, {s("hal"), 4}, {s("ivy"), 5}};
    EXPECT_EQ(assignHues(names({"ivy", "hal", "gus", "fay", "eve", "dee", "cy", "bo", "ana"})), expected);
}

// A name that normalises to nothing gets no entry. Four spellings of one name make a single entry
// that keeps hash slot 5; a duplicate must not probe on to 6.
TEST(AssignHues, EmptyNamesAndDuplicates) {
    EXPECT_EQ(assignHues(names({"@", " ", ""})), Slots{});
    EXPECT_EQ(assignHues(names({"Ana", "@ana", " ana ", "ANA"})), (Slots{{s("ana"), 5}}));
}

TEST(AssignHues, SortedByCodePointNotByUtf16Unit) {
    // Both names hash to slot 0. U+FF41 comes before U+1F600, though its
    // UTF-16 unit is greater than the surrogate that starts the other name.
    EXPECT_EQ(assignHues(QStringList{s("\U0001F600" "0"), s("\uff41" "0")}),
              (Slots{{s("\uff41" "0"), 0}, {s("\U0001F600" "0"), 1}}));
}

// The user is left out before slots are given, so the others get the same slots whether or not the
// list names the user. Both the stored name and the argument of isMe are normalised.
TEST(People, TheUserGetsNoSlot) {
    const People people(names({"sre", "@Me", "api", "qa"}), s(" me"));
    EXPECT_EQ(people.me, s("me"));
    EXPECT_EQ(people.slots, (Slots{{s("api"), 7}, {s("qa"), 0}, {s("sre"), 1}}));
    EXPECT_TRUE(people.isMe(s("@ME")));
    EXPECT_FALSE(people.isMe(s("api")));
    EXPECT_EQ(people, People(names({"qa", "api", "sre"}), s("Me")));
}

// Both "" and "@" normalise to the same empty name that `me` holds here, so isMe has to refuse an
// empty user rather than just compare.
TEST(People, WithoutAUserNobodyIsMe) {
    const People people(names({"ana", ""}), QString());
    EXPECT_TRUE(people.me.isEmpty());
    for (const char* name : {"", "@", "ana"})
        EXPECT_FALSE(people.isMe(s(name))) << name;
}

// A step stops at the first or last id instead of wrapping. When the start is absent or not in the
// list, a positive step gives the first id, and zero or a negative step the last.
TEST(Stepped, HeldAtBothEnds) {
    const QStringList ids = names({"a", "b", "c"});
    const std::optional<QString> none;
    const struct {
        std::optional<QString> from;
        // The step has to stay 64 bits wide until it is held to the list. Narrowed to 32 bits, the
        // largest value would become -1 and the smallest 0, and neither would reach the far end.
        qint64 by;
        std::optional<QString> to;
    } cases[] = {
        {s("c"), 1, s("c")},
        {s("a"), -5, s("a")},
        {s("a"), 1, s("b")},
        {s("b"), -1, s("a")},
        {s("b"), 0, s("b")},
        {s("x"), 0, s("c")},  // not in the list
        {s("x"), 1, s("a")},
        {s("x"), -1, s("c")},
        {none, 1, s("a")},
        {none, 0, s("c")},
        {s("a"), std::numeric_limits<qint64>::max(), s("c")},
        {s("c"), std::numeric_limits<qint64>::min(), s("a")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stepped(ids, c.from, c.by), c.to) << c.from.value_or(s("-")).toStdString() << " by " << c.by;
    // An empty list has no id to hold to, so the result is empty even though a start was given.
    EXPECT_EQ(stepped({}, s("a"), 1), std::nullopt);
    // The first occurrence of a repeated id counts.
    EXPECT_EQ(stepped(names({"a", "b", "a", "c"}), s("a"), 1), s("b"));
}
