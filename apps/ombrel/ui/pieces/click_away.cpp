/*
 * Reports left clicks in the application's windows to watchers: first where the press fell, then,
 * once the click has ended, whether a marked control claimed it. One shared event filter feeds
 * down() and up(), which call the two halves of each watcher. A claim shows as stamp_ having moved
 * since the press, and ClaimsClick makes it through a passive handler placed in its control.
 * ClickWatch is the receiving side, registered only while it is complete and enabled.
 */
#include "pieces/click_away.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlListReference>
#include <QQuickWindow>
#include <QTimer>

namespace ombrel {

// The window is compared first because scene positions count from each window's own corner: the
// same numbers in another window would seem to hit. That check also rules out a null item before
// it is used below.
bool WeakView::contains(const ClickPress& press) const {
    if (!inWindow(press))
        return false;
    const QQuickItem* item = view.data();
    return item->contains(item->mapFromScene(press.scenePosition));
}

// A deleted item, an item in no window and a press without a window all give false.
bool WeakView::inWindow(const ClickPress& press) const {
    const QQuickItem* item = view.data();
    return item && item->window() && press.window && item->window() == press.window;
}

ClickAway& ClickAway::shared() {
    // Lives as long as the application: the event filter points at it.
    static ClickAway* const one = new ClickAway;
    return *one;
}

ClickAway::ClickAway() = default;

ClickAway::~ClickAway() {
    if (installed_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// An id already present has its callbacks replaced. The filter is installed once, by the first
// call that finds an application object, and stays when the watchers go.
void ClickAway::watch(const QUuid& id, Before before, After after) {
    watchers_.insert(id, Pair{std::move(before), std::move(after)});
    if (!installed_ && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        installed_ = true;
    }
}

void ClickAway::unwatch(const QUuid& id) {
    watchers_.remove(id);
}

// A function set here replaces the real button state in settle(); an empty one brings that back.
void ClickAway::setButtons(Buttons buttons) {
    buttons_ = std::move(buttons);
}

// Replaces the timer in settle() in the same way.
void ClickAway::setLater(Later later) {
    later_ = std::move(later);
}

bool ClickAway::eventFilter(QObject* watched, QEvent* event) {
    // A window hears of the press before any of its items does; the items'
    // own deliveries pass here too and are not clicks of their own.
    const QEvent::Type type = event->type();
    // The window check is also what makes the cast to QWindow below valid.
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) && watched->isWindowType()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            if (type == QEvent::MouseButtonPress)
                down(ClickPress{static_cast<QWindow*>(watched), mouse->scenePosition()});
            else
                up();
        }
    }
    // The event is never taken, so windows and controls get it as usual.
    return false;
}

void ClickAway::down(const ClickPress& press) {
    // Remembers the stamp before any control can claim. If it is 7 now and still 7 at the end,
    // nobody claimed the click.
    pressed_ = stamp_;
    // A watcher may remove itself or another one while it is called.
    const QHash<QUuid, Pair> now = watchers_;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        // The loop runs over the copy, but a watcher removed meanwhile is skipped by looking in
        // the live table. One added meanwhile first hears of a later event.
        if (watchers_.contains(it.key()) && it->before)
            it->before(press);
    }
    settle();
}

void ClickAway::up() {
    // Both the release event and the polling in settle() can end a click. The first to come clears
    // pressed_, so the other does nothing.
    if (!pressed_)
        return;
    // Carried by value into the queued call, so a new press that comes before it runs cannot
    // change the comparison.
    const qint64 at = *pressed_;
    pressed_.reset();
    // After the window has handled the release, and so after any marked
    // control saw the press.
    QMetaObject::invokeMethod(
        this,
        [this, at] {
            const bool claimed = at != stamp_;
            const QHash<QUuid, Pair> now = watchers_;
            for (auto it = now.cbegin(); it != now.cend(); ++it) {
                if (watchers_.contains(it.key()) && it->after)
                    it->after(claimed);
            }
        },
        Qt::QueuedConnection);
}

// Ends a click whose release does not reach the filter. It looks again after each
// settleMilliseconds while the left button is held, and stops once up() has cleared pressed_.
void ClickAway::settle() {
    auto step = [this] {
        if (!pressed_)
            return;
        const Qt::MouseButtons down = buttons_ ? buttons_() : QGuiApplication::mouseButtons();
        if (down & Qt::LeftButton)
            settle();
        else
            up();
    };
    if (later_)
        later_(settleMilliseconds, std::move(step));
    else
        QTimer::singleShot(settleMilliseconds, this, std::move(step));
}

ClaimsClick::ClaimsClick(QObject* parent) : QObject(parent) {}

// The control becomes the parent, which attachHandler() relies on to find the item and which
// deletes this object along with it.
ClaimsClick* ClaimsClick::qmlAttachedProperties(QObject* object) {
    return new ClaimsClick(object);
}

void ClaimsClick::setEnabled(bool value) {
    if (enabled_ == value)
        return;
    enabled_ = value;
    // The handler is made on first enabling and then kept; disabling only makes seen() ignore it.
    if (enabled_ && !handler_)
        attachHandler();
    Q_EMIT enabledChanged();
}

void ClaimsClick::attachHandler() {
    auto* item = qobject_cast<QQuickItem*>(parent());
    QQmlEngine* engine = item ? qmlEngine(item) : nullptr;
    if (!engine) {
        qWarning("ClaimsClick: only an item made by QML can claim clicks");
        return;
    }
    // A passive point handler sees every press on the control, also one the
    // control itself takes, and takes nothing away from it. One compiled
    // handler per engine, kept by the engine.
    static const char* const name = "ombrelClaimHandler";
    auto* component = engine->findChild<QQmlComponent*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    // Found by its object name on later calls, so the QML text is set only once for an engine.
    if (!component) {
        component = new QQmlComponent(engine, engine);
        component->setObjectName(QString::fromLatin1(name));
        component->setData("import QtQuick\nPointHandler { acceptedButtons: Qt.LeftButton }",
                           QUrl(QStringLiteral("qrc:/Ombrel/ClaimHandler.qml")));
    }
    QQmlContext* context = qmlContext(item);
    // Creation is split in two so that the handler is already in the item's data when
    // completeCreate() finishes it.
    QObject* handler = component->beginCreate(context ? context : engine->rootContext());
    if (!handler) {
        qWarning("ClaimsClick: %s", qPrintable(component->errorString()));
        return;
    }
    QQmlListReference(item, "data").append(handler);
    component->completeCreate();
    handler_ = handler;
    // The handler is known here only as a QObject, so its signal and the slot are looked up by
    // name.
    const QMetaMethod active = handler->metaObject()->method(handler->metaObject()->indexOfSignal("activeChanged()"));
    connect(handler, active, this, metaObject()->method(metaObject()->indexOfSlot("seen()")));
}

void ClaimsClick::seen() {
    // Counted as the press begins, so before the click's end is reported.
    if (enabled_ && handler_ && handler_->property("active").toBool())
        ClickAway::shared().claim();
}

ClickWatch::ClickWatch(QObject* parent) : QObject(parent) {}

// The registered callbacks hold this object's pointer, so they must be gone before it is.
ClickWatch::~ClickWatch() {
    if (watching_)
        ClickAway::shared().unwatch(id_);
}

// No new registration is needed, as the callback reads box_ at the time of the press.
void ClickWatch::setBox(QQuickItem* value) {
    if (box_.view == value)
        return;
    box_.view = value;
    Q_EMIT boxChanged();
}

void ClickWatch::setEnabled(bool value) {
    if (enabled_ == value)
        return;
    enabled_ = value;
    follow();
    Q_EMIT enabledChanged();
}

// While QML is still setting properties nothing is registered, so no press is judged against a box
// not yet set.
void ClickWatch::componentComplete() {
    complete_ = true;
    follow();
}

void ClickWatch::follow() {
    const bool wanted = complete_ && enabled_;
    // Comparing with the present state pairs each watch() with one unwatch(), however often this
    // is called.
    if (wanted == watching_)
        return;
    watching_ = wanted;
    if (!wanted) {
        ClickAway::shared().unwatch(id_);
        return;
    }
    ClickAway::shared().watch(
        id_, [this](const ClickPress& press) { Q_EMIT pressed(box_.contains(press), box_.inWindow(press)); },
        [this](bool claimed) { Q_EMIT clicked(claimed); });
}

}  // namespace ombrel
