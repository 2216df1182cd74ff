// A list of team headers made from the module's shared pieces, as the chat
// list and the parts list put them together (FoldHeader, TeamDragDrop and a
// menu with PinButton), in a window of its own on an engine the test gives:
// the views' tests, the window tests and the tour use it while no pane hosts
// these pieces. It shows the teams in the Store's order and pins, and
// follows them; moving rows, not remaking them, so a drag in flight keeps
// its header.
#pragma once

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace ombrel {
class Store;
}

namespace testing_support {

struct GalleryTeam {
    QString id;
    QString label;
    int unseen = 0;
};

class TeamHeaderGallery {
public:
    // The window made and shown; null window (and a test failure) when the
    // list does not load.
    TeamHeaderGallery(QQmlEngine& engine, ombrel::Store& store, QList<GalleryTeam> teams);
    ~TeamHeaderGallery();

    QQuickWindow* window() const { return window_.get(); }
    // The row of a team: its FoldHeader is "foldHeader", its TeamDragDrop
    // "teamDragDrop" below it.
    QQuickItem* row(const QString& team) const;
    // The ids in the order the list shows them.
    QStringList shown() const;

private:
    void arrange();

    ombrel::Store& store_;
    QList<GalleryTeam> teams_;
    std::unique_ptr<QQuickWindow> window_;
    QList<QMetaObject::Connection> links_;
};

}  // namespace testing_support
