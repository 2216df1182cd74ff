/*
 * Captures the warnings Qt logs during a test and finds objects in a Qt Quick tree by name. While
 * a WarningTrap lives, its handler stores messages in one list shared by the process and passes
 * them on to the handler it displaced. The name search goes depth first through both object
 * ownership and visual parenting.
 */
#include "ui_support.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

namespace testing_support {

namespace {

QStringList& collected() {
    static QStringList list;
    return list;
}

// One slot holds the displaced handler, so traps must not overlap: a second one would store
// collect() here, and collect() would then call itself without end.
QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg)
        collected().append(message);
    if (previous())
        previous()(type, context, message);
}

}  // namespace

WarningTrap::WarningTrap() {
    collected().clear();
    previous() = qInstallMessageHandler(collect);
}

WarningTrap::~WarningTrap() {
    qInstallMessageHandler(previous());
}

void WarningTrap::clear() {
    collected().clear();
}

const QStringList& WarningTrap::warnings() const {
    return collected();
}

namespace {

// Depth-first search; `seen` is shared by the whole walk because one item can be reached as child,
// visual child and property, and links may form cycles.
QObject* search(QObject* root, const QString& name, QSet<QObject*>& seen) {
    if (!root || seen.contains(root))
        return nullptr;
    seen.insert(root);
    if (root->objectName() == name)
        return root;
    QList<QObject*> next = root->children();
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            next.append(child);
    if (auto* window = qobject_cast<QQuickWindow*>(root))
        next.append(window->contentItem());
    // These parts are read by property name, so no control type is needed; an object without the
    // property yields an invalid value and is passed over.
    for (const char* part : {"contentItem", "background", "footer", "header"}) {
        const QVariant value = root->property(part);
        if (value.canConvert<QQuickItem*>())
            next.append(value.value<QQuickItem*>());
    }
    for (QObject* child : next)
        if (QObject* found = search(child, name, seen))
            return found;
    return nullptr;
}

}  // namespace

QObject* searchByName(QObject* root, const QString& name) {
    QSet<QObject*> seen;
    return search(root, name, seen);
}

}  // namespace testing_support
