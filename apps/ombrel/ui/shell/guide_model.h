// The models of the onboarding guide's two views. GuideModel lays out the
// spotlight: the padded target and the hole around it, the dimming layer's
// path (the window with a pill-shaped hole, drawn even-odd), where the note
// goes, and which presses the dimming layer swallows (it is the layer's
// containment mask). GuideCardModel gives the texts of the card shown after a
// team was created or joined. ItemRect follows an item's bounds in another
// item's coordinates, through every move of the item or its ancestors.
#pragma once

#include "choices.h"
#include "hub_records.h"
#include "pieces/store_view_model.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <optional>

namespace ombrel {

class Store;

// Where the spotlight's note goes for a target of that padded bounds in an
// area W by H: below the hole when there is room, else above it, kept 12
// from the edges.
QPointF guideNotePlace(const QRectF& padded, double width, double height);
// The dimming layer as an SVG path: the area, then the hole as a pill (its
// corner radius half its smaller side). Filled even-odd, the hole is cut out.
QString spotlightPath(const QRectF& hole, double width, double height);
// The team server's host name for the card: the status's server when it is
// a URL with a host, else the default team server's host.
QString guideServerHost(const std::optional<Status>& status);

class GuideModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // Set by the view: the target's bounds, the area's size and the hole as
    // it is drawn now (it moves from the entry hole to the padded target).
    Q_PROPERTY(QRectF target READ target WRITE setTarget NOTIFY geometryChanged)
    Q_PROPERTY(double width READ width WRITE setWidth NOTIFY geometryChanged)
    Q_PROPERTY(double height READ height WRITE setHeight NOTIFY geometryChanged)
    Q_PROPERTY(QRectF hole READ hole WRITE setHole NOTIFY holeChanged)

    // The target grown by 6 on every side: the hole once focused.
    Q_PROPERTY(QRectF padded READ padded NOTIFY geometryChanged)
    // The hole before it is focused: the padded target grown by 260 more.
    Q_PROPERTY(QRectF entry READ entry NOTIFY geometryChanged)
    Q_PROPERTY(QString path READ path NOTIFY holeChanged)
    Q_PROPERTY(double noteX READ noteX NOTIFY geometryChanged)
    Q_PROPERTY(double noteY READ noteY NOTIFY geometryChanged)

    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QString next READ next CONSTANT)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

public:
    explicit GuideModel(QObject* parent = nullptr);
    explicit GuideModel(Store& store, QObject* parent = nullptr);

    QRectF target() const { return target_; }
    void setTarget(const QRectF& value);
    double width() const { return width_; }
    void setWidth(double value);
    double height() const { return height_; }
    void setHeight(double value);
    QRectF hole() const { return hole_; }
    void setHole(const QRectF& value);

    QRectF padded() const;
    QRectF entry() const;
    QString path() const;
    double noteX() const { return guideNotePlace(padded(), width_, height_).x(); }
    double noteY() const { return guideNotePlace(padded(), width_, height_).y(); }

    QString title() const;
    QString text() const;
    QString next() const { return tr("Start a team"); }
    QString accessibleName() const { return tr("Guide: start your first team"); }

    // The dimming layer's mask: a press outside the hole is the layer's
    // (and goes nowhere), one inside the hole reaches what lies under it.
    Q_INVOKABLE bool contains(const QPointF& point) const;
    Q_INVOKABLE void skip();

Q_SIGNALS:
    // The target or the area changed.
    void geometryChanged();
    // The hole or the area changed: a new path.
    void holeChanged();

private:
    QRectF target_;
    QRectF hole_;
    double width_ = 0;
    double height_ = 0;
};

class GuideCardModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The card's id; the card itself is the Store's guide card of that id.
    Q_PROPERTY(QString card READ card WRITE setCard NOTIFY changed)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString nextTitle READ nextTitle CONSTANT)
    Q_PROPERTY(QString nextText READ nextText CONSTANT)
    Q_PROPERTY(QString example READ example NOTIFY changed)
    // Empty when the card has no caption or no teammates section.
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    Q_PROPERTY(QString teammatesTitle READ teammatesTitle CONSTANT)
    Q_PROPERTY(QString teammatesText READ teammatesText NOTIFY changed)
    Q_PROPERTY(QString alsoTitle READ alsoTitle CONSTANT)
    // {name, text} of each line of "Also in Ombrel", in order.
    Q_PROPERTY(QVariantList features READ features CONSTANT)
    Q_PROPERTY(QString done READ done CONSTANT)

public:
    explicit GuideCardModel(QObject* parent = nullptr);
    explicit GuideCardModel(Store& store, QObject* parent = nullptr);

    QString card() const { return card_; }
    void setCard(const QString& value);
    bool found() const { return shown().has_value(); }
    QString title() const;
    QString subtitle() const { return tr("Your AI now talks with your teammates' AIs for you."); }
    QString nextTitle() const { return tr("Next, in your AI"); }
    QString nextText() const;
    QString example() const;
    QString caption() const;
    QString teammatesTitle() const { return tr("Your teammates"); }
    QString teammatesText() const;
    QString alsoTitle() const { return tr("Also in Ombrel"); }
    QVariantList features() const;
    QString done() const { return tr("Got it"); }

    // "Got it": the sheet closes and the card is put away.
    Q_INVOKABLE void dismiss();

private:
    std::optional<GuideCard> shown() const;

    QString card_;
};

class ItemRect : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)
    Q_PROPERTY(QQuickItem* relativeTo READ relativeTo WRITE setRelativeTo NOTIFY itemChanged)
    // The item's bounds in relativeTo's coordinates. Without an item it
    // keeps the last bounds, so that a spotlight whose target went can fade
    // out where it was.
    Q_PROPERTY(QRectF rect READ rect NOTIFY rectChanged)

public:
    explicit ItemRect(QObject* parent = nullptr) : QObject(parent) {}

    QQuickItem* item() const { return item_; }
    void setItem(QQuickItem* value);
    QQuickItem* relativeTo() const { return relativeTo_; }
    void setRelativeTo(QQuickItem* value);
    QRectF rect() const { return rect_; }

Q_SIGNALS:
    void itemChanged();
    void rectChanged();

private:
    // Listens to the geometry and parent of the item and of each ancestor.
    void rewire();
    void update();

    QPointer<QQuickItem> item_;
    QPointer<QQuickItem> relativeTo_;
    QRectF rect_;
    QList<QMetaObject::Connection> wires_;
};

}  // namespace ombrel
