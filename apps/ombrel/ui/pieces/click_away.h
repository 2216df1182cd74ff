// Clicks elsewhere: the brief panel ends an edit as soon as the left button
// goes down outside its box, and ends a preview or a review once a click
// outside has been handled, unless a control marked as claiming clicks took
// it.
//
// `ClickAway` is one application-wide watcher of left presses and releases
// in every window of the app. Each registered watcher hears of a press
// before the window handles it, and again after the window has handled the
// release, with whether a marked control claimed the click. It never
// swallows an event. `ClaimsClick` (attached, `ClaimsClick.enabled: true`)
// marks a control: a passive point handler on it counts each press it sees.
// `ClickWatch` is the QML face of one watcher. `WeakView` is a weak handle
// on an item with the hit test for a press.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QUuid>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>

QT_BEGIN_NAMESPACE
class QWindow;
QT_END_NAMESPACE

namespace ombrel {

// Where a left press went down: its window and the point in that window's
// scene.
struct ClickPress {
    QWindow* window = nullptr;
    QPointF scenePosition;
};

class WeakView {
public:
    QPointer<QQuickItem> view;

    // Whether the press landed on the view: alive, shown in a window, the
    // press in that same window, and inside the view's bounds.
    bool contains(const ClickPress& press) const;
    // Whether the press went down in the window that shows the view (alive
    // and shown), wherever in that window.
    bool inWindow(const ClickPress& press) const;
};

class ClickAway : public QObject {
    Q_OBJECT

public:
    using Before = std::function<void(const ClickPress&)>;
    using After = std::function<void(bool claimed)>;
    // The pressed buttons as the system knows them, and a way to run a
    // step later; both replaceable so tests need not hold a real button.
    using Buttons = std::function<Qt::MouseButtons()>;
    using Later = std::function<void(int milliseconds, std::function<void()> step)>;

    // The one the app uses, made on first use and kept to the end.
    static ClickAway& shared();

    ClickAway();
    ~ClickAway() override;

    // Stores the pair under the id, replacing an earlier one; the first
    // watcher installs the application's event filter.
    void watch(const QUuid& id, Before before, After after);
    void unwatch(const QUuid& id);

    // A marked control saw a press.
    void claim() { ++stamp_; }
    qint64 stamp() const { return stamp_; }
    std::optional<qint64> pressed() const { return pressed_; }
    bool installed() const { return installed_; }

    // Null gives back the system's buttons and a timer.
    void setButtons(Buttons buttons);
    void setLater(Later later);

    // How often a press that is not released yet looks at the button.
    static constexpr int settleMilliseconds = 250;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Pair {
        Before before;
        After after;
    };

    void down(const ClickPress& press);
    void up();
    // Covers a release that never reaches the app (let go outside it).
    void settle();

    bool installed_ = false;
    qint64 stamp_ = 0;
    std::optional<qint64> pressed_;
    QHash<QUuid, Pair> watchers_;
    Buttons buttons_;
    Later later_;
};

// `ClaimsClick.enabled: true` on a control: a press on it counts as claimed.
// The handler sees presses that reach the item itself or its free space; a
// child control that takes a press keeps it from its parent's handler, so
// such a control is marked itself.
class ClaimsClick : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ClaimsClick is an attached property")
    QML_ATTACHED(ClaimsClick)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)

public:
    explicit ClaimsClick(QObject* parent = nullptr);
    static ClaimsClick* qmlAttachedProperties(QObject* object);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool value);

Q_SIGNALS:
    void enabledChanged();

private Q_SLOTS:
    void seen();

private:
    void attachHandler();

    bool enabled_ = false;
    QPointer<QObject> handler_;
};

// One watcher in QML: `pressed(inBox, inWindow)` before the window handles
// a left press anywhere in the app (`inWindow`: the press is in the box's
// own window, so a press in another window of the app can be told apart),
// `clicked(claimed)` after the release has been handled. Watches while
// enabled; the box is held weakly.
class ClickWatch : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QQuickItem* box READ box WRITE setBox NOTIFY boxChanged)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)

public:
    explicit ClickWatch(QObject* parent = nullptr);
    ~ClickWatch() override;

    QQuickItem* box() const { return box_.view; }
    void setBox(QQuickItem* value);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool value);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void boxChanged();
    void enabledChanged();
    void pressed(bool inBox, bool inWindow);
    void clicked(bool claimed);

private:
    void follow();

    WeakView box_;
    bool enabled_ = true;
    bool complete_ = false;
    bool watching_ = false;
    const QUuid id_ = QUuid::createUuid();
};

}  // namespace ombrel
