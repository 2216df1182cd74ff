// The one team order of every pane and the reordering by a drop.
#include "team_order.h"
#include "test_support.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Has nothing but an id, so arrange() can depend on no other member of the items it is given.
struct Item {
    QString id;
};

// Keeps order and repeats, so a wrong order or a doubled item shows up in the comparison.
QStringList ids(const QList<Item>& items) {
    QStringList out;
    for (const Item& i : items)
        out.append(i.id);
    return out;
}

// The reverse of ids(). Inside, the name ids is the parameter and hides that function.
QList<Item> items(const QStringList& ids) {
    QList<Item> out;
    for (const QString& id : ids)
        out.append({id});
    return out;
}

// Skipping empty parts makes "" an empty list instead of a list with one empty id, which the cases
// with no order or no pins need.
QStringList split(const char* text) {
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

TEST(TeamOrder, ArrangePutsPinnedFirstThenTheUsersOrderThenTheInputOrder) {
    // For "a b c d" with order "d x b" and pins b and d, the pinned two come first in the user's
    // order, d then b. The unknown x is skipped, and a and c follow as in the input: "d b a c".
    const struct {
        const char* input;
        const char* order;
        const char* pinned;
        const char* expected;
    } cases[] = {
        {"a b c", "b a b", "", "b a c"},   // only the first occurrence of an id counts
        {"a b c", "b a b", "c", "c b a"},  // pinned before every listed one
        {"a b c", "", "", "a b c"},        // no order: the input order
        {"a b c d", "", "d b", "b d a c"},  // two pinned, neither listed: input order
        {"a b c d", "d x b", "b d", "d b a c"},  // two pinned keep the user's order
        {"a b c", "x y", "", "a b c"},     // ids of teams that are gone do nothing
        {"", "a", "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.order + " / " + c.pinned);
        // Kept in a variable because the set is built from begin and end, which must belong to the
        // same list.
        const QStringList pinned = split(c.pinned);
        EXPECT_EQ(ids(ombrel::arrange(items(split(c.input)), split(c.order),
                                      QSet<QString>(pinned.begin(), pinned.end()))),
                  split(c.expected));
    }
}

TEST(TeamOrder, MovedTakesTheTargetsPlace) {
    // The dragged id ends at the index the target had. Dropping a on c in "a b c d" gives "b c a
    // d", with a at index 2. Dropping d on b gives "a d b c", with d at index 1.
    const struct {
        const char* dragged;
        const char* target;
        const char* list;
        std::optional<const char*> expected;
    } cases[] = {
        {"a", "c", "a b c d", "b c a d"},  // downwards: after the target
        {"d", "b", "a b c d", "a d b c"},  // upwards: before it
        {"a", "d", "a b c d", "b c d a"},
        {"d", "a", "a b c d", "d a b c"},
        {"b", "c", "a b c d", "a c b d"},
        {"c", "b", "a b c d", "a c b d"},
        {"c", "a", "a b c", "c a b"},
        {"a", "b", "a b a", "b a a"},  // a later copy stays where it is
        {"a", "a", "a b c", std::nullopt},
        {"x", "a", "a b c", std::nullopt},
        {"a", "x", "a b c", std::nullopt},
        {"a", "b", "", std::nullopt},  // an empty list never changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dragged) + " on " + c.target + " among " + c.list);
        // No result means there is nothing to change: the id was dropped on itself, or one of the
        // two is not in the list.
        const auto result = ombrel::moved(QString::fromLatin1(c.dragged), QString::fromLatin1(c.target), split(c.list));
        if (c.expected)
            EXPECT_EQ(result, split(*c.expected));
        else
            EXPECT_FALSE(result);
    }
}

TEST(TeamDrag, EveryIdComesBackFromItsPayload) {
    // The id is escaped byte by byte as UTF-8, so "é" becomes %C3%A9. The percent sign is escaped
    // too: "%41" is written as %2541 and decodes once to "%41", not to "A".
    const struct {
        const char* id;
        const char* payload;
    } cases[] = {
        {"core", "ombrel-team:core"},  // plain ids are written as they are
        {"team-1", "ombrel-team:team-1"},
        {"a_b.c~d", "ombrel-team:a_b.c~d"},
        {"x:y@z+1", "ombrel-team:x:y@z+1"},
        {"two words", "ombrel-team:two%20words"},
        {"50%", "ombrel-team:50%25"},
        {"%41", "ombrel-team:%2541"},  // an escape in the id stays one
        {"a/b", "ombrel-team:a%2Fb"},
        {"//host", "ombrel-team:%2F%2Fhost"},  // never an authority
        {"a#b?c", "ombrel-team:a%23b%3Fc"},
        {":", "ombrel-team::"},
        {"équipe", "ombrel-team:%C3%A9quipe"},
        {"🚀 ship", "ombrel-team:%F0%9F%9A%80%20ship"},
        {"tab\tline\n", "ombrel-team:tab%09line%0A"},
    };
    for (const auto& c : cases) {
        const QString id = QString::fromUtf8(c.id);
        SCOPED_TRACE(c.id);
        const QString payload = ombrel::teamDragPayload(id);
        EXPECT_EQ(payload, QString::fromUtf8(c.payload));
        EXPECT_EQ(ombrel::teamFromDrag({payload}), std::optional<QString>(id));
        EXPECT_TRUE(QUrl(payload, QUrl::StrictMode).isValid()) << "a URL a drag can carry";
    }
    // The empty id can be written but not read back: a payload with nothing after the colon gives
    // no team.
    EXPECT_EQ(ombrel::teamDragPayload(QString()), QStringLiteral("ombrel-team:"));
    EXPECT_FALSE(ombrel::teamFromDrag({ombrel::teamDragPayload(QString())})) << "an empty id names no team";
}

TEST(TeamDrag, OnlyATeamURLInFirstPlaceCarriesATeam) {
    // Only the first entry decides, so a team URL behind a file or web link is ignored. The prefix
    // must match exactly, with no leading space and no capitals.
    const struct {
        std::vector<const char*> urls;
        std::optional<const char*> team;
    } cases[] = {
        {{}, std::nullopt},
        {{"ombrel-team:core"}, "core"},
        {{"ombrel-team:core", "ombrel-team:other", "file:///tmp/x"}, "core"},  // the rest is ignored
        {{"ombrel-team:"}, std::nullopt},
        {{"ombrel-team:%20"}, " "},
        {{"ombrel-team:two words"}, "two words"},  // a pretty-printed URL reads the same
        {{"ombrel-team:%E9"}, std::nullopt},       // no UTF-8 once decoded
        {{"ombrel-team:50%"}, "50%"},              // a lone "%" is itself
        {{"https://example.com/", "ombrel-team:core"}, std::nullopt},
        {{"file:///home/me/notes.txt"}, std::nullopt},
        {{"file:///home/me/a.txt", "ombrel-team:core"}, std::nullopt},
        {{"OMBREL-TEAM:core"}, std::nullopt},  // the scheme is compared exactly
        {{"Ombrel-Team:core"}, std::nullopt},
        {{"ombrel-teams:core"}, std::nullopt},
        {{"ombrel-team"}, std::nullopt},
        {{"core"}, std::nullopt},
        {{""}, std::nullopt},
        {{" ombrel-team:core"}, std::nullopt},
    };
    for (const auto& c : cases) {
        QStringList urls;
        for (const char* url : c.urls)
            urls.append(QString::fromUtf8(url));
        SCOPED_TRACE(urls.join(u' ').toStdString());
        // The message for a failed check below reads team, which works because googletest builds
        // that text only on failure, when team holds a value.
        const auto team = ombrel::teamFromDrag(urls);
        if (c.team)
            EXPECT_EQ(team, std::optional<QString>(QString::fromUtf8(*c.team)));
        else
            EXPECT_FALSE(team) << team->toStdString();
    }
}

TEST(TeamDrag, AUriListGivesItsURLsInOrder) {
    // Lines end in CRLF. Blank lines and lines starting with # are dropped, and the order of the
    // rest is kept, which matters because teamFromDrag looks at the first entry.
    EXPECT_EQ(ombrel::uriListEntries(QStringLiteral("ombrel-team:a\r\n# a comment\r\n\r\nfile:///x\r\n")),
              QStringList({QStringLiteral("ombrel-team:a"), QStringLiteral("file:///x")}));
    // The last line needs no line ending to count.
    EXPECT_EQ(ombrel::uriListEntries(QStringLiteral("ombrel-team:a")), QStringList{QStringLiteral("ombrel-team:a")});
    EXPECT_TRUE(ombrel::uriListEntries(QString()).isEmpty());
}

}  // namespace
