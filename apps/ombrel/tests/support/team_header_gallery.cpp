/*
 * Loads a window from QML text and keeps its rows in step with the Store. The C++ side works out
 * the order and hands it over as one property, "teams"; the QML handler of that property then
 * edits the ListModel until its rows match. The Store's order and pin signals run the same path
 * again, so the first filling and later changes share one route.
 */
#include "team_header_gallery.h"

#include "store.h"
#include "team_order.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

// The rows are a ListModel brought into the shown order by moves, as the
// panes' own lists keep their rows by id.
const char* const galleryQml = R"(
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    id: gallery
    objectName: "teamHeaderGallery"
    title: "Team headers"
    width: 320
    height: 40 + 30 * Math.max(1, rows.count)
    color: Theme.sidebar
    property var teams: []
    readonly property var shown: teams.map(t => t.id)

    onTeamsChanged: {
        for (let i = 0; i < teams.length; ++i) {
            let at = -1
            for (let j = i; j < rows.count; ++j)
                if (rows.get(j).teamId === teams[i].id) { at = j; break }
            if (at < 0)
                rows.insert(i, { teamId: teams[i].id, label: teams[i].label, unseen: teams[i].unseen,
                                 pinned: teams[i].pinned })
            else if (at !== i)
                rows.move(at, i, 1)
            rows.setProperty(i, "pinned", teams[i].pinned)
            rows.setProperty(i, "unseen", teams[i].unseen)
        }
        while (rows.count > teams.length)
            rows.remove(rows.count - 1)
    }

    ListModel { id: rows }
    ListView {
        objectName: "teamHeaders"
        anchors { fill: parent; topMargin: 20 }
        interactive: false
        model: rows
        delegate: Item {
            id: row
            required property string teamId
            required property string label
            required property int unseen
            required property bool pinned
            objectName: "team:" + teamId
            width: ListView.view.width
            height: 30
            FoldHeader {
                id: fold
                anchors.fill: parent
                key: row.teamId
                label: row.label
                unseen: row.unseen
                pinned: row.pinned
                menu: [
                    PinButton { team: row.teamId; label: row.label }
                ]
            }
            TeamDragDrop {
                team: row.teamId
                shown: gallery.shown
                header: fold
            }
        }
    }
}
)";

}  // namespace

TeamHeaderGallery::TeamHeaderGallery(QQmlEngine& engine, ombrel::Store& store, QList<GalleryTeam> teams)
    : store_(store), teams_(std::move(teams)) {
    QQmlComponent component(&engine);
    component.setData(galleryQml, QUrl(QStringLiteral("qrc:/test/TeamHeaderGallery.qml")));
    // Null both when the QML does not load and when its root is not a window, so the check below
    // covers either case.
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    // gtest's ASSERT macros cannot be used in a constructor, hence an EXPECT and a return of its
    // own.
    EXPECT_TRUE(window_) << component.errorString().toStdString();
    if (!window_)
        return;
    // Filled before it is shown, since the window's height follows the number of rows: two teams
    // give 40 + 30 * 2 = 100.
    arrange();
    // The window is the context object, so the connections cannot outlast it.
    for (auto change : {&ombrel::Store::teamOrderChanged, &ombrel::Store::pinnedChanged})
        links_.append(QObject::connect(&store_, change, window_.get(), [this] { arrange(); }));
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
}

// Runs before the members are destroyed, so a Store signal cannot call arrange() while window_ or
// teams_ is being taken down.
TeamHeaderGallery::~TeamHeaderGallery() {
    for (const QMetaObject::Connection& link : links_)
        QObject::disconnect(link);
}

// Needs a window: the constructor returns before the first call and before connecting when there
// is none.
void TeamHeaderGallery::arrange() {
    QVariantList list;
    for (const GalleryTeam& team : ombrel::arrange(teams_, store_.teamOrder(), store_.pinned()))
        list.append(QVariantMap{{QStringLiteral("id"), team.id},
                                {QStringLiteral("label"), team.label},
                                {QStringLiteral("unseen"), team.unseen},
                                {QStringLiteral("pinned"), store_.pinned().contains(team.id)}});
    // Runs onTeamsChanged at once. With rows a, b, c and teams c, a, b, the first step moves c
    // from 2 to 0 and the others already stand right, so no delegate is remade.
    window_->setProperty("teams", list);
}

QQuickItem* TeamHeaderGallery::row(const QString& team) const {
    // A null window gives a null row, as searchByName accepts a null root.
    return qobject_cast<QQuickItem*>(searchByName(window_.get(), QStringLiteral("team:") + team));
}

QStringList TeamHeaderGallery::shown() const {
    return window_ ? window_->property("shown").toStringList() : QStringList();
}

}  // namespace testing_support
