// The one team order of every pane and the reordering by a drop.
#include "team_order.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

struct Item {
    QString id;
};

QStringList ids(const QList<Item>& items) {
    QStringList out;
    for (const Item& i : items)
        out.append(i.id);
    return out;
}

QList<Item> items(const QStringList& ids) {
    QList<Item> out;
    for (const QString& id : ids)
        out.append({id});
    return out;
}

QStringList split(const char* text) {
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

TEST(TeamOrder, ArrangePutsPinnedFirstThenTheUsersOrderThenTheInputOrder) {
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
        const QStringList pinned = split(c.pinned);
        EXPECT_EQ(ids(ombrel::arrange(items(split(c.input)), split(c.order),
                                      QSet<QString>(pinned.begin(), pinned.end()))),
                  split(c.expected));
    }
}

TEST(TeamOrder, MovedTakesTheTargetsPlace) {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dragged) + " on " + c.target + " among " + c.list);
        const auto result = ombrel::moved(QString::fromLatin1(c.dragged), QString::fromLatin1(c.target), split(c.list));
        if (c.expected)
            EXPECT_EQ(result, split(*c.expected));
        else
            EXPECT_FALSE(result);
    }
}

}  // namespace
