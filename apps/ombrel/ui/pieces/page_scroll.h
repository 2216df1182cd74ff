// A box with a scrolling text of its own inside a scrolling page.
//
// `ViewAnchor` is an invisible item laid over such a box: it takes no
// clicks, finds the box's own Flickable (or is given it), reports whether
// that Flickable shows the end of its content (`reported`, on a change
// only), and registers the box with `PageScroll`.
//
// `PageScroll` routes the wheel: a gesture that began outside a box keeps
// scrolling the page when the pointer passes over the box, and one that
// began in a box scrolls the box. A trackpad gesture begins with its
// ScrollBegin phase and its momentum keeps its owner; a classic wheel
// (no phase) begins a new gesture after a pause of more than 0.4 s.
#pragma once

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

#include <optional>

QT_BEGIN_NAMESPACE
class QWheelEvent;
class QWindow;
QT_END_NAMESPACE

namespace ombrel {

class ViewAnchor : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The box's own Flickable; when not given, the first Flickable other
    // than the page's that lies within the anchor (2 px to spare).
    Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
    Q_PROPERTY(QQuickItem* watched READ watched NOTIFY watchedChanged)
    Q_PROPERTY(bool atEnd READ atEnd NOTIFY reported)

public:
    explicit ViewAnchor(QQuickItem* parent = nullptr);

    QQuickItem* flickable() const { return flickable_; }
    void setFlickable(QQuickItem* value);
    QQuickItem* watched() const { return watched_; }
    bool atEnd() const { return reported_.value_or(false); }

    // Looks for the box's Flickable again (after its face changed).
    Q_INVOKABLE void rewatch();

    // The Flickable the anchor lies in: the page's.
    QQuickItem* page() const;
    // The box's Flickable, searched in the window's items.
    QQuickItem* inner() const;
    // Whether a point of the window's scene lies on the anchor.
    bool hits(const QWindow* window, QPointF scenePosition) const;

    // Within this much of the end counts as the end.
    static constexpr qreal endSlack = 4;

Q_SIGNALS:
    void flickableChanged();
    void watchedChanged();
    // The box's text reached or left its end; once per change.
    void reported(bool atEnd);

protected:
    void componentComplete() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private Q_SLOTS:
    void follow();

private:
    void queueWatch();
    void watch();
    void moved();

    QPointer<QQuickItem> flickable_;
    QPointer<QQuickItem> watched_;
    QList<QMetaObject::Connection> connections_;
    std::optional<bool> reported_;
    bool queued_ = false;
    bool movePending_ = false;
};

class PageScroll : public QObject {
    Q_OBJECT

public:
    static PageScroll& shared();

    PageScroll();
    ~PageScroll() override;

    // Held weakly; the first box installs the application's event filter.
    void add(ViewAnchor* box);
    // True passes the event on, false swallows it (the page moved).
    bool route(QWindow* window, QWheelEvent* event);

    ViewAnchor* owner() const { return owner_; }
    int boxCount() const;

    // A phaseless wheel event later than this after the previous one
    // begins a new gesture.
    static constexpr quint64 gapMilliseconds = 400;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool scroll(QQuickItem* page, const QWheelEvent* event);

    QList<QPointer<ViewAnchor>> boxes_;
    QPointer<ViewAnchor> owner_;
    quint64 lastWheel_ = 0;
    bool installed_ = false;
};

}  // namespace ombrel
