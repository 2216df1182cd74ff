// What a view tells the views inside it, as attached properties that any
// item can set and every item below it reads: `Env.compactWindow` (the
// window is narrow; false by default), `Env.toolbar` (the leading area of
// the window's toolbar, where a pane puts its buttons) and `Env.rootView`
// (the root view, which takes the guide's targets). An item that sets no
// value reads its nearest ancestor's that does, else the default, and
// follows it when it changes or when an item on the way up moves.
#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

#include <array>

namespace ombrel {

class Env : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Env is an attached property")
    QML_ATTACHED(Env)
    Q_PROPERTY(bool compactWindow READ compactWindow WRITE setCompactWindow NOTIFY compactWindowChanged)
    Q_PROPERTY(QQuickItem* toolbar READ toolbar WRITE setToolbar NOTIFY toolbarChanged)
    Q_PROPERTY(QQuickItem* rootView READ rootView WRITE setRootView NOTIFY rootViewChanged)

public:
    explicit Env(QObject* owner);
    static Env* qmlAttachedProperties(QObject* owner);

    bool compactWindow() const { return value(compactKey).toBool(); }
    void setCompactWindow(bool value) { set(compactKey, value); }
    QQuickItem* toolbar() const { return item(toolbarKey); }
    void setToolbar(QQuickItem* value) { set(toolbarKey, QVariant::fromValue(value)); }
    QQuickItem* rootView() const { return item(rootViewKey); }
    void setRootView(QQuickItem* value) { set(rootViewKey, QVariant::fromValue(value)); }

Q_SIGNALS:
    void compactWindowChanged();
    void toolbarChanged();
    void rootViewChanged();

private:
    enum Key { compactKey, toolbarKey, rootViewKey, keyCount };
    struct Slot {
        bool set = false;
        QVariant value;
        QPointer<QQuickItem> item;  // for an item value, which may go away
        QPointer<Env> source;       // the nearest ancestor that sets it
        QVariant shown;  // the value last announced
    };

    QVariant value(Key key) const;
    QQuickItem* item(Key key) const;
    void set(Key key, const QVariant& value);
    void announce();
    void changed(Key key);
    // Finds the nearest ancestors that set the values, and watches the way up.
    void relink();
    static void relinkBelow(QQuickItem* item);

    QQuickItem* owner_ = nullptr;
    QList<QMetaObject::Connection> links_;
    std::array<Slot, keyCount> slots_;
};

}  // namespace ombrel
