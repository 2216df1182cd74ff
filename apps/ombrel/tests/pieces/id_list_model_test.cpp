// The id-keyed list model: every new list is applied as removals, moves,
// inserts and data changes by id, never a reset, checked by Qt's model
// tester, by the exact signals sent, and by a ListView that keeps its
// scroll position and a delegate's own state across an update.
#include "pieces/id_list_model.h"
#include "texts.h"
#include "ui_support.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

// Rows written "a b=2 c": ids, each with its label ("1" unless given).
QList<IdListModel::Row> rowsOf(const char* spec) {
    // Each row gets two values, a label and an invalid second one. "a b=2" gives a with label "1"
    // and b with label "2", and an empty text gives no rows.
    QList<IdListModel::Row> rows;
    for (const QString& word : s(spec).split(u' ', Qt::SkipEmptyParts)) {
        const QStringList parts = word.split(u'=');
        rows.append({parts[0], {parts.value(1, s("1")), QVariant()}});
    }
    return rows;
}

// The reverse of rowsOf, so a list can be compared as text. A label of "1" is left off, and the
// second value is not shown.
QString specOf(const IdListModel& model) {
    QStringList words;
    for (const IdListModel::Row& row : model.rows())
        words.append(row.values.value(0) == QVariant(s("1")) ? row.id : row.id + u'=' + row.values.value(0).toString());
    return words.join(u' ');
}

// Every signal the model sends, one line each.
class SignalLog {
public:
    // The handlers keep a pointer to this log but are tied to the model, so they stay connected
    // after the log is gone. The model must not be changed once its log has been destroyed.
    explicit SignalLog(IdListModel& model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                         [this](const QModelIndex&, int first, int last) { add("insert %1-%2", first, last); });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                         [this](const QModelIndex&, int first, int last) { add("remove %1-%2", first, last); });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &model,
                         [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                             // The target is Qt's destination row, counted before the move. Moving
                             // the first of four rows to the end therefore reads "move 0-0>4".
                             lines.append(QStringLiteral("move %1-%2>%3").arg(first).arg(last).arg(to));
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                         [this, &model](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                             QStringList names;
                             for (const int role : roles)
                                 names.append(QString::fromUtf8(model.roleNames().value(role)));
                             lines.append(QStringLiteral("change %1-%2 %3").arg(from.row()).arg(to.row()).arg(names.join(u',')));
                         });
        // No expected log holds "reset" or "layout", so either signal makes a case fail.
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] { lines.append(s("reset")); });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, &model, [this] { lines.append(s("layout")); });
    }
    QStringList lines;

private:
    void add(const char* format, int first, int last) { lines.append(s(format).arg(first).arg(last)); }
};

}  // namespace

TEST(IdListModel, AppliesEachNewListByIdAndNeverResets) {
    // A list is applied in a fixed order: removals from the end backwards, then moves, inserts and
    // data changes. For "a b c d" to "d x b=2", c and then a go, leaving b d. Then d moves up to
    // the front, x comes in at 1, and b, now at row 2, gets its new label.
    const struct {
        const char* before;
        const char* after;
        // The exact signals in order. An empty list means that applying equal rows sends nothing.
        QStringList log;
        const char* shown = nullptr;  // when not `after`
    } cases[] = {
        {"a c", "a b c", {s("insert 1-1")}},
        {"b c", "a b c", {s("insert 0-0")}},
        {"a", "a b c", {s("insert 1-2")}},
        {"a b c", "a c", {s("remove 1-1")}},
        {"a b c d e", "a d", {s("remove 4-4"), s("remove 1-2")}},
        {"a b c d", "a d b c", {s("move 3-3>1")}},                // one row up: one move
        {"a b c d", "b c d a", {s("move 0-0>4")}},                // one row down: one move
        {"a b", "b a", {s("move 1-1>0")}},
        {"a b c", "a b=2 c", {s("change 1-1 label")}},
        {"a=2 b=3", "a b", {s("change 0-0 label"), s("change 1-1 label")}},
        {"a b c", "a b c", {}},
        {"", "a b c", {s("insert 0-2")}},
        {"a b c", "", {s("remove 0-2")}},
        {"", "", {}},
        // A repeated id names its first row only.
        {"a", "a b a=2 b=3", {s("insert 1-1")}, "a b"},
        // Rows added after the ones held: inserted at the end, an id
        // repeated among them or from above still left out.
        {"a b", "a b=2 c", {s("insert 2-2"), s("change 1-1 label")}},
        {"a b", "a b c a=2", {s("insert 2-2")}, "a b c"},
        {"a b", "a b c c=2 d", {s("insert 2-3")}, "a b c d"},
        {"a b c d", "d x b=2",
         {s("remove 2-2"), s("remove 0-0"), s("move 1-1>0"), s("insert 1-1"), s("change 2-2 label")}},
        // Reversed: all but one move, each the last row to its place.
        {"a b c d e f", "f e d c b a",
         {s("move 5-5>0"), s("move 5-5>1"), s("move 5-5>2"), s("move 5-5>3"), s("move 5-5>4")}},
    };
    for (const auto& c : cases) {
        WarningTrap trap;
        IdListModel model({QByteArrayLiteral("label"), QByteArrayLiteral("state")});
        // In this mode the tester reports a broken model as a warning, which the trap collects for
        // the check at the end of the case.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        model.apply(rowsOf(c.before));
        // Connected only after the first list is in, so the log holds the second update alone.
        SignalLog log(model);
        model.apply(rowsOf(c.after));
        EXPECT_EQ(log.lines, c.log) << c.before << " -> " << c.after;
        EXPECT_EQ(specOf(model), s(c.shown ? c.shown : c.after)) << c.before << " -> " << c.after;
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }
}

// Goes through 300 updates on one model, each starting from the rows the last one left.
TEST(IdListModel, RandomListsEndAsGivenWithEveryKeptRowFollowed) {
    WarningTrap trap;
    IdListModel model({QByteArrayLiteral("label")});
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    SignalLog log(model);
    // The seed is fixed, so every run makes the same lists and a failing round can be repeated.
    QRandomGenerator random(20261217);
    for (int round = 0; round < 300; ++round) {
        // The rows that stand now, each followed by a persistent index.
        QList<std::pair<QString, QPersistentModelIndex>> followed;
        for (int i = 0; i < model.count(); ++i)
            followed.append({model.rows()[i].id, QPersistentModelIndex(model.index(i))});
        QStringList ids;
        // Each of the 14 ids stays out with a chance of one in three. Successive lists therefore
        // share many ids while some come and go.
        for (int i = 0; i < 14; ++i)
            if (random.bounded(3) != 0)
                ids.append(QString::number(i));
        std::shuffle(ids.begin(), ids.end(), random);
        // With only three labels, a row that is kept often has the same label as before and often
        // a different one.
        QList<IdListModel::Row> rows;
        for (const QString& id : std::as_const(ids))
            rows.append({id, {QString::number(random.bounded(3))}});
        model.apply(rows);
        ASSERT_EQ(model.rows(), rows) << "round " << round;
        // A persistent index follows its row through moves and turns invalid when the row is
        // removed. A kept row that was removed and inserted again would pass the comparison above
        // but fail here.
        for (const auto& [id, index] : followed) {
            if (ids.contains(id)) {
                ASSERT_TRUE(index.isValid()) << id.toStdString();
                // The first role after UserRole is the id; the roles named in the constructor
                // follow it.
                EXPECT_EQ(index.data(Qt::UserRole + 1).toString(), id);
            } else {
                EXPECT_FALSE(index.isValid()) << id.toStdString();
            }
        }
    }
    EXPECT_FALSE(log.lines.contains(s("reset")));
    EXPECT_FALSE(log.lines.contains(s("layout")));
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
}

TEST(IdListModel, ReadsByRoleNameAndById) {
    IdListModel model({QByteArrayLiteral("label"), QByteArrayLiteral("size")});
    QSignalSpy counts(&model, &IdListModel::countChanged);
    model.apply({{s("t1"), {s("Core"), 3}}, {s("t2"), {s("Web"), 5}}});
    // Two rows came in with one apply, and the count is announced once.
    EXPECT_EQ(counts.size(), 1);
    model.apply({{s("t2"), {s("Web"), 6}}, {s("t1"), {s("Core"), 3}}});
    EXPECT_EQ(counts.size(), 1);  // moved and changed: as many rows
    // The two named roles and the id, which the model adds itself.
    EXPECT_EQ(model.roleNames().values().size(), 3);
    EXPECT_EQ(model.indexOf(s("t1")), 1);
    EXPECT_EQ(model.indexOf(s("none")), -1);
    EXPECT_EQ(model.value(s("t2"), s("size")), QVariant(6));
    EXPECT_EQ(model.value(s("t2"), s("id")), QVariant(s("t2")));
    // An unknown role and an unknown id both give an invalid value instead of a failure, and so
    // does a row past the end.
    EXPECT_FALSE(model.value(s("t2"), s("colour")).isValid());
    EXPECT_FALSE(model.value(s("t3"), s("label")).isValid());
    EXPECT_FALSE(model.data(model.index(5), Qt::UserRole + 2).isValid());
}

// Here the view is the judge: it keeps its delegates only if the model sends fine-grained changes.
TEST(IdListModel, AListViewKeepsItsPlaceAndItsRowsStateAcrossAnUpdate) {
    WarningTrap trap;
    IdListModel model({QByteArrayLiteral("label")});
    // Makes the rows from `from` up to but not including `to`, and marks the labels in the changed
    // range with "*". The default range marks none.
    const auto numbered = [](int from, int to, int changedFrom = -1, int changedTo = -1) {
        QList<IdListModel::Row> rows;
        for (int i = from; i < to; ++i) {
            const bool changed = i >= changedFrom && i < changedTo;
            rows.append({QStringLiteral("r%1").arg(i), {QStringLiteral("Row %1%2").arg(i).arg(changed ? "*" : "")}});
        }
        return rows;
    };
    model.apply(numbered(0, 100));
    QQmlEngine engine;
    // Set before the component is created, since the view binds to `rows` by name at that moment.
    engine.rootContext()->setContextProperty(QStringLiteral("rows"), &model);
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
Window {
    width: 300; height: 400
    ListView {
        objectName: "list"
        anchors.fill: parent
        model: rows
        delegate: Rectangle {
            objectName: "row-" + model.id
            width: ListView.view.width; height: 40
            // What a row holds of its own: an open editor, a confirmation.
            property bool editing: false
            property string label: model.label
        }
    }
})",
                      QUrl(QStringLiteral("qrc:/test/List.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* list = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("list")));
    ASSERT_TRUE(list);
    // At 40 pixels a row, 1200 is the top of row 30, and a height of 400 shows ten rows.
    list->setProperty("contentY", 1200);  // rows 30 to 39 in view
    QTest::qWait(20);
    // The guarded pointer becomes null if the view destroys the delegate, so the check after the
    // update can't touch a dead object.
    QPointer<QObject> row = testing_support::searchByName(window.get(), s("row-r33"));
    ASSERT_TRUE(row);
    // This state lives in the delegate alone. The model knows nothing of it and could not restore
    // it in a new one.
    row->setProperty("editing", true);

    // The poll's next list: the rows in view change, one below goes, one
    // moves, new ones come at the end.
    QList<IdListModel::Row> next = numbered(0, 110, 32, 36);
    next.removeAt(90);
    next.move(80, 100);
    model.apply(next);
    QTest::qWait(20);

    EXPECT_EQ(list->property("contentY").toReal(), 1200);
    ASSERT_TRUE(row) << "the row's delegate was made anew";
    EXPECT_EQ(testing_support::searchByName(window.get(), s("row-r33")), row.data());
    EXPECT_TRUE(row->property("editing").toBool());
    // The kept delegate also has to show the new label, which comes through its binding to the
    // model.
    EXPECT_EQ(row->property("label").toString(), s("Row 33*"));
    // 110 rows less the one removed.
    EXPECT_EQ(list->property("count").toInt(), 109);
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
}
