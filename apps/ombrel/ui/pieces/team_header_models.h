// The models of the pieces every list of teams builds its team headers from:
// FoldHeader (a section header that folds its team away), PinButton (the
// context-menu item that pins a team to the top) and TeamDragDrop (a header
// dragged onto another reorders the teams). The fold, the pins and the order
// are the Store's, so a change in one list shows in every other at once.
#pragma once

#include "pieces/store_view_model.h"

#include <QImage>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QtQml/qqml.h>

class QQuickItem;

namespace ombrel {

// The header of a foldable section: folded while the Store's `collapsed`
// holds its key. The count badge shows only while folded with something
// unseen.
class FoldHeaderModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY changed)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY changed)
    Q_PROPERTY(int unseen READ unseen WRITE setUnseen NOTIFY changed)
    Q_PROPERTY(bool pinned READ pinned WRITE setPinned NOTIFY changed)
    Q_PROPERTY(bool folded READ folded NOTIFY changed)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
    Q_PROPERTY(bool showBadge READ showBadge NOTIFY changed)
    Q_PROPERTY(QString pinnedTip READ pinnedTip CONSTANT)

public:
    // Made by QML: the Store comes from the engine.
    explicit FoldHeaderModel(QObject* parent = nullptr);
    explicit FoldHeaderModel(Store& store, QObject* parent = nullptr);

    const QString& key() const { return key_; }
    void setKey(const QString& value);
    const QString& label() const { return label_; }
    void setLabel(const QString& value);
    int unseen() const { return unseen_; }
    void setUnseen(int value);
    bool pinned() const { return pinned_; }
    void setPinned(bool value);

    bool folded() const;
    QString tooltip() const;
    bool showBadge() const { return folded() && unseen_ >= 1; }
    QString pinnedTip() const { return tr("Pinned"); }

    // A click: a folded section opens, an open one folds away.
    Q_INVOKABLE void toggle();

private:
    template <class T>
    void assign(T& field, const T& value);

    QString key_;
    QString label_;
    int unseen_ = 0;
    bool pinned_ = false;
};

// The context-menu item that pins a team to the top of every list of teams,
// or takes it off again.
class PinButtonModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY changed)
    Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    explicit PinButtonModel(QObject* parent = nullptr);
    explicit PinButtonModel(Store& store, QObject* parent = nullptr);

    const QString& team() const { return team_; }
    void setTeam(const QString& value);
    const QString& label() const { return label_; }
    void setLabel(const QString& value);

    bool pinned() const;
    QString text() const;

    Q_INVOKABLE void press();

private:
    QString team_;
    QString label_;
};

// A team header as a drag source and a drop target: it is dragged as its
// team's URL, and a team dropped on it takes its place (and its pin) in the
// order of the teams the list shows.
class TeamDragDropModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    // The ids of every team of the list, in the order it shows them.
    Q_PROPERTY(QStringList shown READ shown WRITE setShown NOTIFY changed)
    Q_PROPERTY(QString payload READ payload NOTIFY changed)
    // The picture the drag shows: a grab of the header (the system draws
    // none of its own here).
    Q_PROPERTY(QImage picture READ picture WRITE setPicture NOTIFY changed)
    Q_PROPERTY(bool dragging READ dragging NOTIFY changed)

public:
    explicit TeamDragDropModel(QObject* parent = nullptr);
    explicit TeamDragDropModel(Store& store, QObject* parent = nullptr);

    const QString& team() const { return team_; }
    void setTeam(const QString& value);
    const QStringList& shown() const { return shown_; }
    void setShown(const QStringList& value);
    QString payload() const;
    const QImage& picture() const { return picture_; }
    void setPicture(const QImage& value);
    bool dragging() const { return dragging_; }

    // Starts the system's drag of the team's URL from `source`, pictured by
    // `picture` held at `hotSpot`, once the event that asked for it is
    // handled: the drag runs a loop of its own until the drop, which a
    // handler in the middle of a pointer event must not wait for.
    Q_INVOKABLE void drag(QQuickItem* source, QPointF hotSpot);

    // A drop of these URLs (a "text/uri-list" text): false, refusing it,
    // when no team comes first among them; else the team moves before or
    // after this one and the drop is taken, even when nothing changes.
    Q_INVOKABLE bool drop(const QString& uriList);

private:
    void setDragging(bool value);

    QString team_;
    QStringList shown_;
    QImage picture_;
    bool dragging_ = false;
};

}  // namespace ombrel
