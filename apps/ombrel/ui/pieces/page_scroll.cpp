/*
 * Tracks whether a box's inner text is scrolled to its end, and decides whether a wheel event
 * moves that box or the page around it. Each anchor queues a search for its Flickable whenever its
 * scene or geometry changes, then measures it on every scroll or size change. On entering a window
 * it also joins the shared router, which filters the application's wheel events. The router
 * remembers which box, if any, the current gesture began in, and scrolls the page itself when the
 * pointer is over a different one.
 */
#include "pieces/page_scroll.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ombrel {

namespace {

bool isFlickable(const QQuickItem* item) {
    // Tested by class name because Qt keeps this class in a private header; derived types such as
    // ListView match too.
    return item && item->inherits("QQuickFlickable");
}

// A property the object lacks reads as 0.
qreal number(const QObject* object, const char* name) {
    return object->property(name).toReal();
}

}  // namespace

ViewAnchor::ViewAnchor(QQuickItem* parent) : QQuickItem(parent) {
    // Draws nothing and takes no button, so clicks reach the box beneath.
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
}

void ViewAnchor::setFlickable(QQuickItem* value) {
    if (flickable_ == value)
        return;
    flickable_ = value;
    Q_EMIT flickableChanged();
    queueWatch();
}

void ViewAnchor::rewatch() {
    queueWatch();
}

void ViewAnchor::componentComplete() {
    QQuickItem::componentComplete();
    queueWatch();
}

void ViewAnchor::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    queueWatch();
}

void ViewAnchor::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // The window is null when the item leaves a scene, and then there is nothing to register with.
    if (change == ItemSceneChange && value.window) {
        PageScroll::shared().add(this);
        queueWatch();
    }
}

void ViewAnchor::queueWatch() {
    // Several changes in one pass of the event loop end in a single search.
    if (queued_)
        return;
    queued_ = true;
    // After the layout that moved the anchor has settled; nothing runs once
    // the anchor is gone.
    QMetaObject::invokeMethod(
        this,
        [this] {
            queued_ = false;
            watch();
        },
        Qt::QueuedConnection);
}

QQuickItem* ViewAnchor::page() const {
    for (QQuickItem* item = parentItem(); item; item = item->parentItem()) {
        if (isFlickable(item))
            return item;
    }
    return nullptr;
}

// The box is not a child of the anchor, which only lies over it, so the search covers the whole
// window and compares places in the scene.
QQuickItem* ViewAnchor::inner() const {
    QQuickWindow* win = window();
    if (!win || !win->contentItem())
        return nullptr;
    const QRectF area = mapRectToScene(boundingRect()).adjusted(-2, -2, 2, 2);
    const QQuickItem* enclosing = page();
    // Depth first, the front-most child first.
    QList<QQuickItem*> stack{win->contentItem()};
    while (!stack.isEmpty()) {
        QQuickItem* item = stack.takeLast();
        if (item != enclosing && isFlickable(item) && area.contains(item->mapRectToScene(item->boundingRect())))
            return item;
        // A hidden face keeps its items; it is not the box's text.
        for (QQuickItem* child : item->childItems()) {
            if (child->isVisible())
                stack.append(child);
        }
    }
    return nullptr;
}

bool ViewAnchor::hits(const QWindow* win, QPointF scenePosition) const {
    // Scene positions mean something only within one window, so a box in another window never
    // matches.
    if (!window() || window() != win)
        return false;
    return contains(mapFromScene(scenePosition));
}

void ViewAnchor::watch() {
    QQuickItem* found = flickable_ ? flickable_.data() : inner();
    if (!found)
        return;
    if (found != watched_) {
        for (const QMetaObject::Connection& c : connections_)
            disconnect(c);
        connections_.clear();
        watched_ = found;
        // The signals are named as strings since the type is known only as QQuickItem here.
        for (const char* signal : {SIGNAL(contentYChanged()), SIGNAL(contentHeightChanged()),
                                   SIGNAL(originYChanged()), SIGNAL(heightChanged())})
            connections_.append(connect(found, signal, this, SLOT(follow())));
        // Queued, so the new search runs after the old Flickable is gone and `watched_` has become
        // null.
        connections_.append(connect(found, &QObject::destroyed, this, [this] { queueWatch(); }));
        Q_EMIT watchedChanged();
    }
    moved();
}

// Later, not inside the change: the report changes what the panel shows,
// and so may the very binding whose text moved the Flickable.
void ViewAnchor::follow() {
    if (movePending_)
        return;
    movePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            movePending_ = false;
            moved();
        },
        Qt::QueuedConnection);
}

void ViewAnchor::moved() {
    QQuickItem* flick = watched_;
    if (!flick)
        return;
    // A ListView may shift its origin, so the position is taken relative to it. With contentY 500,
    // originY 100 and height 200 the visible end is 600: a content height of 603 counts as the end
    // (600 >= 599), 700 does not.
    const qreal visibleEnd = number(flick, "contentY") - number(flick, "originY") + flick->height();
    const bool end = visibleEnd >= number(flick, "contentHeight") - endSlack;
    // `reported_` starts empty and equals neither value, so the first measurement is always
    // reported.
    if (reported_ == end)
        return;
    reported_ = end;
    Q_EMIT reported(end);
}

PageScroll& PageScroll::shared() {
    // Never deleted, so its destructor cannot run during static teardown, after the application is
    // gone.
    static PageScroll* const one = new PageScroll;
    return *one;
}

PageScroll::PageScroll() = default;

PageScroll::~PageScroll() {
    if (installed_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void PageScroll::add(ViewAnchor* box) {
    // Boxes don't sign off when they die; their pointers turn null and are dropped at the next
    // registration.
    boxes_.removeAll(nullptr);
    if (!boxes_.contains(box))
        boxes_.append(box);
    if (!installed_ && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        installed_ = true;
    }
}

int PageScroll::boxCount() const {
    return int(std::count_if(boxes_.cbegin(), boxes_.cend(), [](const QPointer<ViewAnchor>& b) { return !b.isNull(); }));
}

// Installed on the application, the filter sees the events of every object. Returning true stops
// an event, hence the negated result of `route`.
bool PageScroll::eventFilter(QObject* watched, QEvent* event) {
    // The window's wheel event, before the window hands it to an item.
    if (event->type() == QEvent::Wheel && watched->isWindowType())
        return !route(static_cast<QWindow*>(watched), static_cast<QWheelEvent*>(event));
    return false;
}

bool PageScroll::route(QWindow* window, QWheelEvent* event) {
    ViewAnchor* hit = nullptr;
    for (const QPointer<ViewAnchor>& box : std::as_const(boxes_)) {
        if (box && box->hits(window, event->scenePosition())) {
            hit = box;
            break;
        }
    }
    bool begins = false;
    if (event->phase() != Qt::NoScrollPhase) {
        // Momentum after the fingers lift keeps the gesture's owner.
        begins = event->phase() == Qt::ScrollBegin;
    } else {
        const quint64 at = event->timestamp();
        // The difference is signed, so a timestamp older than the last gives a negative gap, not a
        // huge one. After an event at 1000, one at 1300 continues the gesture and one at 1701
        // begins a new one.
        begins = qint64(at) - qint64(lastWheel_) > qint64(gapMilliseconds);
        // Stored for each phaseless event, so steady scrolling stays one gesture however long it
        // lasts.
        lastWheel_ = at;
    }
    if (begins)
        owner_ = hit;
    // Outside the boxes, or over the owner, Qt's own delivery does the right thing.
    if (!hit || owner_ == hit)
        return true;
    QQuickItem* page = hit->page();
    if (!page)
        return true;
    scroll(page, event);
    return false;
}

bool PageScroll::scroll(QQuickItem* page, const QWheelEvent* event) {
    QPointF delta = event->pixelDelta();
    if (delta.isNull()) {
        // A notch of a classic wheel is 120; it moves the page by the
        // desktop's lines of 20 px.
        const int lines = QGuiApplication::styleHints()->wheelScrollLines();
        // One notch of 120 with 3 lines set gives 60 px.
        delta = QPointF(event->angleDelta()) / 120.0 * lines * 20.0;
    }
    if (event->inverted())
        delta = -delta;
    const auto move = [page](const char* position, const char* origin, const char* size, const char* before,
                             const char* after, qreal extent, qreal by) {
        if (by == 0)
            return;
        const qreal low = number(page, origin) - number(page, before);
        // `std::clamp` needs low <= high, which content shorter than the view would break without
        // the max. With origin 0, no margins, content 1000 and view 400 the range is 0 to 600, so
        // a move of -60 from 580 stops at 600.
        const qreal high = std::max(low, number(page, origin) + number(page, size) + number(page, after) - extent);
        const qreal to = std::clamp(number(page, position) - by, low, high);
        page->setProperty(position, to);
    };
    move("contentY", "originY", "contentHeight", "topMargin", "bottomMargin", page->height(), delta.y());
    move("contentX", "originX", "contentWidth", "leftMargin", "rightMargin", page->width(), delta.x());
    return true;
}

}  // namespace ombrel
